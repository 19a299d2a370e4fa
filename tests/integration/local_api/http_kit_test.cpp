// The server kit (listeners, HTTP sessions, TLS, sniffing, WebSocket) and the
// HTTP client over real loopback sockets on free ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "service/local_tls.hpp"
#include "support/fd.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/http_client.hpp"
#include "support/listener.hpp"
#include "support/memory_budget.hpp"
#include "support/raw_http.hpp"
#include "support/shedding.hpp"
#include "support/stderr_capture.hpp"
#include "support/websocket.hpp"
#include "support/ws_test_client.hpp"

namespace quilla::http {
namespace {

using namespace std::chrono_literals;
using test::closedWithin;
using test::connectLoopback;
using test::readUntil;
using test::sendAll;
using test::statusOf;
namespace asio = boost::asio;

// Waits until `ready` holds, asking again every 10 ms, at most `limit`
// (stretched by testTime()).
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
    auto end = test::testDeadline(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// A request of the test's own to a server of the test: its time limit
// (the client's default unless set) stretched by testTime().
ClientRequest patient(ClientRequest q) {
    q.timeout = test::testTime(q.timeout);
    return q;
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
    Route file;
    file.pattern = "/file";
    file.bodyLimit = 32u << 20;
    file.handler = [](const Request& q, Response& res) {
        res.body = std::to_string(q.body.size());
    };
    r.add(file);
    return r;
}

TEST_F(Kit, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    start(echoRouter());
    UniqueFd fd = connectLoopback(port_);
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
    UniqueFd fd = connectLoopback(port_);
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
    // A 20 MiB document as Base64 inside JSON fits a route that takes files.
    std::string big(20u * 1024 * 1024 * 4 / 3 + 4096, 'A');
    auto r = fetch(patient({.method = "POST", .url = url("/file"), .body = big}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, std::to_string(big.size()));
    // Every other route takes 64 KiB: 413, announced or chunked.
    auto ok =
        fetch(patient({.method = "POST", .url = url("/echo"), .body = std::string(65536, 'A')}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "POST 65536");
    auto over = fetch(
        patient({.method = "POST", .url = url("/echo"), .body = std::string(33u << 20, 'A')}));
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(over->status, 413);
    UniqueFd fd = connectLoopback(port_);
    sendAll(fd.get(), "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    sendAll(fd.get(), "800\r\n" + std::string(0x800, 'x') + "\r\n0\r\n\r\n");
    std::string reply = readUntil(fd.get());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("Invalid request\n"));
    // A route's own limit with its own reply.
    auto small =
        fetch(patient({.method = "POST", .url = url("/small"), .body = std::string(1025, 'x')}));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 400);
    EXPECT_EQ(small->body, "Invalid request\n");
    small =
        fetch(patient({.method = "POST", .url = url("/small"), .body = std::string(1024, 'x')}));
    EXPECT_EQ(small->status, 200);
}

// An announced body over the limit is refused before any of it is sent.
TEST_F(Kit, AnAnnouncedOversizedBodyIsRefusedAtOnce) {
    start(echoRouter());
    UniqueFd fd = connectLoopback(port_);
    sendAll(fd.get(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n");
    std::string reply = readUntil(fd.get(), "\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 413) << reply;
    EXPECT_TRUE(closedWithin(fd.get(), 10s));
}

// A client that is slow to send the body the server has refused: the server
// reads and drops it (here for longer than the half second it once allowed in
// all) and ends the connection in order once the client is done, so that the
// client never meets a reset and reads the refusal.
TEST_F(Kit, ARefusedBodyIsReadToItsEndBeforeTheConnectionCloses) {
    ServerOptions o;
    o.lingerTime = test::testTime(60s);
    o.lingerIdle = test::testTime(30s);
    start(echoRouter(), o);
    const std::string body(8u << 20, 'x');
    UniqueFd fd = connectLoopback(port_);
    ASSERT_TRUE(sendAll(fd.get(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n"));
    std::string reply = readUntil(fd.get(), "Invalid request\n");
    EXPECT_EQ(statusOf(reply), 400) << reply;
    // The client is held up (a loaded machine, a slow link).
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(sendAll(fd.get(), body));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(test::endedInOrderWithin(fd.get(), 10s));
}

// What is read and dropped after a refusal is bounded: the wait for the next
// bytes, the time in all, and the amount. The server's connection count
// shows when it has let the connection go.
TEST_F(Kit, TheReadingAfterARefusalIsBounded) {
    enum class Client { Silent, Trickling, Flooding };
    struct Case {
        const char* name;
        Client client;
        std::chrono::milliseconds time, idle;
        size_t bytes;
    };
    const Case cases[] = {
        {"a silent client: the idle limit", Client::Silent, 60s, 300ms, 64u << 20},
        {"a trickling client: the time limit", Client::Trickling, 500ms, 60s, 64u << 20},
        {"a flooding client: the byte limit", Client::Flooding, 60s, 60s, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o;
        o.lingerTime = c.time;
        o.lingerIdle = c.idle;
        o.lingerBytes = c.bytes;
        start(echoRouter(), o);
        UniqueFd fd = connectLoopback(port_);
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendAll(fd.get(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                          std::to_string(1u << 30) + "\r\n\r\n"));
        EXPECT_EQ(statusOf(readUntil(fd.get(), "Invalid request\n")), 400);
        std::atomic<bool> stop{false};
        std::atomic<size_t> sent{0};
        std::thread sender;
        if (c.client != Client::Silent) {
            sender = std::thread([&] {
                const bool flood = c.client == Client::Flooding;
                const std::string piece(flood ? 1u << 20 : 1u, 'x');
                while (!stop && sent < (256u << 20) && sendAll(fd.get(), piece)) {
                    sent += piece.size();
                    if (!flood) {
                        std::this_thread::sleep_for(20ms);
                    }
                }
            });
        }
        EXPECT_TRUE(eventually([&] { return server_->activeConnections() == 0; }, 20s));
        auto took = std::chrono::steady_clock::now() - started;
        stop = true;
        if (sender.joinable()) {
            sender.join();
        }
        switch (c.client) {
            case Client::Silent:
                EXPECT_GE(took, c.idle);
                break;
            case Client::Trickling:
                EXPECT_GE(took, c.time);
                EXPECT_GT(sent, 0u);
                break;
            case Client::Flooding:
                // What the server took, and what the sockets' buffers held on the way.
                EXPECT_LT(sent, 64u << 20);
                break;
        }
        server_->stop();
        EXPECT_TRUE(serving_.get());
        server_.reset();
    }
}

// Request framing that could hang the server or smuggle a second request.
TEST_F(Kit, MalformedFramingIsA400AndACloseAndGoodFramingIsServed) {
    start(echoRouter());
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // expected in the reply, when served
        bool closes;
    } cases[] = {
        {"unterminated quoted extension",
         head + "Transfer-Encoding: chunked\r\n\r\n5;ext=\"abc\r\nhello\r\n0\r\n\r\n", 400, "",
         true},
        {"bare LF", head + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400, "", true},
        {"bare CR in a size line",
         head + "Transfer-Encoding: chunked\r\n\r\n5\r;\r\nhello\r\n0\r\n\r\n", 400, "", true},
        {"not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400, "",
         true},
        {"data longer than its size",
         head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", 400, "", true},
        {"size that overflows",
         head + "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", 400,
         "", true},
        {"gzip", head + "Transfer-Encoding: gzip\r\n\r\nabc", 400, "", true},
        {"chunked then gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\nabc", 400, "", true},
        {"gzip then chunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, "", true},
        {"identity", head + "Transfer-Encoding: identity\r\n\r\nabc", 400, "", true},
        {"chunked on HTTP/1.0",
         "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400, "", true},
        {"two Transfer-Encoding fields",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: "
                "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400, "", true},
        {"Content-Length with chunked",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
         "", true},
        {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", true},
        {"two Origin fields",
         "GET /echo HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n", 400, "",
         true},
        {"chunks, extensions and a trailer",
         head +
             "Transfer-Encoding: Chunked\r\n\r\n3;a=b;c=\"d \\\" e\"\r\nabc\r\n2 ; x\r\nde\r\n0\r\n"
             "X-Trailer: 1\r\n\r\n",
         200, "POST 5", false},
    };
    // All sent first: the server's waits for more of a refused request run side by side.
    std::vector<UniqueFd> fds;
    for (const auto& c : cases) {
        fds.push_back(connectLoopback(port_));
        sendAll(fds.back().get(), c.request);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const UniqueFd& fd = fds[i];
        std::string reply = readUntil(fd.get(), c.closes ? "" : c.body, 10s);
        EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply;
        if (!c.body.empty()) {
            EXPECT_NE(reply.find(c.body), std::string::npos) << c.name << ": " << reply;
        }
        if (c.closes) {
            EXPECT_TRUE(closedWithin(fd.get(), 10s)) << c.name;
        } else {
            // The same connection serves the next request.
            sendAll(fd.get(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_NE(readUntil(fd.get(), "GET 0").find("GET 0"), std::string::npos) << c.name;
        }
    }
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
    auto blocked =
        std::async(std::launch::async, [&] { return fetch(patient({.url = url("/block")})); });
    auto quick = fetch(patient({.url = url("/echo")}));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "GET 0");
    release.set_value();
    auto late = blocked.get();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "done");
}

TEST_F(Kit, KeepAliveServesSeveralRequestsOnOneConnection) {
    start(echoRouter());
    UniqueFd fd = connectLoopback(port_);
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
    UniqueFd fd = connectLoopback(port_);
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
    EXPECT_NE(st.error().text().find("127.0.0.1:" + std::to_string(port_)), std::string::npos);
}

// A client that sends nothing, or only part of a request head, is let go at
// the header deadline; one that stays idle after a reply at the idle limit;
// others are served meanwhile.
TEST_F(Kit, HeaderAndIdleDeadlines) {
    ServerOptions o;
    o.headerTimeout = 300ms;
    o.idleTimeout = 600ms;
    start(echoRouter(), o);
    UniqueFd silent = connectLoopback(port_);
    UniqueFd partial = connectLoopback(port_);
    sendAll(partial.get(), "GET /echo HTTP/1.1\r\nHost: x\r\n");
    UniqueFd idle = connectLoopback(port_);
    sendAll(idle.get(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(readUntil(idle.get(), "GET 0").find("GET 0"), std::string::npos);
    auto quick = fetch(patient({.url = url("/echo")}));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "GET 0");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedWithin(silent.get(), 10s));
    EXPECT_TRUE(closedWithin(partial.get(), 10s));
    EXPECT_TRUE(closedWithin(idle.get(), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::testTime(10s));
    // A request whose head trickles in slower than the deadline is cut off too.
    UniqueFd slow = connectLoopback(port_);
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {
        sendAll(slow.get(), "X");
        cut = closedWithin(slow.get(), 50ms);
    }
    EXPECT_TRUE(cut);
}

TEST_F(Kit, AStalledBodyIsCutOffAtItsDeadline) {
    // The head arrives whole and in time; the body stops short. Only the body's
    // deadline can end these connections: the head's is far away.
    ServerOptions o;
    o.headerTimeout = 60s;
    o.idleTimeout = 60s;
    o.bodyTimeout = 400ms;
    start(echoRouter(), o);
    UniqueFd counted = connectLoopback(port_);
    sendAll(counted.get(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    UniqueFd chunked = connectLoopback(port_);
    sendAll(chunked.get(),
            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    EXPECT_TRUE(closedWithin(counted.get(), 10s));
    EXPECT_TRUE(closedWithin(chunked.get(), 10s));
    // A body that arrives in time is served as ever.
    auto whole = fetch(patient({.method = "POST", .url = url("/echo"), .body = "abc"}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "POST 3");
}

// The TLS authority's context of the bridges, from a fresh folder.
struct Tls {
    test::TempDir dir;
    std::shared_ptr<asio::ssl::context> server;
    std::string rootFile;

    Tls() {
        auto set = loadLocalTLS(dir.file("tls"));
        EXPECT_TRUE(set) << set.error().text();
        auto ctx = set->serverContext();
        EXPECT_TRUE(ctx);
        server = std::make_shared<asio::ssl::context>(std::move(*ctx));
        rootFile = dir.file("tls/root_ca.crt");
    }

    // One request over TLS, checked against the local root; the reply to its close.
    std::string exchange(uint16_t port, const std::string& request, bool v6 = false) {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(rootFile);
        asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
        s.set_verify_mode(asio::ssl::verify_peer);
        s.set_verify_callback(asio::ssl::host_name_verification(v6 ? "::1" : "127.0.0.1"));
        s.next_layer().connect({asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), port});
        s.handshake(asio::ssl::stream_base::client);
        asio::write(s, asio::buffer(request));
        std::string out;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }
};

Router pageAndSocket(std::atomic<int>* sockets = nullptr) {
    Router r;
    r.handle("/", [](const Request& q, Response& res) {
        res.body = std::string(q.tls ? "tls " : "plain ") + q.path;
    });
    Route ws;
    ws.pattern = "/ws";
    ws.websocket = [sockets](const Request& q, const std::shared_ptr<WsConnection>& c) {
        if (sockets != nullptr) {
            ++*sockets;
        }
        while (auto m = c->readMessage()) {
            std::string reply = std::string(m->binary ? "binary:" : "text:") + m->data + " from " +
                                (q.tls ? "tls" : "plain");
            if (!(m->binary ? c->writeBinary(reply) : c->write(reply))) {
                break;
            }
        }
    };
    r.add(ws);
    return r;
}

// Plain, TLS and sniffed listeners of one server; HTTP and WebSocket on each.
TEST(KitTls, PlainTlsAndSniffedPortsServeHttpAndWebSocket) {
    Tls tls;
    ::setenv("SSL_CERT_FILE", tls.rootFile.c_str(), 1);
    Server server({}, pageAndSocket());
    auto plain = server.listen(ListenSpec::plain("127.0.0.1", {0}));
    auto secure = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, tls.server));
    auto sniffed = server.listen(ListenSpec::sniffed("127.0.0.1", {0}, tls.server));
    ASSERT_TRUE(plain && secure && sniffed);
    server.start();
    const std::string get = "GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (uint16_t port : {*plain, *sniffed}) {
        auto r = fetch(patient({.url = "http://127.0.0.1:" + std::to_string(port) + "/page"}));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, "plain /page");
    }
    for (uint16_t port : {*secure, *sniffed}) {
        std::string reply = tls.exchange(port, get);
        EXPECT_TRUE(reply.ends_with("tls /page")) << reply;
    }
    // A plain client on the TLS-only port gets no page.
    UniqueFd fd = connectLoopback(*secure);
    sendAll(fd.get(), get);
    EXPECT_EQ(readUntil(fd.get()).find("/page"), std::string::npos);

    struct Dial {
        std::string scheme;
        uint16_t port;
        std::string expect;
    } dials[] = {{"ws", *plain, "plain"},
                 {"ws", *sniffed, "plain"},
                 {"wss", *secure, "tls"},
                 {"wss", *sniffed, "tls"}};
    for (const auto& d : dials) {
        auto c = WsConnection::dial(d.scheme + "://127.0.0.1:" + std::to_string(d.port) + "/ws",
                                    {.handshakeTimeout = test::testTime(10s)});
        ASSERT_TRUE(c) << d.scheme << " " << d.port << ": " << c.error().text();
        ASSERT_TRUE((*c)->write("hi"));
        auto m = (*c)->readMessage(test::testDeadline(10s));
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->data, "text:hi from " + d.expect);
        EXPECT_FALSE(m->binary);
        ASSERT_TRUE((*c)->writeBinary(std::string("\0\1\2", 3)));
        m = (*c)->readMessage(test::testDeadline(10s));
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->data, std::string("binary:\0\1\2 from ", 16) + d.expect);
        EXPECT_TRUE(m->binary);
    }
    ::unsetenv("SSL_CERT_FILE");
    server.stop();
}

// A silent client on a sniffed port holds up neither plain nor TLS clients:
// its first-byte wait runs on its own connection's thread.
TEST(KitTls, TheFirstByteWaitHoldsUpNoOtherClient) {
    Tls tls;
    ServerOptions o;
    // Longer than the test takes.
    o.firstByteTimeout = test::testTime(30s);
    Server server(o, pageAndSocket());
    auto port = server.listen(ListenSpec::sniffed("127.0.0.1", {0}, tls.server));
    ASSERT_TRUE(port);
    server.start();
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(connectLoopback(*port));
    }
    auto r =
        fetch(patient({.url = "http://127.0.0.1:" + std::to_string(*port) + "/x", .timeout = 20s}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "plain /x");
    EXPECT_TRUE(tls.exchange(*port, "GET /y HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    .ends_with("tls /y"));
    // The silent ones are still waiting.
    for (auto& fd : silent) {
        EXPECT_FALSE(closedWithin(fd.get(), 0ms));
    }
    server.stop();
}

// Without a TLS context a sniffed port serves plain HTTP and drops TLS
// clients after their first byte.
TEST(KitTls, ASniffedPortWithoutACertificateDropsTlsClients) {
    Tls tls;
    Server server({}, pageAndSocket());
    auto port =
        server.listen(ListenSpec::sniffed("127.0.0.1", {0}, std::shared_ptr<asio::ssl::context>()));
    ASSERT_TRUE(port);
    server.start();
    EXPECT_THROW(tls.exchange(*port, "GET / HTTP/1.1\r\n\r\n"), boost::system::system_error);
    auto r = fetch(patient({.url = "http://127.0.0.1:" + std::to_string(*port) + "/x"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "plain /x");
    server.stop();
}

// A context made on first use: plain clients of a sniffed port never make it;
// the first TLS client does, once, for every listener that shares it; a maker
// that fails leaves TLS clients dropped as on a port without a certificate.
TEST(KitTls, ALazyContextIsMadeOnceOnTheFirstTlsConnection) {
    Tls tls;
    std::atomic<int> makes{0};
    auto lazy = std::make_shared<LazyTlsContext>([&] {
        ++makes;
        return tls.server;
    });
    auto failing = std::make_shared<LazyTlsContext>([&] {
        ++makes;
        return std::shared_ptr<asio::ssl::context>();
    });
    Server server({}, pageAndSocket());
    auto sniffed = server.listen(ListenSpec::sniffed("127.0.0.1", {0}, lazy));
    auto secure = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, lazy));
    auto broken = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, failing));
    ASSERT_TRUE(sniffed && secure && broken);
    server.start();

    auto r = fetch(patient({.url = "http://127.0.0.1:" + std::to_string(*sniffed) + "/x"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "plain /x");
    EXPECT_FALSE(lazy->made());
    const std::string get = "GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (uint16_t port : {*sniffed, *secure, *sniffed}) {
        EXPECT_TRUE(tls.exchange(port, get).ends_with("tls /page")) << port;
    }
    EXPECT_TRUE(lazy->made());
    EXPECT_EQ(makes.load(), 1);
    // The kit's settings are on the context it made: nothing below TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(tls.server->native_handle()), TLS1_2_VERSION);

    EXPECT_THROW(tls.exchange(*broken, get), boost::system::system_error);
    EXPECT_THROW(tls.exchange(*broken, get), boost::system::system_error);
    EXPECT_EQ(makes.load(), 2);
    server.stop();
}

// Whether a TLS handshake with the given client limits succeeds; the suite
// agreed on when it does.
std::pair<bool, std::string> handshakeWith(uint16_t port, int maxVersion, const char* ciphers) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    if (ciphers != nullptr) {
        SSL_CTX_set_cipher_list(ctx.native_handle(), ciphers);
    }
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        return {false, ec.message()};
    }
    return {true, SSL_get_cipher_name(s.native_handle())};
}

// Every TLS listener: in TLS 1.2 only ECDHE key exchange with AEAD ciphers
// (no static RSA, no CBC); TLS 1.3 as OpenSSL has it.
TEST(KitTls, Tls12OffersOnlyForwardSecretAeadSuites) {
    Tls tls;
    auto lazy = std::make_shared<LazyTlsContext>([&] { return tls.server; });
    Server server({}, pageAndSocket());
    auto direct = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, tls.server));
    auto sniffed = server.listen(ListenSpec::sniffed("127.0.0.1", {0}, lazy));
    ASSERT_TRUE(direct && sniffed);
    server.start();
    struct Case {
        int version;
        const char* ciphers;
        bool accepted;
    } cases[] = {
        {TLS1_2_VERSION, "AES128-SHA", false},            // static RSA, CBC
        {TLS1_2_VERSION, "AES256-GCM-SHA384", false},     // static RSA, AEAD
        {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},  // ECDHE, CBC
        {TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},
        {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
        {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {TLS1_2_VERSION, nullptr, true},
        {TLS1_3_VERSION, nullptr, true},
    };
    for (uint16_t port : {*direct, *sniffed}) {
        for (const auto& c : cases) {
            auto [ok, what] = handshakeWith(port, c.version, c.ciphers);
            EXPECT_EQ(ok, c.accepted)
                << port << " " << (c.ciphers ? c.ciphers : "default") << ": " << what;
            if (ok && c.version == TLS1_2_VERSION) {
                EXPECT_TRUE(std::string(what).starts_with("ECDHE-")) << what;
                EXPECT_TRUE(what.find("GCM") != std::string::npos ||
                            what.find("CHACHA20") != std::string::npos)
                    << what;
            }
        }
    }
    server.stop();
}

// The pooled client makes its TLS context on its first https request, from
// the trusted roots of that moment, and checks the server against them.
TEST(KitTls, ThePooledClientVerifiesHttpsServers) {
    Tls tls;
    Server server({}, pageAndSocket());
    auto port = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, tls.server));
    ASSERT_TRUE(port);
    server.start();
    const std::string url = "https://127.0.0.1:" + std::to_string(*port) + "/page";
    {
        ClientPool untrusting;
        auto refused = untrusting.fetch(patient({.url = url}));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos)
            << refused.error().text();
    }
    ::setenv("SSL_CERT_FILE", tls.rootFile.c_str(), 1);
    {
        ClientPool trusting;
        auto r = trusting.fetch(patient({.url = url}));
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, "tls /page");
    }
    // The pool kept its connection open until it went: the server's thread
    // for it ends (and OpenSSL frees what it kept for that thread) before the
    // program does.
    EXPECT_TRUE(eventually([&] { return server.activeConnections() == 0; }));
    server.stop();
}

// A server that refuses a body before reading it and closes at once (no
// lingering): sending the rest fails, and the client still returns the
// refusal that came before, as browsers do; over plain HTTP and TLS, from a
// single request and from the pool.
TEST(HttpClient, TheAnswerSentBeforeTheBodyWasTakenIsReturned) {
    Tls tls;
    ServerOptions o;
    o.lingerTime = 0ms;
    Router r;
    Route small;
    small.pattern = "/small";
    small.bodyLimit = 1024;
    small.tooLargeText = "too large";
    small.handler = [](const Request&, Response& res) { res.body = "taken"; };
    r.add(small);
    Server server(o, std::move(r));
    auto plain = server.listen(ListenSpec::plain("127.0.0.1", {0}));
    ASSERT_TRUE(plain);
    auto secure = server.listen(ListenSpec::tlsOnly("127.0.0.1", {0}, tls.server));
    ASSERT_TRUE(secure);
    server.start();
    ::setenv("SSL_CERT_FILE", tls.rootFile.c_str(), 1);
    // More than the sockets' buffers on both sides hold.
    const std::string body(48u << 20, 'x');
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(*plain) + "/small",
                                   "https://127.0.0.1:" + std::to_string(*secure) + "/small"}) {
        SCOPED_TRACE(url);
        ClientRequest q{.method = "POST", .url = url, .body = body, .timeout = test::testTime(60s)};
        auto single = fetch(q);
        ASSERT_TRUE(single) << single.error().text();
        EXPECT_EQ(single->status, 413);
        EXPECT_EQ(single->body, "too large\n");
        ClientPool pool;
        auto pooled = pool.fetch(q);
        ASSERT_TRUE(pooled) << pooled.error().text();
        EXPECT_EQ(pooled->status, 413);
        EXPECT_EQ(pooled->body, "too large\n");
        EXPECT_EQ(pool.idleConnections(), 0u);
        auto fits = pool.fetch(patient({.method = "POST", .url = url, .body = "x"}));
        ASSERT_TRUE(fits) << fits.error().text();
        EXPECT_EQ(fits->body, "taken");
    }
    ::unsetenv("SSL_CERT_FILE");
    server.stop();
}

// 127.0.0.1 and ::1 on the same port, the IPv6 listener IPv6-only.
TEST(KitListeners, BothLoopbackAddressesOnOnePort) {
    Tls tls;
    Server server({}, pageAndSocket());
    auto v4 = server.listen(ListenSpec::sniffed("127.0.0.1", {0}, tls.server));
    ASSERT_TRUE(v4);
    auto v6 = server.listen(ListenSpec::sniffed("::1", {*v4}, tls.server));
    if (!v6) {
        GTEST_SKIP() << "no IPv6 loopback: " << v6.error().text();
    }
    server.start();
    EXPECT_EQ(server.addresses(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(*v4),
                                                            "[::1]:" + std::to_string(*v4)}));
    UniqueFd fd = connectLoopback(*v4, true);
    ASSERT_TRUE(fd);
    sendAll(fd.get(), "GET /six HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(readUntil(fd.get()).ends_with("plain /six"));
    EXPECT_TRUE(tls.exchange(*v4, "GET /six HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true)
                    .ends_with("tls /six"));
    server.stop();
}

// A list of ports: the first that opens is kept; when none opens, the error
// names the last one and the server's other listeners go on.
TEST(KitListeners, FallbackPorts) {
    auto busy = net::Listener::open("127.0.0.1", 0);
    auto spare = net::Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(busy && spare);
    uint16_t busyPort = (*busy)->port(), sparePort = (*spare)->port();
    spare->reset();  // free again
    Server server({}, pageAndSocket());
    auto got = server.listen(ListenSpec::plain("127.0.0.1", {busyPort, sparePort}));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, sparePort);
    auto none = server.listen(ListenSpec::plain("127.0.0.1", {busyPort, sparePort}));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("127.0.0.1:" + std::to_string(sparePort)), std::string::npos)
        << none.error().text();
    server.start();
    auto r = fetch(patient({.url = "http://127.0.0.1:" + std::to_string(sparePort) + "/p"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "plain /p");
    server.stop();
}

// A raw WebSocket handshake, for clients that misbehave on purpose.
UniqueFd rawUpgrade(uint16_t port, const std::string& path, const std::string& extra = "") {
    UniqueFd fd = connectLoopback(port);
    sendAll(fd.get(), "GET " + path +
                          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n" +
                          extra + "\r\n");
    std::string reply = readUntil(fd.get(), "\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 101) << reply;
    return fd;
}

// What a WebSocket handler saw, for the test to look at.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::shared_ptr<WsConnection> last;

    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, test::testTime(20s), [&] { return events.size() >= n; });
    }
};

TEST_F(Kit, WebSocketLimitsDeadlinesAndWhatTheHandlerSees) {
    Seen seen;
    Router r = pageAndSocket();
    Route limited;
    limited.pattern = "/limited";
    limited.wsReadLimit = 1024;
    limited.websocket = [&](const Request&, const std::shared_ptr<WsConnection>& c) {
        auto m = c->readMessage();
        seen.add(m ? "read " + std::to_string(m->data.size()) : "failed " + m.error().text());
        m = c->readMessage();
        seen.add(m ? "read " + std::to_string(m->data.size()) : "failed " + m.error().text());
    };
    r.add(limited);
    Route flood;
    flood.pattern = "/flood";
    flood.websocket = [&](const Request& q, const std::shared_ptr<WsConnection>& c) {
        seen.add("peer " + c->remoteAddress() + " target " + c->requestTarget() + " x-test " +
                 findHeader(c->requestHeaders(), "x-test").value_or("-") + " path " + q.path);
        std::string big(8u << 20, 'z');
        auto started = std::chrono::steady_clock::now();
        Status st;
        for (int i = 0; i < 64 && st; ++i) {
            st = c->write(big, std::chrono::steady_clock::now() + 500ms);
        }
        seen.add(st ? "wrote all" : "write " + st.error().text());
        seen.add(std::chrono::steady_clock::now() - started < test::testTime(15s) ? "in time"
                                                                                  : "late");
    };
    r.add(flood);
    Route held;
    held.pattern = "/held";
    held.websocket = [&](const Request&, const std::shared_ptr<WsConnection>& c) {
        {
            std::lock_guard lock(seen.mu);
            seen.last = c;
        }
        seen.add("reading");
        auto m = c->readMessage();
        seen.add(m ? "read" : "ended " + m.error().text());
    };
    r.add(held);
    Route timed;
    timed.pattern = "/timed";
    timed.websocket = [&](const Request&, const std::shared_ptr<WsConnection>& c) {
        auto m = c->readMessage(std::chrono::steady_clock::now() + 200ms);
        seen.add(m ? "read" : "timed " + m.error().text());
    };
    r.add(timed);
    start(std::move(r));
    std::string base = "ws://127.0.0.1:" + std::to_string(port_);

    // The read limit: 1024 bytes pass, 1025 end the connection.
    auto c = WsConnection::dial(base + "/limited", {});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->write(std::string(1024, 'a')));
    ASSERT_TRUE((*c)->write(std::string(1025, 'a')));
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.events[0], "read 1024");
    EXPECT_TRUE(seen.events[1].starts_with("failed")) << seen.events[1];
    EXPECT_FALSE((*c)->readMessage(test::testDeadline(10s)));

    // The write deadline: a peer that never reads.
    UniqueFd stuck = rawUpgrade(port_, "/flood?q=1", "X-Test: hello\r\n");
    int small = 4096;
    ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(seen.waitFor(5));
    EXPECT_TRUE(seen.events[2].starts_with("peer 127.0.0.1:")) << seen.events[2];
    EXPECT_NE(seen.events[2].find("target /flood?q=1 x-test hello path /flood"), std::string::npos)
        << seen.events[2];
    EXPECT_EQ(seen.events[3], "write i/o timeout");
    EXPECT_EQ(seen.events[4], "in time");

    // close() from another thread ends a read in progress at once.
    auto h = WsConnection::dial(base + "/held", {});
    ASSERT_TRUE(h);
    ASSERT_TRUE(seen.waitFor(6));
    std::shared_ptr<WsConnection> serverSide;
    {
        std::lock_guard lock(seen.mu);
        serverSide = seen.last;
    }
    std::thread([serverSide] { serverSide->close(); }).join();
    ASSERT_TRUE(seen.waitFor(7));
    EXPECT_TRUE(seen.events[6].starts_with("ended")) << seen.events[6];
    EXPECT_FALSE((*h)->readMessage(test::testDeadline(10s)));

    // A read deadline.
    auto t = WsConnection::dial(base + "/timed", {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(seen.waitFor(8));
    EXPECT_EQ(seen.events[7], "timed i/o timeout");
}

// A client's frame: masked, `fin`, with the opcode and payload given.
std::string clientFrame(uint8_t opcode, bool fin, std::string_view payload) {
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out;
}

std::string closePayload(uint16_t code, std::string_view reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} +
           std::string(reason);
}

// The close code of the first close frame the server sends (its frames are
// unmasked and small), or -1 when none comes.
int serverCloseCode(int fd) {
    std::string got = readUntil(fd, {}, test::testTime(10s));
    for (size_t at = 0; at + 2 <= got.size();) {
        uint8_t op = static_cast<uint8_t>(got[at]) & 0x0f;
        size_t len = static_cast<uint8_t>(got[at + 1]) & 0x7f;
        if (len >= 126 || at + 2 + len > got.size()) {
            return -1;
        }
        if (op == 0x8) {
            return len >= 2 ? (static_cast<uint8_t>(got[at + 2]) << 8) |
                                  static_cast<uint8_t>(got[at + 3])
                            : 0;
        }
        at += 2 + len;
    }
    return -1;
}

// Close codes a peer may not send fail the connection with 1002; others are
// answered with the same code.
TEST_F(Kit, CloseCodesAreChecked) {
    start(pageAndSocket());
    struct Case {
        uint16_t sent;
        int answered;
    } cases[] = {{1000, 1000},  {4000, 4000}, {4999, 4999}, {5000, 1002},
                 {65535, 1002}, {1005, 1002}, {999, 1002}};
    for (const auto& c : cases) {
        UniqueFd fd = rawUpgrade(port_, "/ws");
        sendAll(fd.get(), clientFrame(0x1, true, "hi"));
        EXPECT_NE(readUntil(fd.get(), "from plain").find("text:hi from plain"), std::string::npos);
        sendAll(fd.get(), clientFrame(0x8, true, closePayload(c.sent, "bye")));
        EXPECT_EQ(serverCloseCode(fd.get()), c.answered) << c.sent;
    }
}

// Endless empty continuation frames end their connection (and its thread's
// read) at the frame bound; the server goes on serving others.
TEST_F(Kit, AMessageOfEndlessEmptyFramesIsCutOff) {
    Seen seen;
    Router r = pageAndSocket();
    Route held;
    held.pattern = "/held";
    held.websocket = [&](const Request&, const std::shared_ptr<WsConnection>& c) {
        auto m = c->readMessage();
        seen.add(m ? "read" : "ended " + m.error().text());
    };
    r.add(held);
    start(std::move(r));
    UniqueFd fd = rawUpgrade(port_, "/held");
    sendAll(fd.get(), clientFrame(0x1, false, "a"));
    std::string batch;
    for (int i = 0; i < 4096; ++i) {
        batch += clientFrame(0x0, false, "");
    }
    // Four times the bound of frames at the most; the server closes first.
    for (size_t sent = 0; sent < 4 * kWsMaxFrames; sent += 4096) {
        if (::send(fd.get(), batch.data(), batch.size(), MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    EXPECT_TRUE(closedWithin(fd.get(), test::testTime(20s)));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.events[0], "ended websocket: too many frames in one message");
    auto other = WsConnection::dial("ws://127.0.0.1:" + std::to_string(port_) + "/ws", {});
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE((*other)->write("still here"));
    EXPECT_EQ((*other)->read(std::chrono::steady_clock::now() + test::testTime(20s)).value_or(""),
              "text:still here from plain");
}

// A message begun and never finished ends its connection at the server's
// time limit for one message; a slow but whole one within it is read.
TEST_F(Kit, AMessageMustBeWholeWithinItsTimeLimit) {
    Seen seen;
    Router r;
    Route held;
    held.pattern = "/held";
    held.websocket = [&](const Request&, const std::shared_ptr<WsConnection>& c) {
        for (;;) {
            auto m = c->readMessage();
            seen.add(m ? "read " + m->data : "ended " + m.error().text());
            if (!m) {
                return;
            }
        }
    };
    r.add(held);
    ServerOptions o;
    o.wsMessageTimeout = 1500ms;
    start(std::move(r), o);
    UniqueFd fd = rawUpgrade(port_, "/held");
    // Idle time between messages does not count.
    std::this_thread::sleep_for(2s);
    sendAll(fd.get(), clientFrame(0x1, false, "one "));
    sendAll(fd.get(), clientFrame(0x0, true, "piece"));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.events[0], "read one piece");
    auto began = std::chrono::steady_clock::now();
    sendAll(fd.get(), clientFrame(0x1, false, "never "));
    sendAll(fd.get(), clientFrame(0x0, false, "ends"));
    EXPECT_TRUE(closedWithin(fd.get(), test::testTime(20s)));
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.events[1], "ended websocket: a message took too long");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1400ms);
}

TEST_F(Kit, UpgradeRulesOnOnePort) {
    std::vector<std::string> failures;
    std::mutex mu;
    ServerOptions o;
    o.upgradeFailed = [&](const Request& q, const std::string& why) {
        std::lock_guard lock(mu);
        failures.push_back(q.path + ": " + why);
    };
    // A listener-wide rule before any upgrade: only local Host and Origin.
    o.admit = [](const Request& q) -> std::optional<Response> {
        if (q.header("Origin") == "https://evil.example") {
            Response r;
            replyText(r, 403, "Origin not allowed");
            return r;
        }
        return std::nullopt;
    };
    std::atomic<int> sockets = 0;
    start(pageAndSocket(&sockets), o);
    // A plain request to a WebSocket-only route is refused.
    auto r = fetch(patient({.url = url("/ws")}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Bad Request\n");
    // A foreign Origin never reaches the handshake.
    UniqueFd fd = connectLoopback(port_);
    sendAll(fd.get(),
            "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: https://evil.example\r\n\r\n");
    std::string reply = readUntil(fd.get());
    EXPECT_EQ(statusOf(reply), 403) << reply;
    EXPECT_TRUE(reply.ends_with("Origin not allowed\n"));
    // A bad handshake is answered by the WebSocket layer.
    fd = connectLoopback(port_);
    sendAll(fd.get(),
            "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
    reply = readUntil(fd.get());
    EXPECT_EQ(statusOf(reply), 400) << reply;
    // Bytes sent before the handshake reply are refused, not taken for frames.
    fd = connectLoopback(port_);
    sendAll(fd.get(),
            "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            "early");
    reply = readUntil(fd.get());
    EXPECT_EQ(statusOf(reply), 400) << reply;
    EXPECT_EQ(sockets.load(), 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_TRUE(failures[0].starts_with("/ws: not a WebSocket handshake")) << failures[0];
}

// Log lines quote request text escaped and cut.
TEST(KitLog, RefusalsQuoteTheRequestSafely) {
    test::StderrCapture err;
    Router router;
    router.handle("/", [](const Request&, Response&) {});
    ServerOptions o;
    o.allowedHosts = {"127.0.0.1:1"};
    o.logTag = "[T]";
    Request q;
    q.method = "GET";
    q.target = "/a\x1b[31m\r\nforged line" + std::string(500, 'x');
    q.headers = {{"Host", "evil\nhost"}};
    Response res = dispatch(o, router, q);
    EXPECT_EQ(res.status, 403);
    std::string text = err.text();
    EXPECT_NE(text.find("[T] refused \"GET\" \"/a\\x1b[31m\\r\\nforged line"), std::string::npos)
        << text;
    EXPECT_NE(text.find("more bytes)"), std::string::npos) << text;
    EXPECT_NE(text.find("Host \"evil\\nhost\""), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::testTime(5s));

    EXPECT_FALSE(fetch(patient({.url = "ftp://x/"})));
    EXPECT_FALSE(fetch(patient({.url = "http://127.0.0.1:1/"})));  // refused
}

TEST_F(Kit, ClientReadsStatusHeadersAndBodyAndKeepsItsBodyLimit) {
    Router r;
    r.handle("/v", [](const Request&, Response& res) {
        res.status = 404;
        res.set("X-Test", "yes");
        res.body = std::string(2000, 'v');
    });
    start(std::move(r));
    auto reply = fetch(patient({.url = url("/v")}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(*findHeader(reply->headers, "x-test"), "yes");
    EXPECT_EQ(reply->body.size(), 2000u);
    EXPECT_FALSE(fetch(patient({.url = url("/v"), .bodyLimit = 100})));
}

// A request handler that waits until the test lets it go.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
};

// With a budget of 3 MiB (1 MiB of requests): while one body of 600 KiB is
// held by its handler, a body or a WebSocket message that would pass the
// budget is refused (413, close code 1009), small ones go through, and once
// the held one is answered the refused ones are served.
TEST_F(Kit, BodiesAndMessagesBeyondTheMemoryBudgetAreRefused) {
    ::setenv(kMemoryBudgetSetting, "3", 1);
    if (MemoryBudget::process().limit() != (3u << 20)) {
        GTEST_SKIP() << "the budget was set up before this test (run it on its own)";
    }
    Gate gate;
    Router r = echoRouter();
    Route hold;
    hold.pattern = "/hold";
    hold.bodyLimit = 4u << 20;
    hold.handler = [&](const Request& q, Response& res) {
        ++gate.entered;
        gate.opened.wait();
        res.body = std::to_string(q.body.size());
    };
    r.add(hold);
    Route echo;
    echo.pattern = "/ws";
    echo.wsReadLimit = 4u << 20;
    echo.websocket = [](const Request&, const std::shared_ptr<WsConnection>& c) {
        while (auto m = c->read()) {
            if (!c->write(std::to_string(m->size()))) {
                return;
            }
        }
    };
    r.add(echo);
    start(std::move(r));

    auto held = std::async(std::launch::async, [&] {
        return fetch({.method = "POST", .url = url("/hold"), .body = std::string(600u << 10, 'h')});
    });
    ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));

    const std::string big(500u << 10, 'b');
    auto announced = fetch({.method = "POST", .url = url("/file"), .body = big});
    ASSERT_TRUE(announced) << announced.error().text();
    EXPECT_EQ(announced->status, 413);
    EXPECT_EQ(announced->body, "Request body too large\n");
    UniqueFd chunked = connectLoopback(port_);
    sendAll(chunked.get(), "POST /file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
        sendAll(chunked.get(), "C800\r\n" + std::string(0xC800, 'c') + "\r\n");
    }
    sendAll(chunked.get(), "0\r\n\r\n");
    EXPECT_EQ(statusOf(readUntil(chunked.get(), "\r\n\r\n")), 413);
    auto smallBody =
        fetch({.method = "POST", .url = url("/file"), .body = std::string(100u << 10, 's')});
    ASSERT_TRUE(smallBody);
    EXPECT_EQ(smallBody->body, std::to_string(100u << 10));

    auto ws = test::WsTestClient::connect(port_, "/ws");
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ((*ws)->request(Json::object()).dump(), "2");  // "{}" is two bytes
    (void)(*ws)->sendText(big);
    EXPECT_FALSE((*ws)->read(10s));
    EXPECT_EQ((*ws)->closeCode(), 1009);
    // Messages of up to 64 KiB take nothing of the budget.
    auto smallWs = test::WsTestClient::connect(port_, "/ws");
    ASSERT_TRUE(smallWs);
    ASSERT_TRUE((*smallWs)->sendText(std::string(64u << 10, 'm')));
    auto echoed = (*smallWs)->read(10s);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->data, std::to_string(64u << 10));

    gate.open.set_value();
    auto heldReply = held.get();
    ASSERT_TRUE(heldReply) << heldReply.error().text();
    EXPECT_EQ(heldReply->body, std::to_string(600u << 10));
    // Given back once answered.
    EXPECT_TRUE(eventually([&] {
        auto again = fetch({.method = "POST", .url = url("/file"), .body = big});
        return again && again->status == 200 && again->body == std::to_string(big.size());
    }));
    auto ws2 = test::WsTestClient::connect(port_, "/ws");
    ASSERT_TRUE(ws2);
    ASSERT_TRUE((*ws2)->sendText(big));
    auto reply = (*ws2)->read(10s);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->data, std::to_string(big.size()));
    EXPECT_TRUE(eventually([] { return MemoryBudget::process().taken() == 0; }));
}

// Out of descriptors (a limit of 200 above the descriptors open now): as
// connections keep coming, the one silent longest is closed first; one whose
// request is being handled is never closed, and one that spoke lately stays.
TEST_F(Kit, TheConnectionSilentLongestMakesRoomWhenDescriptorsRunShort) {
    Gate gate;
    Router r;
    r.handle("/hold", [&](const Request&, Response& res) {
        ++gate.entered;
        gate.opened.wait();
        res.body = "held";
    });
    r.handle("/hi", [](const Request&, Response& res) { res.body = "hi"; });
    ServerOptions o;
    o.headerTimeout = 120s;
    o.idleTimeout = 120s;
    start(std::move(r), o);
    int lowest = ::dup(0);
    ::close(lowest);
    net::Shedder& shedder = net::Shedder::process();
    shedder.setLimitForTesting(static_cast<size_t>(lowest) + 200);
    struct Restore {
        net::Shedder& s;
        ~Restore() { s.setLimitForTesting(0); }
    } restore{shedder};
    size_t shedBefore = shedder.shedCount();

    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string hi = "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n";
    UniqueFd busy = connectLoopback(port_);
    sendAll(busy.get(), hold);
    ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
    // Ages apart by more than the kernel's clock tick, which TCP_INFO counts in.
    std::this_thread::sleep_for(50ms);
    UniqueFd oldest = connectLoopback(port_);
    std::this_thread::sleep_for(50ms);
    UniqueFd chatty = connectLoopback(port_);
    std::vector<UniqueFd> more;
    for (int i = 0; i < 20; ++i) {
        more.push_back(connectLoopback(port_));
    }
    std::this_thread::sleep_for(50ms);
    sendAll(chatty.get(), hi);
    EXPECT_TRUE(readUntil(chatty.get(), "hi").ends_with("hi"));
    // One at a time, each taken in before the next: each may shed one.
    for (int i = 0; i < 300 && shedder.shedCount() < shedBefore + 3; ++i) {
        UniqueFd c = connectLoopback(port_);
        ASSERT_TRUE(c);
        more.push_back(std::move(c));
        ASSERT_TRUE(eventually([&] { return test::acceptQueueLength(port_) == 0; }));
    }
    ASSERT_GE(shedder.shedCount(), shedBefore + 3);

    EXPECT_TRUE(closedWithin(oldest.get(), 10s));
    sendAll(chatty.get(), hi);
    EXPECT_TRUE(readUntil(chatty.get(), "hi").ends_with("hi"));
    gate.open.set_value();
    EXPECT_TRUE(readUntil(busy.get(), "held").ends_with("held"));
}

}  // namespace
}  // namespace quilla::http
