// The HTTP server kit and client over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fd.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"

namespace quilla::http {
namespace {

UniqueFd connectTo(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connect failed";
    }
    return fd;
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads until `until` appears or the peer closes (waiting at most 10 s).
std::string readUntil(int fd, std::string_view until = {}) {
    std::string out;
    char buf[65536];
    for (;;) {
        if (!until.empty() && out.find(until) != std::string::npos) {
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return out;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

class Kit : public ::testing::Test {
  protected:
    void start(Router router, ServerOptions options = {}) {
        server_ = std::make_unique<Server>(std::move(options), std::move(router));
        ASSERT_TRUE(server_->listen("127.0.0.1", 0));
        port_ = server_->port();
        serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
            EXPECT_TRUE(serving_.get());
        }
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    std::unique_ptr<Server> server_;
    std::future<Status> serving_;
    uint16_t port_ = 0;
};

Router echoRouter() {
    Router r;
    r.handle("/echo", [](const Request& q, Response& res) {
        res.body = q.method + " " + std::to_string(q.body.size());
    });
    Route small;
    small.pattern = "/small";
    small.bodyLimit = 1024;
    small.tooLargeStatus = 400;
    small.tooLargeText = "Invalid request";
    small.handler = [](const Request& q, Response& res) { res.body = q.body; };
    r.add(small);
    return r;
}

TEST_F(Kit, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    start(echoRouter());
    UniqueFd fd = connectTo(port_);
    sendAll(fd.get(),
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string interim = readUntil(fd.get(), "\r\n\r\n");
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    sendAll(fd.get(), "hello");
    std::string reply = readUntil(fd.get(), "POST 5");
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
}

TEST_F(Kit, ARefusedRequestGetsNoContinueAndTheConnectionCloses) {
    Router r = echoRouter();
    Route native;
    native.pattern = "/native";
    native.nativeOnly = true;
    native.handler = [](const Request&, Response&) {};
    r.add(native);
    start(std::move(r));
    UniqueFd fd = connectTo(port_);
    sendAll(
        fd.get(),
        "POST /native HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string reply = readUntil(fd.get());  // to the close
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("Native app only\n"));
}

TEST_F(Kit, BodyLimits) {
    start(echoRouter());
    // A 20 MiB document as Base64 inside JSON fits the default limit.
    std::string big(20u * 1024 * 1024 * 4 / 3 + 4096, 'A');
    auto r = fetch({.method = "POST", .url = url("/echo"), .body = big});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "POST " + std::to_string(big.size()));
    // Over the server's limit: 413, announced or chunked.
    auto over = fetch({.method = "POST", .url = url("/echo"), .body = std::string(33u << 20, 'A')});
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(over->status, 413);
    UniqueFd fd = connectTo(port_);
    sendAll(fd.get(), "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    sendAll(fd.get(), "800\r\n" + std::string(0x800, 'x') + "\r\n0\r\n\r\n");
    std::string reply = readUntil(fd.get());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("Invalid request\n"));
    // A route's own limit with its own reply.
    auto small = fetch({.method = "POST", .url = url("/small"), .body = std::string(1025, 'x')});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 400);
    EXPECT_EQ(small->body, "Invalid request\n");
    small = fetch({.method = "POST", .url = url("/small"), .body = std::string(1024, 'x')});
    EXPECT_EQ(small->status, 200);
}

TEST_F(Kit, ABlockedHandlerHoldsUpNoOtherRequest) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Router r = echoRouter();
    r.handle("/block", [released](const Request&, Response& res) {
        released.wait();
        res.body = "done";
    });
    start(std::move(r));
    auto blocked = std::async(std::launch::async, [&] { return fetch({.url = url("/block")}); });
    auto quick = fetch({.url = url("/echo")});
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "GET 0");
    release.set_value();
    auto late = blocked.get();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "done");
}

TEST_F(Kit, KeepAliveServesSeveralRequestsOnOneConnection) {
    start(echoRouter());
    UniqueFd fd = connectTo(port_);
    sendAll(fd.get(),
            "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
            "Content-Length: 3\r\n\r\nabcHEAD /echo HTTP/1.1\r\nHost: x\r\n"
            "Connection: close\r\n\r\n");
    std::string all = readUntil(fd.get());
    EXPECT_NE(all.find("GET 0"), std::string::npos);
    EXPECT_NE(all.find("POST 3"), std::string::npos);
    EXPECT_EQ(all.find("HEAD 0"), std::string::npos);  // HEAD: headers only
    EXPECT_NE(all.find("Content-Length: 6"), std::string::npos);
}

TEST_F(Kit, GarbageGetsA400) {
    start(echoRouter());
    UniqueFd fd = connectTo(port_);
    sendAll(fd.get(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(readUntil(fd.get()).starts_with("HTTP/1.1 400"));
}

TEST_F(Kit, ListeningOnABusyPortFails) {
    start(echoRouter());
    Server second({}, echoRouter());
    auto st = second.listen("127.0.0.1", port_);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Address already in use"), std::string::npos)
        << st.error().text();
}

TEST_F(Kit, AnUpgradeTakesOverTheConnection) {
    Router r = echoRouter();
    Route ws;
    ws.pattern = "/ws";
    ws.handler = [](const Request&, Response& res) { res.body = "plain"; };
    ws.upgrade = [](const Request& q, UniqueFd fd, std::string leftover) {
        sendAll(fd.get(), "taken " + q.path + " [" + leftover + "]");
    };
    r.add(ws);
    start(std::move(r));
    UniqueFd fd = connectTo(port_);
    sendAll(fd.get(),
            "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\n"
            "Connection: Upgrade\r\n\r\nearly");
    EXPECT_EQ(readUntil(fd.get()), "taken /ws [early]");
    auto plain = fetch({.url = url("/ws")});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");
}

TEST(HttpClient, TimeLimitAndErrors) {
    // A server that accepts and never answers.
    UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    auto started = std::chrono::steady_clock::now();
    auto r = fetch({.url = silent, .timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("time limit"), std::string::npos) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    EXPECT_FALSE(fetch({.url = "ftp://x/"}));
    EXPECT_FALSE(fetch({.url = "http://127.0.0.1:1/"}));  // refused
}

TEST_F(Kit, ClientReadsStatusHeadersAndBodyAndKeepsItsBodyLimit) {
    Router r;
    r.handle("/v", [](const Request&, Response& res) {
        res.status = 404;
        res.set("X-Test", "yes");
        res.body = std::string(2000, 'v');
    });
    start(std::move(r));
    auto reply = fetch({.url = url("/v")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(*findHeader(reply->headers, "x-test"), "yes");
    EXPECT_EQ(reply->body.size(), 2000u);
    EXPECT_FALSE(fetch({.url = url("/v"), .bodyLimit = 100}));
}

}  // namespace
}  // namespace quilla::http
