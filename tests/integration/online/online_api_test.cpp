// The online endpoints of the real agent (hub proxy, host registration,
// signing mode) against the fake hub of tests/support, each case in network
// namespaces of its own with its own HOME and SoftHSM token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/agent.hpp"
#include "support/fake_hub.hpp"
#include "support/silent_name_server.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const http::Headers kOwnPage = {{"Origin", "http://127.0.0.1:28765"},
                                {"Content-Type", "application/json"}};
const http::Headers kForeign = {{"Origin", "https://portal.example"},
                                {"Content-Type", "application/json"}};

std::string machineName() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string header(const http::ClientReply& r, const char* name) {
    return http::findHeader(r.headers, name).value_or("<none>");
}

class OnlineAPI : public ::testing::Test {
  protected:
    FakeHub hub;
    AgentProcess agent;

    void SetUp() override {
        hub.addUser({.username = "ketoan",
                     .password = "mat-khau-9",
                     .fullName = "Trần Thị Kế Toán",
                     .company = "Công ty Thử",
                     .taxCode = "0101234567",
                     .role = "admin"});
        agent.start({.env = {{"QUILLA_HUB_URL", hub.baseURL()}}});
    }

    // The hub's requests whose target starts with `prefix`.
    std::vector<HubHttpRequest> seen(const std::string& prefix) {
        std::vector<HubHttpRequest> out;
        for (auto& r : hub.httpRequests()) {
            if (r.target.starts_with(prefix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    Json postMode(const std::string& body) {
        return agent.callJson("POST", "/api/sign-mode", kOwnPage, body);
    }
    Json modeState() { return agent.callJson("GET", "/api/sign-mode"); }
};

TEST_F(OnlineAPI, ProxyForwardsPathQueryBodyAndTheTwoHeaders) {
    // A login through the proxy: the body goes as sent, the reply comes back.
    auto login = agent.call("POST", "/api/hub/api/auth/login",
                            {{"Origin", "http://127.0.0.1:28765"},
                             {"Content-Type", "text/plain"},
                             {"Cookie", "session=abc"},
                             {"X-Extra", "1"}},
                            R"({"username":"ketoan","password":"mat-khau-9"})");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(header(login, "Content-Type"), "application/json");
    EXPECT_EQ(header(login, "Access-Control-Allow-Origin"), "*");
    Json j = parseJson(login.body).value_or(Json());
    ASSERT_TRUE(j.value("success", false)) << login.body;
    std::string token = j["token"];
    auto req = seen("/api/auth/login");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].method, "POST");
    EXPECT_EQ(req[0].body, R"({"username":"ketoan","password":"mat-khau-9"})");
    EXPECT_EQ(http::findHeader(req[0].headers, "Content-Type"), "application/json");
    EXPECT_FALSE(http::findHeader(req[0].headers, "Cookie"));
    EXPECT_FALSE(http::findHeader(req[0].headers, "X-Extra"));
    EXPECT_FALSE(http::findHeader(req[0].headers, "Authorization"));
    EXPECT_FALSE(http::findHeader(req[0].headers, "Origin"));

    // Path and raw query as sent; Authorization copied.
    auto logs = agent.call("GET", "/api/hub/api/sign-logs?page=2&limit=5",
                           {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(logs.status, 200) << logs.body;
    ASSERT_EQ(seen("/api/sign-logs").size(), 1u);
    EXPECT_EQ(seen("/api/sign-logs")[0].target, "/api/sign-logs?page=2&limit=5");
    EXPECT_EQ(http::findHeader(seen("/api/sign-logs")[0].headers, "Authorization"),
              "Bearer " + token);

    // An escaped "?" stays in the path; it never becomes a query.
    agent.call("GET", "/api/hub/api/odd%3Fname?x=1");
    ASSERT_EQ(seen("/api/odd").size(), 1u);
    EXPECT_EQ(seen("/api/odd")[0].target, "/api/odd%3Fname?x=1");

    // A DELETE reaches the hub without its body; PUT keeps its body.
    agent.call("DELETE", "/api/hub/api/thing", {}, R"({"drop":"me"})");
    ASSERT_EQ(seen("/api/thing").size(), 1u);
    EXPECT_EQ(seen("/api/thing")[0].method, "DELETE");
    EXPECT_EQ(seen("/api/thing")[0].body, "");
    EXPECT_FALSE(seen("/api/thing")[0].hadBody);
    agent.call("PUT", "/api/hub/api/put-thing", {}, R"({"keep":"me"})");
    ASSERT_EQ(seen("/api/put-thing").size(), 1u);
    EXPECT_EQ(seen("/api/put-thing")[0].body, R"({"keep":"me"})");

    // The hub's status and body pass through; its content type does not.
    hub.setHttpReply("/api/page", 418, "text/html", "<h1>teapot</h1>");
    auto page = agent.call("GET", "/api/hub/api/page");
    EXPECT_EQ(page.status, 418);
    EXPECT_EQ(page.body, "<h1>teapot</h1>");
    EXPECT_EQ(header(page, "Content-Type"), "application/json");
    auto me = agent.call("GET", "/api/hub/api/auth/me", {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(me.status, 401);
    EXPECT_NE(me.body.find("\"success\":false"), std::string::npos) << me.body;

    // Neither the password, the access token nor the query reaches the log.
    // The last request's line comes last.
    EXPECT_TRUE(agent.logShows("[PROXY] ✅ GET /api/auth/me (401) in ")) << agent.log();
    std::string log = agent.log();
    EXPECT_NE(log.find("[PROXY] ✅ POST /api/auth/login (200) in "), std::string::npos) << log;
    EXPECT_NE(log.find("[PROXY] ✅ GET /api/sign-logs (200) in "), std::string::npos) << log;
    EXPECT_EQ(log.find("mat-khau-9"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find("limit=5"), std::string::npos) << log;
}

TEST_F(OnlineAPI, ProxyPreflightAndOrigins) {
    auto pre = agent.call("OPTIONS", "/api/hub/api/hosts", {{"Origin", "http://127.0.0.1:28765"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");

    // A page of another origin gets nothing through, for any method.
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
        auto r = agent.call(method, "/api/hub/api/hosts", kForeign, "{}");
        EXPECT_EQ(r.status, 403) << method;
    }
    auto local = agent.call("GET", "/api/hub/api/hosts", {{"Origin", "http://localhost:28765"}});
    EXPECT_EQ(local.status, 401) << local.body;  // reached the hub, which wants a login
    EXPECT_EQ(seen("/api/hosts").size(), 1u);
}

TEST_F(OnlineAPI, ProxyWhenTheHubIsDownOrTooSlow) {
    hub.setHttpDelay("/api/slow", 12s);
    auto start = Clock::now();
    auto slow = agent.call("GET", "/api/hub/api/slow");
    auto took = Clock::now() - start;
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(header(slow, "Content-Type"), "application/json");
    Json j = parseJson(slow.body).value_or(Json());
    EXPECT_EQ(j.value("success", true), false);
    EXPECT_TRUE(std::string(j.value("error", "")).starts_with("Hub không phản hồi: ")) << slow.body;
    // The hub would answer with success after 12 s: the error above shows the
    // agent gave up first, so only the lower bound is a matter of time.
    EXPECT_GE(took, 9500ms);
    EXPECT_EQ(slow.body.find("\"error\""), 1u) << "error comes first: " << slow.body;

    hub.shutdown();
    auto down = agent.call("GET", "/api/hub/api/hosts?secret=q");
    EXPECT_EQ(down.status, 200);
    j = parseJson(down.body).value_or(Json());
    EXPECT_EQ(j.value("success", true), false);
    EXPECT_TRUE(std::string(j.value("error", "")).starts_with("Hub không phản hồi: ")) << down.body;
    EXPECT_TRUE(agent.logShows("[PROXY] ❌ GET /api/hosts err: ")) << agent.log();
    EXPECT_EQ(agent.log().find("secret=q"), std::string::npos) << agent.log();
}

// With a name server that never answers, the proxy answers at its 10 s
// limit with its error text; the lookup left behind holds nothing up.
TEST(OnlineAPISilentNames, TheProxyAnswersAtItsLimit) {
    SilentNameServer dns;
    ASSERT_TRUE(dns.ready());
    AgentProcess agent;
    agent.start({.env = {{"QUILLA_HUB_URL", "http://hub.silent.test:9090"}}});
    auto start = Clock::now();
    auto r = http::fetch(
        {.url = std::string(kAgentBase) + "/api/hub/api/hosts", .timeout = 10s + testTime(30s)});
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    Json reply = parseJson(r->body).value_or(Json());
    EXPECT_EQ(reply["success"], false) << r->body;
    EXPECT_EQ(reply["error"], "Hub không phản hồi: time limit of 10s exceeded") << r->body;
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 10s + testTime(5s));
    EXPECT_GT(dns.queries(), 0);
    // The agent answers at once meanwhile.
    start = Clock::now();
    EXPECT_EQ(agent.call("GET", "/api/status").status, 200);
    EXPECT_LT(Clock::now() - start, testTime(2s));
}

TEST_F(OnlineAPI, RegisterHostRunsOnceAtATimeAndRepeatsChangeNothing) {
    auto get = agent.callJson("GET", "/api/register-host");
    EXPECT_EQ(get, Json({{"success", false}, {"error", "POST only"}}));
    auto pre = agent.call("OPTIONS", "/api/register-host");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(agent.call("POST", "/api/register-host", kForeign, R"({"token":"t"})").status, 403);

    std::string token = hub.tokenFor("ketoan");
    agent.waitForScan();
    // While the hub holds the host's handshake, the registration stays pending.
    hub.setStalled(true);
    std::string body = Json{{"token", token}}.dump();
    auto first = agent.callJson("POST", "/api/register-host", kOwnPage, body);
    auto second = agent.callJson("POST", "/api/register-host", kOwnPage, body);
    EXPECT_EQ(first, Json({{"success", true}, {"message", "Đang đăng ký Host ngầm"}}));
    EXPECT_EQ(second, Json({{"success", true},
                            {"message", "Host đang kết nối; không khởi động lại lượt đang chờ"}}));
    Json state = modeState();
    EXPECT_EQ(state["hostConnecting"], true) << state.dump();
    EXPECT_EQ(state["hostOnline"], false);
    hub.setStalled(false);

    ASSERT_TRUE(hub.waitUntil([&] { return hub.registrations() == 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return modeState()["hostOnline"] == true; }, 30s))
        << modeState().dump();
    state = modeState();
    EXPECT_EQ(state["hostConnecting"], false);
    EXPECT_EQ(state["hostError"], "");
    EXPECT_EQ(hub.registerMessages()[0]["cert_serial"], "A1B2C3D");
    EXPECT_EQ(hub.registerMessages()[0]["name"], machineName());

    // The same token while connected: nothing changes.
    auto again = agent.callJson("POST", "/api/register-host", kOwnPage, body);
    EXPECT_EQ(again["message"], "Đang đăng ký Host ngầm");
    EXPECT_EQ(modeState()["hostConnecting"], false);  // connected: the state shows no run
    EXPECT_EQ(hub.hostConnects(), 1);
    EXPECT_EQ(hub.registrations(), 1);

    // Another token: the old host goes, a new one registers. The state does
    // not show the repeated run (the host stays connected), so until it has
    // ended another one is refused, and starts once it has.
    std::string other = hub.tokenFor("ketoan");
    Json reply;
    EXPECT_TRUE(eventually([&] {
        reply =
            agent.callJson("POST", "/api/register-host", kOwnPage, Json{{"token", other}}.dump());
        return reply["message"] != "Host đang kết nối; không khởi động lại lượt đang chờ";
    }));
    EXPECT_EQ(reply["message"], "Đang đăng ký Host ngầm");
    ASSERT_TRUE(hub.waitUntil([&] { return hub.registrations() == 2; }, 30s));
    ASSERT_TRUE(hub.waitUntil([&] { return hub.openHosts() == 1; }));
    EXPECT_EQ(hub.requestTargets().back(), "/ws/host?token=" + other);

    std::string log = agent.log();
    EXPECT_NE(log.find("[ONLINE] Đã gửi đăng ký USB Token; đang chờ Hub xác nhận"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find(other), std::string::npos) << log;
}

TEST_F(OnlineAPI, RegisterHostWithTheHubDownKeepsTheError) {
    hub.shutdown();
    agent.waitForScan();
    agent.callJson("POST", "/api/register-host", kOwnPage, R"({"token":"abc"})");
    ASSERT_TRUE(eventually([&] { return modeState()["hostConnecting"] == false; }, 30s));
    Json state = modeState();
    EXPECT_EQ(state["hostOnline"], false);
    EXPECT_EQ(state["hostError"], "không kết nối được Hub") << state.dump();
    EXPECT_TRUE(agent.logShows(
        "[ONLINE] ⚠️ Lỗi khởi động Host Mode: không kết nối được Hub"))
        << agent.log();
}

TEST_F(OnlineAPI, SignModeSwitchesAndReportsItsState) {
    Json state = modeState();
    EXPECT_EQ(state.dump(), Json({{"hostConnecting", false},
                                  {"hostError", ""},
                                  {"hostOnline", false},
                                  {"hubURL", hub.baseURL()},
                                  {"mode", "local"},
                                  {"remoteConnected", false}})
                                .dump());
    auto pre = agent.call("OPTIONS", "/api/sign-mode");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(agent.call("POST", "/api/sign-mode", kForeign, R"({"mode":"local"})").status, 403);
    EXPECT_EQ(agent.call("GET", "/api/sign-mode", kForeign).status, 200);

    std::string token = hub.tokenFor("ketoan");
    const std::string longID = "0123456789abcdef0123456789abcdef";
    Json online = postMode(Json{{"mode", "online"}, {"hostId", longID}, {"token", token}}.dump());
    EXPECT_EQ(online.dump(), R"({"mode":"online","success":true})");
    EXPECT_EQ(readFile(agent.home.file(".quillasign_mode")), "online");
    EXPECT_EQ(readFile(agent.home.file(".quillasign_remote")), longID);
    ASSERT_TRUE(hub.waitUntil([&] { return hub.openClients() == 1; }));
    EXPECT_EQ(hub.requestTargets().back(), "/ws/client?token=" + token);
    state = modeState();
    EXPECT_EQ(state["mode"], "online");
    EXPECT_EQ(state["remoteConnected"], true);
    EXPECT_TRUE(eventually([&] { return agent.status()["signMode"] == "online"; }));

    // Anything but exactly "online" with a host id and a token is local.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty host id", Json{{"mode", "online"}, {"hostId", ""}, {"token", token}}.dump()},
        {"capitals", Json{{"mode", "ONLINE"}, {"hostId", longID}, {"token", token}}.dump()},
        {"no token", Json{{"mode", "online"}, {"hostId", longID}}.dump()},
        {"not JSON", "mode=online"},
        {"a number as host id", Json{{"mode", "online"}, {"hostId", 5}, {"token", token}}.dump()},
    };
    for (const auto& c : cases) {
        postMode(Json{{"mode", "online"}, {"hostId", longID}, {"token", token}}.dump());
        Json r = postMode(c.body);
        EXPECT_EQ(r.dump(), R"({"mode":"local","success":true})") << c.name;
        EXPECT_EQ(modeState()["remoteConnected"], false) << c.name;
        EXPECT_EQ(readFile(agent.home.file(".quillasign_mode")), "local") << c.name;
    }
    // Every client that was replaced or dropped is closed.
    EXPECT_TRUE(hub.waitUntil([&] { return hub.openClients() == 0; }));
    EXPECT_TRUE(eventually([&] { return agent.status()["signMode"] == "local"; }));

    // Host ids: a short one is logged whole, a long one cut to 8 characters.
    postMode(Json{{"mode", "online"}, {"hostId", "abc"}, {"token", token}}.dump());
    // The log line may land in the file just after the reply.
    const std::string shortLine = "[MODE] 🌐 Chuyển sang chế độ KÝ ONLINE → Host: abc\n";
    EXPECT_TRUE(agent.logShows(shortLine));
    std::string log = agent.log();
    EXPECT_NE(log.find("[MODE] 🌐 Chuyển sang chế độ KÝ ONLINE → Host: 01234567\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[MODE] 🔌 Chuyển sang chế độ KÝ LOCAL (USB Token)"), std::string::npos);
    EXPECT_EQ(log.find(longID), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(OnlineAPI, AHostIdCannotStartALogLine) {
    std::string token = hub.tokenFor("ketoan");
    for (const std::string hostID : {"a\nFORGED", "\r\nFORGED", "ab\xc2\x85\xe2\x80\xa8"}) {
        Json r = postMode(Json{{"mode", "online"}, {"hostId", hostID}, {"token", token}}.dump());
        EXPECT_EQ(r["mode"], "online") << r.dump();
    }
    // The client's own line, then the mode switch's, for each.
    ASSERT_TRUE(agent.logShows("Host: ab\\xc2\\x85\\xe2\\x80\\xa8\n")) << agent.log();
    std::string log = agent.log();
    EXPECT_NE(log.find("[MODE] 🌐 Chuyển sang chế độ KÝ ONLINE → Host: a\\nFORGED\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Host: \\r\\nFORGED\n"), std::string::npos) << log;
    EXPECT_NE(log.find("target host: a\\nFORGED"), std::string::npos) << log;
    // Every line starts with the logger's date and time.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("FORGED")) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quilla::test
