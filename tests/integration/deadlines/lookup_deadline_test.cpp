// The outgoing clients keep their time limit through the name lookup: with a
// name server that never answers, each gives up at its own limit, a lookup
// left behind holds up no other connection, and the names of the test are
// really looked up there (the server counts the queries it leaves unanswered).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "support/http/server.hpp"
#include "support/http_client.hpp"
#include "support/name_lookup.hpp"
#include "support/silent_name_server.hpp"
#include "support/websocket.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The clients' own limit in these cases; the lookups would take minutes.
constexpr auto kLimit = 1500ms;

// Answered at the limit, give or take what a loaded machine adds.
void expectAtTheLimit(Clock::duration took) {
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LT(took, kLimit + testTime(5s));
}

class SilentLookups : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dns.ready()); }
    SilentNameServer dns;
};

TEST_F(SilentLookups, FetchGivesUpAtItsLimit) {
    auto start = Clock::now();
    auto r = http::fetch({.url = "http://hub.silent.test:9090/api/hosts", .timeout = kLimit});
    expectAtTheLimit(Clock::now() - start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GET http://hub.silent.test:9090/api/hosts: time limit exceeded");
    EXPECT_GT(dns.queries(), 0);
}

TEST_F(SilentLookups, ThePooledClientGivesUpAtItsLimit) {
    http::ClientPool pool;
    for (const char* url :
         {"http://hub.silent.test:9090/api/hosts", "https://einvoice.silent.test/api/v1/x"}) {
        SCOPED_TRACE(url);
        auto start = Clock::now();
        auto r = pool.fetch({.url = url, .timeout = kLimit});
        expectAtTheLimit(Clock::now() - start);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "time limit of 1500ms exceeded");
    }
    EXPECT_EQ(pool.idleConnections(), 0u);
    EXPECT_GT(dns.queries(), 0);
}

TEST_F(SilentLookups, AWebSocketOpeningGivesUpAtItsLimitOrWhenStopped) {
    auto start = Clock::now();
    auto c = WsConnection::dial("wss://hub.silent.test/ws/client?token=secret",
                                {.handshakeTimeout = kLimit});
    expectAtTheLimit(Clock::now() - start);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "i/o timeout");

    // A stop ends the wait at once.
    const int asked = dns.queries();
    std::stop_source stop;
    auto opening = std::async(std::launch::async, [&] {
        return WsConnection::dial("ws://other.silent.test/ws/host", {.handshakeTimeout = 600s},
                                  stop.get_token());
    });
    ASSERT_TRUE(eventually([&] { return dns.queries() > asked; })) << "the name was asked for";
    start = Clock::now();
    stop.request_stop();
    ASSERT_EQ(opening.wait_for(testTime(5s)), std::future_status::ready);
    auto stopped = opening.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "operation cancelled");
}

// Lookups left behind run on, each on its own: a connection to another host
// is opened at once meanwhile, and a lookup never serves a caller that left.
TEST_F(SilentLookups, ALookupLeftBehindHoldsUpNoOtherConnection) {
    http::Router router;
    http::Route ws;
    ws.pattern = "/ws";
    ws.websocket = [](const http::Request&, const std::shared_ptr<WsConnection>& c) {
        while (auto m = c->read()) {
            if (!c->write("echo " + *m)) {
                break;
            }
        }
    };
    router.add(ws);
    router.handle("/page", [](const http::Request&, http::Response& res) { res.body = "page"; });
    http::Server server({}, std::move(router));
    auto port = server.listen(http::ListenSpec::plain("127.0.0.1", {0}));
    ASSERT_TRUE(port) << port.error().text();
    server.start();

    const int before = net::lookupsRunning();
    const int asked = dns.queries();
    std::vector<std::future<bool>> stuck;
    for (const char* url : {"ws://hub.silent.test/ws/client", "ws://hub2.silent.test/ws/host"}) {
        stuck.push_back(std::async(std::launch::async, [url] {
            return WsConnection::dial(url, {.handshakeTimeout = 4s}).has_value();
        }));
    }
    // Each name is asked for (an A and an AAAA query) before this goes on.
    ASSERT_TRUE(eventually([&] { return dns.queries() >= asked + 4; }));

    const std::string base = "127.0.0.1:" + std::to_string(*port);
    auto start = Clock::now();
    auto local = WsConnection::dial("ws://" + base + "/ws", {.handshakeTimeout = 60s});
    ASSERT_TRUE(local) << local.error().text();
    ASSERT_TRUE((*local)->write("one"));
    EXPECT_EQ((*local)->read(Clock::now() + 60s).value_or("(none)"), "echo one");
    auto page = http::fetch({.url = "http://" + base + "/page", .timeout = 60s});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->body, "page");
    EXPECT_LT(Clock::now() - start, testTime(2s)) << "held up by a lookup of another name";

    for (auto& s : stuck) {
        ASSERT_EQ(s.wait_for(4s + testTime(5s)), std::future_status::ready);
        EXPECT_FALSE(s.get());
    }
    EXPECT_GE(net::lookupsRunning(), before + 2) << "the abandoned lookups wait on";
}

}  // namespace
}  // namespace quilla::test
