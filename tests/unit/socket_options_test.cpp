// Every TCP connection of the agent sends at once (TCP_NODELAY): accepted by
// the server kit (plain, TLS, sniffed; HTTP and WebSocket), opened by the HTTP
// clients and by the WebSocket client. Without it a reply written in several
// pieces (the frames of a WebSocket message, TLS records) waits after its
// first piece for the peer's delayed ACK, 40 ms on Linux and up to 200 ms on
// Windows. Both ends of each loopback connection are in this process, so each
// end's option is read with getsockopt on its own descriptor. And a WebSocket
// message goes out as one frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/local_tls.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/fd.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/http_client.hpp"
#include "support/raw_http.hpp"
#include "support/timing.hpp"
#include "support/websocket.hpp"

namespace quilla::http {
namespace {

using namespace std::chrono_literals;

uint16_t portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
}

// "server=N client=N": TCP_NODELAY on each end of this process's connection
// whose client end has the port `client` (N is 1, 0 or "none").
std::string bothEnds(uint16_t client) {
    std::string server = "none", ours = "none";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, lp = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
            continue;
        }
        int on = 0;
        socklen_t len = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) {
            continue;
        }
        if (portOf(peer) == client) {
            server = on != 0 ? "1" : "0";
        } else if (portOf(local) == client) {
            ours = on != 0 ? "1" : "0";
        }
    }
    return "server=" + server + " client=" + ours;
}

uint16_t portOf(const std::string& address) {
    return static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str()));
}

// The route /ends tells both ends of the connection that asks; a WebSocket
// on /ws tells them as its first message, then echoes.
Router endsRouter() {
    Router r;
    r.handle("/ends",
             [](const Request& q, Response& res) { res.body = bothEnds(portOf(q.remoteAddress)); });
    Route ws;
    ws.pattern = "/ws";
    ws.websocket = [](const Request& q, const std::shared_ptr<WsConnection>& c) {
        if (!c->write(bothEnds(portOf(q.remoteAddress)))) {
            return;
        }
        while (auto m = c->readMessage()) {
            if (!c->write(m->data)) {
                break;
            }
        }
    };
    r.add(ws);
    return r;
}

