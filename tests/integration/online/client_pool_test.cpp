// The pooled HTTP client of the hub proxy against the fake hub's HTTP API,
// in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_hub.hpp"
#include "support/http_client.hpp"
#include "support/timing.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A GET to the fake hub; the default time limit is the test's own (stretched
// by testTime()), a given one is the client's limit under test.
http::ClientRequest get(const FakeHub& hub, const std::string& target,
                        std::chrono::milliseconds timeout = testTime(5s)) {
    http::ClientRequest r;
    r.url = hub.baseURL() + target;
    r.timeout = timeout;
    return r;
}

TEST(ClientPool, KeepsOneConnectionForRequestsInTurn) {
    FakeHub hub;
    http::ClientPool pool;
    for (int i = 0; i < 3; ++i) {
        auto r = pool.fetch(get(hub, "/api/hosts"));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 401);
    }
    EXPECT_EQ(hub.httpConnects(), 1);
    EXPECT_EQ(pool.idleConnections(), 1u);
}

TEST(ClientPool, AKeptConnectionThatTheServerClosedIsReplaced) {
    FakeHub hub;
    http::ClientPool pool;
    ASSERT_TRUE(pool.fetch(get(hub, "/api/hosts")));
    hub.dropConnections();
    for (const char* method : {"GET", "POST"}) {
        auto req = get(hub, "/api/auth/login");
        req.method = method;
        req.body = "{}";
        auto r = pool.fetch(req);
        ASSERT_TRUE(r) << method << ": " << r.error().text();
    }
    EXPECT_EQ(hub.httpConnects(), 2);
}

TEST(ClientPool, TheTimeLimitCoversTheWholeRequestAndNamesNoURL) {
    FakeHub hub;
    hub.setHttpDelay("/api/slow", testTime(3s));
    http::ClientPool pool;
    auto start = Clock::now();
    auto r = pool.fetch(get(hub, "/api/slow?token=secret", 400ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "time limit of 400ms exceeded");
    EXPECT_LT(took, testTime(2s));
    EXPECT_EQ(pool.idleConnections(), 0u);

    hub.shutdown();
    auto down = pool.fetch(get(hub, "/api/hosts?token=secret"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text().find("secret"), std::string::npos) << down.error().text();
    EXPECT_EQ(down.error().text().find("127.0.0.1"), std::string::npos) << down.error().text();
}

TEST(ClientPool, IdleLimitsPerHostAndAge) {
    FakeHub hub;
    // Long enough for the four requests to overlap.
    hub.setHttpDelay("/api/wait", testTime(500ms));
    http::ClientPool pool({.maxIdle = 100, .maxIdlePerHost = 2, .idleTimeout = 500ms});
    std::vector<std::future<bool>> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(std::async(
            std::launch::async, [&] { return pool.fetch(get(hub, "/api/wait")).has_value(); }));
    }
    for (auto& f : running) {
        EXPECT_TRUE(f.get());
    }
    EXPECT_EQ(hub.httpConnects(), 4);
    EXPECT_EQ(pool.idleConnections(), 2u);
    std::this_thread::sleep_for(700ms);  // past the idle limit
    ASSERT_TRUE(pool.fetch(get(hub, "/api/hosts")));
    EXPECT_EQ(hub.httpConnects(), 5);
    EXPECT_EQ(pool.idleConnections(), 1u);
}

}  // namespace
}  // namespace quilla::test
