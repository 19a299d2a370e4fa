// The S-Invoice server's deadlines over real loopback sockets on a free port,
// with durations short enough to watch: the wait for the next message, and a
// reply that the client does not take.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridges/sinvoice/listener.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/raw_http.hpp"
#include "support/websocket.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNull =
    "{\"certRaw\":null,\"signValue\":null,\"serial\":null,\"messageCode\":null}\n";

// Waits until `ready` holds, at most `limit` (stretched by testTime()).
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = 30s) {
    auto end = test::testDeadline(limit);
    while (Clock::now() < end) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

class SinvoiceDeadlines : public ::testing::Test {
  protected:
    void start(const SinvoiceLimits& limits) {
        env.set("HOME", home.path());  // the trace goes there
        TokenServiceHooks hooks;
        hooks.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("no hardware here");
        };
        hooks.signingMode = [] { return SigningModeView{}; };
        svc = std::make_shared<TokenService>("/opt/quillasign/lib/brand.so", hooks);
        server = std::make_unique<http::Server>(sinvoiceServerOptions(limits, {}),
                                                sinvoiceRoutes(svc, limits));
        auto bound = server->listen(http::ListenSpec::plain("127.0.0.1", {0}));
        ASSERT_TRUE(bound);
        port = *bound;
        server->start();
    }
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }
    std::shared_ptr<WsConnection> dial() {
        auto ws = WsConnection::dial("ws://127.0.0.1:" + std::to_string(port) + "/", {});
        EXPECT_TRUE(ws) << (ws ? "" : ws.error().text());
        return ws ? *ws : nullptr;
    }

    test::TempDir home;
    test::EnvGuard env;
    std::shared_ptr<TokenService> svc;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
};

TEST_F(SinvoiceDeadlines, EachMessageRestartsTheWaitAndSilenceEndsTheConnection) {
    // The gap between two messages stays a second under the limit, stretched
    // with it on slow machines.
    SinvoiceLimits limits;
    limits.read = test::testTime(1500ms);
    const auto gap = test::testTime(500ms);
    start(limits);
    auto ws = dial();
    ASSERT_TRUE(ws);
    // Four messages a gap apart: longer than the limit in all, each within it.
    auto first = Clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            ws->write("{\"token\":\"Token\",\"type\":\"finish\"}", test::testDeadline(10s)));
        auto reply = ws->read(test::testDeadline(10s));
        ASSERT_TRUE(reply) << i << ": " << reply.error().text();
        EXPECT_EQ(*reply, kNull);
        std::this_thread::sleep_for(gap);
    }
    EXPECT_GT(Clock::now() - first, limits.read);
    // Then nothing: the server closes the connection.
    auto end = ws->read(test::testDeadline(20s));
    ASSERT_FALSE(end);
    EXPECT_NE(end.error().text(), "i/o timeout");  // closed by the server, not our own limit
    EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }));
}

TEST_F(SinvoiceDeadlines, AReplyThatIsNotTakenInTimeEndsTheConnection) {
    SinvoiceLimits limits;
    limits.write = 500ms;
    start(limits);
    // A client that sends requests and never reads their replies, with a
    // small receive window so that the replies back up soon.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    test::sendAll(fd.get(),
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head = test::readUntil(fd.get(), "\r\n\r\n");
    ASSERT_EQ(test::statusOf(head), 101) << head;

    // Masked one-byte text frames: each is an invalid request with a reply.
    std::string frames;
    for (int i = 0; i < 4096; ++i) {
        frames += std::string("\x81\x81\x00\x00\x00\x00x", 7);
    }
    ASSERT_EQ(server->activeConnections(), 1u);
    auto sender = std::async(std::launch::async, [&] {
        // Until the server goes away (a send fails) or a minute passes.
        // The stream stays whole frames: each send goes on where the last one ended.
        auto end = test::testDeadline(60s);
        size_t at = 0;
        while (Clock::now() < end) {
            ssize_t n = ::send(fd.get(), frames.data() + at, frames.size() - at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return true;
            }
            if (n < 0) {
                std::this_thread::sleep_for(5ms);
            } else {
                at = (at + static_cast<size_t>(n)) % frames.size();
            }
        }
        return false;
    });
    EXPECT_TRUE(eventually([&] { return server->activeConnections() == 0; }, 60s));
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.get();
}

}  // namespace
}  // namespace quilla