struct Servers : ::testing::Test {
    void SetUp() override {
        auto set = loadLocalTLS(dir.file("tls"));
        ASSERT_TRUE(set) << set.error().text();
        auto ctx = set->serverContext();
        ASSERT_TRUE(ctx);
        ::setenv("SSL_CERT_FILE", dir.file("tls/root_ca.crt").c_str(), 1);
        auto tlsContext = std::make_shared<boost::asio::ssl::context>(std::move(*ctx));
        server = std::make_unique<Server>(ServerOptions{}, endsRouter());
        auto p = server->listen(ListenSpec::plain("127.0.0.1", {0}));
        auto t = server->listen(ListenSpec::tlsOnly("127.0.0.1", {0}, tlsContext));
        auto s = server->listen(ListenSpec::sniffed("127.0.0.1", {0}, tlsContext));
        ASSERT_TRUE(p && t && s);
        plain = *p;
        tls = *t;
        sniffed = *s;
        server->start();
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        if (server) {
            server->stop();
        }
    }
    static std::string at(const std::string& scheme, uint16_t port, const std::string& path) {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

    test::TempDir dir;
    std::unique_ptr<Server> server;
    uint16_t plain = 0, tls = 0, sniffed = 0;
};

TEST_F(Servers, HttpConnectionsSendAtOnceAtBothEnds) {
    struct Case {
        std::string scheme;
        uint16_t port;
    } cases[] = {{"http", plain}, {"http", sniffed}, {"https", tls}, {"https", sniffed}};
    ClientPool pool;
    for (const auto& c : cases) {
        SCOPED_TRACE(at(c.scheme, c.port, ""));
        auto once = fetch({.url = at(c.scheme, c.port, "/ends")});
        ASSERT_TRUE(once) << once.error().text();
        EXPECT_EQ(once->body, "server=1 client=1");
        auto pooled = pool.fetch({.url = at(c.scheme, c.port, "/ends")});
        ASSERT_TRUE(pooled) << pooled.error().text();
        EXPECT_EQ(pooled->body, "server=1 client=1");
    }
}

TEST_F(Servers, WebSocketConnectionsSendAtOnceAtBothEnds) {
    struct Case {
        std::string scheme;
        uint16_t port;
    } cases[] = {{"ws", plain}, {"ws", sniffed}, {"wss", tls}, {"wss", sniffed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(at(c.scheme, c.port, ""));
        auto conn = WsConnection::dial(at(c.scheme, c.port, "/ws"), {.handshakeTimeout = 10s});
        ASSERT_TRUE(conn) << conn.error().text();
        auto first = (*conn)->readMessage(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(first->data, "server=1 client=1");
        // A reply of several TLS records and, before, several frames.
        std::string big(100 * 1024, 'x');
        ASSERT_TRUE((*conn)->write(big));
        auto echo = (*conn)->readMessage(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(echo) << echo.error().text();
        EXPECT_EQ(echo->data, big);
    }
}

// The frame headers of one message read from a raw socket: (FIN, opcode,
// payload length) of each frame until the one with FIN. `pending` holds bytes
// already read from the socket (what came with the handshake's reply); they
// are taken first. A socket that stays silent past the limit ends the list.
std::vector<std::tuple<bool, int, uint64_t>> frames(int fd, std::string& pending) {
    std::vector<std::tuple<bool, int, uint64_t>> out;
    auto readExactly = [&](size_t n) {
        std::string s(n, '\0');
        size_t got = std::min(n, pending.size());
        pending.copy(s.data(), got);
        pending.erase(0, got);
        const auto end = test::testDeadline(10s);
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::string();
            }
            ssize_t r = ::read(fd, s.data() + got, n - got);
            if (r <= 0) {
                return std::string();
            }
            got += static_cast<size_t>(r);
        }
        return s;
    };
    for (;;) {
        std::string head = readExactly(2);
        if (head.size() != 2) {
            return out;
        }
        bool fin = (head[0] & 0x80) != 0;
        int opcode = head[0] & 0x0F;
        uint64_t len = static_cast<uint8_t>(head[1]) & 0x7F;
        bool masked = (head[1] & 0x80) != 0;
        if (len >= 126) {
            std::string ext = readExactly(len == 126 ? 2 : 8);
            len = 0;
            for (char ch : ext) {
                len = (len << 8) | static_cast<uint8_t>(ch);
            }
        }
        readExactly((masked ? 4 : 0) + len);
        out.emplace_back(fin, opcode, len);
        if (fin) {
            return out;
        }
    }
}

TEST_F(Servers, AWebSocketMessageIsOneFrameEachWay) {
    // The server writes to a raw client.
    UniqueFd fd = test::connectLoopback(plain);
    test::sendAll(fd.get(),
                  "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string reply = test::readUntil(fd.get(), "\r\n\r\n");
    ASSERT_NE(reply.find(" 101 "), std::string::npos) << reply;
    // The first message may have come in the same read as the reply's head.
    std::string pending = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(frames(fd.get(), pending).size(), 1u);  // the first message
    std::string big(100 * 1024, 'y');
    // A masked text frame with the 64-bit length, mask 0: the payload as is.
    std::string frame = "\x81\xFF";
    for (int shift = 56; shift >= 0; shift -= 8) {
        frame += static_cast<char>((big.size() >> shift) & 0xFF);
    }
    frame += std::string(4, '\0') + big;
    test::sendAll(fd.get(), frame);
    auto echoed = frames(fd.get(), pending);
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0], std::make_tuple(true, 1, uint64_t{big.size()}));
}

TEST(WebSocketClient, AMessageIsOneFrame) {
    // A raw server that answers the upgrade and reads the client's frames.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);

    std::promise<std::vector<std::tuple<bool, int, uint64_t>>> seen;
    std::thread peer([&] {
        UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request = test::readUntil(c.get(), "\r\n\r\n");
        std::string key;
        if (size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
            key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
        }
        Bytes accept = sha1(stringToBytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
        test::sendAll(c.get(),
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                          base64Encode(accept) + "\r\n\r\n");
        std::string pending;  // the client sends nothing before the reply
        seen.set_value(frames(c.get(), pending));
    });
    auto conn = WsConnection::dial("ws://127.0.0.1:" + std::to_string(port) + "/",
                                   {.handshakeTimeout = 10s});
    ASSERT_TRUE(conn) << conn.error().text();
    std::string big(100 * 1024, 'z');
    ASSERT_TRUE((*conn)->write(big));
    auto got = seen.get_future().get();
    peer.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(true, 1, uint64_t{big.size()}));
}

}  // namespace
}  // namespace quilla::http
