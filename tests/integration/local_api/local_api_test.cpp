// The real agent in namespaces of its own (tests/support/pcscd-sandbox),
// with its own HOME and a SoftHSM token, spoken to as the application shell
// speaks to it: "X-Quilla-Local: 1" and no Origin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/child_process.hpp"
#include "support/fd.hpp"
#include "support/helpers.hpp"
#include "support/http/server.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/pcscd.hpp"
#include "support/raw_http.hpp"
#include "support/softhsm.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

// The port is fixed, and the raw socket tests below repeat it as the number 28765, so a change has
// to reach those places as well.
constexpr const char* kBase = "http://127.0.0.1:28765";
// These headers carry no Origin. Several tests send them with extra headers added to show which
// additions turn a request away.
const http::Headers kShell = {{"X-Quilla-Local", "1"}};
// The PIN change route needs the JSON content type as well: with X-Quilla-Local alone it answers
// 403.
const http::Headers kShellJson = {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}};

// Waits until `ready` holds, asking again every 50 ms, at most `limit`
// (stretched by testTime()).
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = 20s) {
    auto end = testDeadline(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    // One last question after the deadline, so a condition that came true during the final sleep
    // still counts, and a limit of zero still asks once.
    return ready();
}

// Any HTTP status comes back as a normal reply. Only a failed exchange is reported, as a non-fatal
// test failure with an empty reply, so the test runs on. For that reason it does not suit polling
// an agent that may not be up yet: every early attempt would stay recorded as a failure.
http::ClientReply call(const std::string& method, const std::string& path,
                       const http::Headers& headers = {}, const std::string& body = "") {
    auto r = http::fetch({.method = method,
                          .url = std::string(kBase) + path,
                          .headers = headers,
                          .body = body,
                          .timeout = testTime(40s)});
    if (!r) {
        ADD_FAILURE() << method << " " << path << ": " << r.error().text();
        return {};
    }
    return *r;
}

// Does not look at the status code. A body that is not JSON records a failure and yields a null
// Json, which the caller's own comparisons then see.
Json callJson(const std::string& method, const std::string& path, const http::Headers& headers = {},
              const std::string& body = "") {
    auto r = call(method, path, headers, body);
    auto j = parseJson(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
}

// Gives each test a fresh home, token and agent process. The agent is not started by the fixture,
// so a test can first add tokens, occupy the port or start helper servers.
class Agent : public ::testing::Test {
  protected:
    // Declared first because logPath is built from it. Members are destroyed in reverse order, so
    // the directory object outlives the token and the agent object.
    TempDir home;
    SoftHsmToken token{"Quilla Test"};
    // Empty until startProgram() succeeds, and again after a test resets it; TearDown() relies on
    // this to know whether there is a process to stop.
    std::optional<ChildProcess> agent;
    std::string logPath = home.file("agent.log");

    // The identity is on the token before any test can start the agent, so already the first scan
    // finds a certificate to report.
    void SetUp() override {
        TestIdentity id = makeIdentity(home.path(), "signer");
        token.importIdentity(id, "01");
    }
    // Also runs after a fatal failure in the test body. Waiting after the kill matters because the
    // next test's agent needs the same port.
    void TearDown() override {
        if (agent) {
            agent->kill();
            agent->wait();
        }
    }

    // HOME keeps the agent's files inside the temporary directory. The update address leads to a
    // local port where only the update test puts a server.
    std::map<std::string, std::string> env() {
        return {{"HOME", home.path()},
                {"SOFTHSM2_CONF", token.confPath()},
                {"QUILLA_DLL_PATH", kSoftHsmModule},
                {"QUILLA_UPDATE_URL", "http://127.0.0.1:28799"}};
    }

    void start(std::vector<std::string> args = {}, bool waitForPort = true,
               std::map<std::string, std::string> extraEnv = {}) {
        startProgram(binPath("oru-desktop"), std::move(args), waitForPort, std::move(extraEnv));
    }
    // Starts `program` (the agent, or a shell that execs it) with the agent's environment.
    void startProgram(std::string program, std::vector<std::string> args, bool waitForPort = true,
                      std::map<std::string, std::string> extraEnv = {}) {
        ChildOptions o;
        o.program = std::move(program);
        o.args = std::move(args);
        auto e = env();
        // insert() keeps keys that are already there, so extraEnv can add variables but cannot
        // replace HOME or the others set by env().
        e.insert(extraEnv.begin(), extraEnv.end());
        o.env = environmentWith(e);
        o.err = Stream::Pipe;
        auto c = ChildProcess::start(o);
        ASSERT_TRUE(c) << c.error().text();
        agent.emplace(std::move(*c));
        // The log goes to a file through a thread of its own.
        int fd = agent->stderrPipe().release();
        // The pipe has to be drained all the time, or the agent would block on its log output once
        // the pipe is full. The thread is detached and may outlive the fixture, so it holds copies
        // of the descriptor and the path, not references. It ends when the last writer closes the
        // pipe.
        std::thread([fd, path = logPath] {
            std::ofstream out(path);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                out.write(buf, n);
                // Flushed after every chunk, since tests read the file through log() while the
                // agent is still running.
                out.flush();
            }
            ::close(fd);
        }).detach();
        // Passing false is for a test in which the agent is not expected to get the port and
        // answer.
        if (waitForPort) {
            // Uses http::fetch directly rather than call(), because refused connections are normal
            // here and must not count as failures. Any HTTP reply, whatever its status, shows that
            // the port is being served.
            ASSERT_TRUE(eventually([] {
                return http::fetch(
                           {.url = std::string(kBase) + "/api/status", .timeout = testTime(1s)})
                    .has_value();
            })) << log();
        }
    }
    // Returns what the reader thread has written so far; with a running agent, the newest lines
    // may not be there yet.
    std::string log() { return readFile(logPath); }

    Json status() { return callJson("GET", "/api/status"); }
    // A missing "scanning" counts as still scanning and a missing "connected" as not connected, so
    // an incomplete status never ends the wait. It needs a token to be present. When time runs out
    // it records a failure and still returns the last status.
    Json waitForScan() {
        Json s;
        EXPECT_TRUE(eventually([&] {
            s = status();
            return s.value("scanning", true) == false && s.value("connected", false);
        })) << s.dump();
        return s;
    }
    // The USB token listing once the snapshot is current and shows `count` tokens
    // (a reader change during the first scan makes the poller scan again).
    Json waitForTokens(size_t count) {
        Json l;
        EXPECT_TRUE(eventually([&] {
            l = callJson("GET", "/api/usb-tokens", kShell);
            return l["tokens"].size() == count;
        })) << l.dump();
        // On a timeout this is the last listing seen, with a non-fatal failure, so callers that
        // index into "tokens" assert the size first.
        return l;
    }
    // Asks the token itself through the command line tool, not the agent, so the tests can check
    // what a PIN change really did on the token.
    bool pinLogsIn(const std::string& pin, const std::string& label = "Quilla Test") {
        auto r = token.tool({"--token-label", label, "--login", "--pin", pin, "--list-objects"});
        return r.exitCode == 0;
    }
};

// The subject and serial expected here belong to the identity that SetUp() imported, so they
// change together with makeIdentity().
TEST_F(Agent, StartsScansAndShowsTheToken) {
    start();
    Json s = waitForScan();
    EXPECT_EQ(s["tokenLabel"], "Quilla Test");
    EXPECT_EQ(s["certSubject"], "Nguyễn Văn A");
    EXPECT_EQ(s["certSerial"], "A1B2C3D");
    EXPECT_EQ(s["slotCount"], 1);
    EXPECT_EQ(s["dllLoaded"], true);
    EXPECT_EQ(s["signMode"], "local");
    EXPECT_TRUE(s["readers"].is_array());
    EXPECT_FALSE(s.contains("error"));
    auto r = call("GET", "/api/status");
    EXPECT_EQ(http::findHeader(r.headers, "Content-Type").value_or(""), "application/json");
    // Status is readable by pages of every origin, unlike the token routes, which the later tests
    // show being refused.
    EXPECT_EQ(http::findHeader(r.headers, "Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_NE(log().find("(thử lần 1)"), std::string::npos);
    EXPECT_NE(log().find("[MODE] Restored signing mode: local"), std::string::npos);
}

TEST_F(Agent, ARescanFindsASecondToken) {
    start();
    waitForScan();
    // Added after the first scan has finished, so the second token can only show up through a
    // later scan.
    token.addToken("Second Token");
    EXPECT_EQ(call("POST", "/api/rescan-usb", kShell).body, "{\"success\":true}");
    Json s;
    // The poller picks the nudge up at once (250 ms pause, then one scan).
    EXPECT_TRUE(eventually([&] { return (s = status())["slotCount"] == 2; }, 10s)) << s.dump();
    // The status and the token listing are separate routes, so the listing is waited for on its
    // own even though slotCount is already 2.
    Json l = waitForTokens(2);
    ASSERT_EQ(l["tokens"].size(), 2u);
    EXPECT_NE(l.dump().find("Second Token"), std::string::npos);
}

TEST_F(Agent, PINChangeThroughTheRoute) {
    start();
    waitForScan();
    Json l = waitForTokens(1);
    // Fatal, because the next line indexes the first token and waitForTokens() may return a
    // shorter list after a timeout.
    ASSERT_EQ(l["tokens"].size(), 1u);
    std::string ticket = l["tokens"][0]["ticket"];
    Json body = {{"ticket", ticket}, {"oldPIN", "123456"}, {"newPIN", "24680135"}};
    Json r = callJson("POST", "/api/change-pin", kShellJson, body.dump());
    // Compares the whole object, so an additional field in the reply would fail the test too.
    EXPECT_EQ(r,
              (Json{{"success", true}, {"message", "Driver xác nhận đã đổi PIN cho USB đã chọn"}}));
    // Checked in both directions on the token: the new PIN opens it and the old one no longer
    // does.
    EXPECT_TRUE(pinLogsIn("24680135"));
    EXPECT_FALSE(pinLogsIn("123456"));
    // The ticket served once.
    r = callJson("POST", "/api/change-pin", kShellJson, body.dump());
    EXPECT_EQ(r["error"], "Lựa chọn USB đã hết hạn; làm mới và chọn lại thiết bị");
    // No PIN reached the log.
    EXPECT_EQ(log().find("24680135"), std::string::npos);
    // The driver timing log lies under the agent's HOME and is a second place where a PIN could
    // have been written.
    EXPECT_EQ(readFile(home.file(".quillasign/driver-timing.log")).find("24680135"),
              std::string::npos);
}

// Sends requests that must each be refused, and ends by logging in with the original PIN to show
// that none of them had an effect.
TEST_F(Agent, BadInputChangesNothingOnTheToken) {
    start();
    waitForScan();
    waitForTokens(1);
    // Fetches a new ticket for every attempt. Since a ticket serves once, a reused one could bring
    // the expired-ticket error in place of the PIN error expected below.
    auto ticket = [&] {
        return callJson("GET", "/api/usb-tokens", kShell)["tokens"][0]["ticket"].get<std::string>();
    };
    auto change = [&](const std::string& oldPIN, const std::string& newPIN) {
        Json b = {{"ticket", ticket()}, {"oldPIN", oldPIN}, {"newPIN", newPIN}};
        return callJson("POST", "/api/change-pin", kShellJson, b.dump());
    };
    const std::string rules = "PIN trống, trùng nhau hoặc không hợp lệ";
    EXPECT_EQ(change("", "1234")["error"], rules);
    EXPECT_EQ(change("123456", "")["error"], rules);
    EXPECT_EQ(change("123456", "123456")["error"], rules);
    // This new PIN is neither empty nor equal to the old one, which leaves its length of 1025
    // characters as the reason for the refusal.
    EXPECT_EQ(change("123456", std::string(1025, '7'))["error"], rules);

    struct Case {
        std::string method, path;
        http::Headers headers;
        std::string body;
        int status;
        std::string text;
    };
    // A complete body with a fresh ticket and the right old PIN. If one of the guards below let it
    // through, the PIN would become 999999 and the login at the end of the test would fail.
    std::string good =
        Json{{"ticket", ticket()}, {"oldPIN", "123456"}, {"newPIN", "999999"}}.dump();
    // Bodies sit just past a limit where it matters: (40u << 20) + 1 is 41943041 bytes, one over
    // 40 MiB, and 65537 is one over 64 KiB. The Host case has the right shell headers, so only the
    // foreign host name can cause its 403. The "true" case shows that X-Quilla-Local has to carry
    // "1", not just be present.
    std::vector<Case> cases = {
        {"GET", "/api/change-pin", kShellJson, "", 403, "Native app only\n"},
        {"POST", "/api/change-pin", {}, good, 403, "Native app only\n"},
        {"POST", "/api/change-pin", {{"X-Quilla-Local", "1"}}, good, 403, "Native app only\n"},
        {"POST",
         "/api/change-pin",
         {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}, {"Origin", "http://e.x"}},
         good,
         403,
         "Native app only\n"},
        {"POST",
         "/api/change-pin",
         {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}, {"Host", "evil:28765"}},
         good,
         403,
         "Host not allowed\n"},
        {"POST", "/api/change-pin", kShellJson, "{\"ticket\":", 400, "Invalid request\n"},
        {"POST", "/api/change-pin", kShellJson, "{\"oldPIN\":\"\xff\xfe\"}", 400,
         "Invalid request\n"},
        {"POST", "/api/change-pin", kShellJson, std::string(9000, ' '), 400, "Invalid request\n"},
        {"POST", "/api/select-usb", kShell, std::string(2000, ' '), 400, "Invalid request\n"},
        {"POST", "/api/select-usb", kShell, "[", 400, "Invalid request\n"},
        {"GET", "/api/usb-tokens", {{"X-Quilla-Local", "true"}}, "", 403, "Native app only\n"},
        {"GET", "/api/rescan-usb", kShell, "", 403, "Native app only\n"},
        {"POST",
         "/api/rescan-usb",
         {{"X-Quilla-Local", "1"}, {"Origin", "http://127.0.0.1:28765"}},
         "",
         403,
         "Native app only\n"},
        {"GET",
         "/api/open-browser?url=https://a.example",
         {{"Origin", "https://evil.example"}},
         "",
         403,
         "Origin not allowed\n"},
        {"POST",
         "/api/sign-file",
         {},
         std::string((40u << 20) + 1, 'A'),
         413,
         "Tệp quá lớn: tối đa 20 MB\n"},
        {"POST", "/api/status", {}, std::string(65537, 'A'), 413, "Request body too large\n"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.headers, c.body);
        // Only the first 30 characters of the body are printed, because one of the bodies is over
        // 40 MB long.
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 30);
        EXPECT_EQ(r.body, c.text) << c.method << " " << c.path;
    }
    // A ticket made up here, never handed out by the agent. The PINs are acceptable, so the ticket
    // alone explains the error.
    Json stale = {{"ticket", std::string(64, 'b')}, {"oldPIN", "123456"}, {"newPIN", "999999"}};
    EXPECT_EQ(callJson("POST", "/api/change-pin", kShellJson, stale.dump())["error"],
              "Lựa chọn USB đã hết hạn; làm mới và chọn lại thiết bị");
    // The original PIN still logs in, so nothing sent above has changed it.
    EXPECT_TRUE(pinLogsIn("123456"));
}

TEST_F(Agent, SelectingAToken) {
    // Added before the start, so both tokens are there for the very first scan.
    token.addToken("Second Token");
    start();
    waitForScan();
    Json l = waitForTokens(2);
    ASSERT_EQ(l["tokens"].size(), 2u);
    // SoftHSM's slot order is its own: pick the second token by its label.
    size_t at = l["tokens"][0]["label"] == "Second Token" ? 0 : 1;
    std::string second = l["tokens"][at]["id"];
    EXPECT_EQ(callJson("POST", "/api/select-usb", kShell, Json{{"id", second}}.dump()),
              (Json{{"success", true}}));
    // Asked once without polling: the selection has to be visible in the status as soon as the
    // select request has been answered.
    Json s = status();
    EXPECT_EQ(s["tokenLabel"], "Second Token");
    // The second token was given no identity, so the subject must be empty and not left over from
    // the first token.
    EXPECT_EQ(s["certSubject"], "");
    EXPECT_EQ(callJson("GET", "/api/usb-tokens", kShell)["selected"], second);
    // An id that matches no connected token is answered with an error.
    EXPECT_EQ(callJson("POST", "/api/select-usb", kShell, R"({"id":"gone"})")["error"],
              "USB không còn kết nối; hãy làm mới danh sách");
}

TEST_F(Agent, UpdateCheckWebFilesAndBrowser) {
    http::Router site;
    // The handler below reads this variable by reference, so assigning to it changes what the
    // update server answers next. The space and line break around the number must not reach the
    // agent's reply.
    std::string version = " 2.6.1\n";
    site.handle("/qusign/update",
                [&](const http::Request&, http::Response& r) { r.body = version; });
    http::Server fake({}, site);
    ASSERT_TRUE(fake.listen("127.0.0.1", 28799));
    // serve() blocks until stop(), so it needs a thread of its own while the test sends requests.
    auto serving = std::async(std::launch::async, [&] { return fake.serve(); });
    start();
    // Compared as exact text, which also fixes the order of the keys and the final line break. The
    // current version 2.5.0 is written out here, so raising the agent's version means changing
    // this text.
    EXPECT_EQ(call("GET", "/api/check-update").body,
              "{\"currentVersion\":\"2.5.0\",\"downloadURL\":\"http://127.0.0.1:28799/qusign/"
              "down\",\"hasUpdate\":true,\"latestVersion\":\"2.6.1\"}\n");
    version = "<!DOCTYPE html>";
    // A web page in place of a version number counts as no update, and the reply then leaves out
    // latestVersion and downloadURL.
    EXPECT_EQ(call("GET", "/api/check-update").body,
              "{\"currentVersion\":\"2.5.0\",\"hasUpdate\":false}\n");
    fake.stop();
    // Has to follow stop(), or this would wait for a server that is still running.
    serving.get();

    auto page = call("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(http::findHeader(page.headers, "Content-Type").value_or(""),
              "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("QUILLA SIGN"), std::string::npos);
    EXPECT_EQ(call("GET", "/settings").body, page.body);
    EXPECT_EQ(call("GET", "/index.html").body, page.body);
    // A missing path with a file extension is a 404, whereas a path without a dot, such as
    // /settings, gets the page.
    EXPECT_EQ(call("GET", "/missing.png").status, 404);
    // The path is cleaned in two ways: the double slash collapses and "status/.." cancels out,
    // which leaves /api/status as the redirect target.
    auto messy = call("GET", "/api//status/../status");
    EXPECT_EQ(messy.status, 301);
    EXPECT_EQ(http::findHeader(messy.headers, "Location").value_or(""), "/api/status");

    // The reply is the same for a file: address and, below, for no address at all, so a caller
    // cannot tell from it whether a browser was opened.
    auto opened = call("GET", "/api/open-browser?url=file:///etc/hosts");
    EXPECT_EQ(opened.body, "{\"ok\": true}");
    EXPECT_EQ(call("GET", "/api/open-browser").body, "{\"ok\": true}");
}

TEST_F(Agent, ExitsWithAnErrorWhenThePortIsTaken) {
    // The test takes the port before the agent starts and holds it until the end, so every attempt
    // of the agent to listen there fails.
    UniqueFd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(28765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy.get(), 1), 0);
    // No waiting for the port: the socket listening on it belongs to this test and never accepts a
    // connection.
    start({}, false);
    ExitStatus st = agent->wait(testDeadline(30s));
    EXPECT_EQ(st.code, 1) << st.text();
    // The process has already ended; with the optional empty, TearDown() does not try to kill it
    // again.
    agent.reset();
    std::string text = log();
    size_t attempts = 0, warnings = 0;
    // Stepping p on by one after each hit keeps find() from returning the same place again. Both
    // loops must count five: one attempt line and one warning per try.
    for (size_t p = 0; (p = text.find("(thử lần ", p)) != std::string::npos; ++p) {
        ++attempts;
    }
    for (size_t p = 0; (p = text.find("Lỗi khởi động port 28765", p)) != std::string::npos; ++p) {
        ++warnings;
    }
    EXPECT_EQ(attempts, 5u) << text;
    EXPECT_EQ(warnings, 5u) << text;
}

TEST_F(Agent, OnlyTheExactWorkerArgumentMakesAWorker) {
    // The argument ends in a space, so it is not the exact worker argument. The agent then has to
    // run as usual, which start() already checks by waiting for the port.
    start({"--token-worker "});
    EXPECT_EQ(status()["signMode"], "local");
}

TEST_F(Agent, ReadersOfPcscdShowInTheStatus) {
    // Started before the agent, so the reader service is there when the agent first looks for
    // readers.
    auto pcscd = Pcscd::start();
    ASSERT_TRUE(pcscd);
    start();
    Json s;
    EXPECT_TRUE(eventually([&] {
        s = status();
        // If the status has no "readers" yet, this loops over nothing and the wait goes on.
        for (const auto& r : s["readers"]) {
            if (r["name"] == kVpcdReader0) {
                return true;
            }
        }
        return false;
    })) << s.dump();
    EXPECT_FALSE(s.contains("readerError"));
}

// Every path under /api/ that no route serves is a 404, never the page.
TEST_F(Agent, UnknownApiPathsAreNotFound) {
    start();
    // Several of these are near misses of real routes, with a letter or a path segment too many,
    // so a route matched by prefix would show up here.
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"POST", "/api/sign-modes"},  {"POST", "/api/signfile"},     {"GET", "/api/hubs"},
        {"GET", "/api/status/x"},     {"GET", "/api/no-such-thing"}, {"GET", "/api/"},
        {"PUT", "/api/usb-tokens/x"},
    };
    for (const auto& c : cases) {
        // The shell header is sent along, so a 403 for lacking it cannot take the place of the
        // expected 404.
        auto r = call(c.method, c.path, kShell, "{}");
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
        EXPECT_EQ(r.body, "404 page not found\n") << c.method << " " << c.path;
    }
    // The page still answers every dot-less path outside /api/.
    EXPECT_EQ(call("GET", "/settings").status, 200);
    // "/apis" begins like the API prefix but is not under "/api/", so it must get the page.
    EXPECT_NE(call("GET", "/apis").body.find("QUILLA SIGN"), std::string::npos);
}

// One raw request on a fresh connection to the API: the reply up to the
// close, and whether the agent closed within `limit` (both limits stretched
// by testTime()).
struct RawReply {
    std::string text;
    bool closed = false;
};
RawReply rawExchange(std::string_view request, std::chrono::milliseconds limit = 5s) {
    UniqueFd fd = connectLoopback(28765);
    EXPECT_TRUE(fd);
    sendAll(fd.get(), request);
    RawReply r;
    r.text = readUntil(fd.get(), "\r\n\r\n", limit);
    // The rest of the reply, then the close.
    r.text += readUntil(fd.get(), {}, 500ms);
    r.closed = closedWithin(fd.get(), limit);
    return r;
}

TEST_F(Agent, RequestFramingAndBodyLimits) {
    start();
    // Ends after the Host line and leaves the head open, so each case adds its own framing headers
    // and the blank line. The route needs no shell header, so a refusal comes from the framing or
    // the size.
    const std::string head = "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        // After a refused request the agent cannot know where the next one would begin, so the
        // connection has to end. Only a request read to its proper end may keep it.
        bool closes;
    };
    // The chunk size 11170 is hexadecimal: 65536 + 4096 + 256 + 112 = 70000, the number of bytes
    // that follow and more than the 64 KiB limit. In the last case the quoted space belongs to a
    // chunk extension, and the body is just the three bytes "abc".
    std::vector<Case> cases = {
        // Refused from the announced length, before any of the body is sent.
        {"announced too large", head + "Content-Length: 70000\r\n\r\n", 413, true},
        {"chunked too large",
         head + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + std::string(70000, 'a') +
             "\r\n0\r\n\r\n",
         413, true},
        {"unterminated chunk extension",
         head + "Transfer-Encoding: chunked\r\n\r\n5;ext=\"abc\r\nhello\r\n0\r\n\r\n", 400, true},
        {"bare LF chunk lines", head + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400,
         true},
        {"gzip coding", head + "Transfer-Encoding: gzip\r\n\r\nabc", 400, true},
        {"chunked not final", head + "Transfer-Encoding: chunked, gzip\r\n\r\nabc", 400, true},
        {"coding before chunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, true},
        {"two Host headers",
         "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\nHost: localhost:28765\r\n\r\n", 400,
         true},
        {"two Origin headers",
         "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\nOrigin: "
         "http://127.0.0.1:28765\r\nOrigin: https://evil.example\r\n\r\n",
         400, true},
        // A good chunked body within the limit is served, and the connection stays.
        {"chunked within the limit",
         head + "Transfer-Encoding: chunked\r\n\r\n3;x=\"y z\"\r\nabc\r\n0\r\n\r\n", 200, false},
    };
    // Side by side: the agent's waits for more of a refused request overlap.
    std::vector<std::future<RawReply>> replies;
    for (const auto& c : cases) {
        // The tasks hold references into cases, which is declared before replies and not changed
        // any more, so the elements outlive them. Where the connection should stay open, the wait
        // for a close runs its full length, hence 1 s there instead of 5 s.
        replies.push_back(std::async(std::launch::async,
                                     [&c] { return rawExchange(c.request, c.closes ? 5s : 1s); }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        RawReply r = replies[i].get();
        EXPECT_EQ(statusOf(r.text), c.status) << c.name << ": " << r.text.substr(0, 300);
        EXPECT_EQ(r.closed, c.closes) << c.name;
    }
    // The 301 page and its Location escape what they quote.
    RawReply r = rawExchange(
        "GET /api//%22%3E%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.1\r\nHost: "
        "127.0.0.1:28765\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(r.text), 301) << r.text;
    EXPECT_EQ(r.text.find("<script>"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("\"><"), std::string::npos) << r.text;
    // %0d%0a decodes to CR LF. Written decoded into Location, it would end that header line and
    // start a Set-Cookie header of the sender's choosing.
    r = rawExchange(
        "GET //%0d%0aSet-Cookie:%20a=b HTTP/1.1\r\nHost: 127.0.0.1:28765\r\nConnection: "
        "close\r\n\r\n");
    EXPECT_EQ(statusOf(r.text), 301) << r.text;
    EXPECT_EQ(r.text.find("\r\nSet-Cookie"), std::string::npos) << r.text;
    // The agent still serves.
    EXPECT_EQ(call("GET", "/api/status").status, 200);
}

// A client that never finishes its request head, and one that stays idle
// after a reply, are both let go, while others are served meanwhile.
TEST_F(Agent, SilentAndIdleConnectionsAreClosed) {
    start();
    // Sends nothing at all, so the agent never sees even the first byte of a request.
    UniqueFd silent = connectLoopback(28765);
    UniqueFd partial = connectLoopback(28765);
    // The blank line that ends a request head is left out, so this request never becomes complete.
    sendAll(partial.get(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\n");
    UniqueFd idle = connectLoopback(28765);
    sendAll(idle.get(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:28765\r\n\r\n");
    // The reply is read first, so that this connection is truly idle between requests when the
    // wait for its close begins.
    EXPECT_EQ(statusOf(readUntil(idle.get(), "\r\n\r\n")), 200);
    // The three waits run side by side, so the test lasts as long as the slowest one rather than
    // up to 140 s in a row.
    auto silentDone =
        std::async(std::launch::async, [&] { return closedWithin(silent.get(), 40s); });
    auto partialDone =
        std::async(std::launch::async, [&] { return closedWithin(partial.get(), 40s); });
    auto idleDone = std::async(std::launch::async, [&] { return closedWithin(idle.get(), 60s); });
    // Asked while the three connections are being waited on: they must not keep the agent from
    // serving others.
    EXPECT_EQ(call("GET", "/api/status").status, 200);
    EXPECT_TRUE(silentDone.get());
    EXPECT_TRUE(partialDone.get());
    EXPECT_TRUE(idleDone.get());
}

// Requests that browsers send for other sites' pages (Fetch Metadata) cannot
// use the routes that change something; the agent's own page and typed
// addresses can.
TEST_F(Agent, OtherSitesCannotDriveTheRoutesThatChangeSomething) {
    std::string opened = home.file("opened.txt");
    std::string recorder = home.file("browser.sh");
    // Stands in for a browser: the script appends the address it is given as one line to
    // opened.txt, so the test can see exactly which addresses were opened.
    writeFile(recorder, "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    // Without the execute permission the script could not be run as $BROWSER.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    // xdg-open hands the address to $BROWSER outside a desktop session.
    start({}, true,
          {{"BROWSER", recorder},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           {"XDG_CURRENT_DESKTOP", ""},
           {"DESKTOP_SESSION", ""}});
    waitForScan();

    struct Case {
        std::string method, path;
        http::Headers headers;
        int status;
    };
    // "same-site" is refused like "cross-site", since a page on another port of the same host is
    // still another site's page to the agent. "none" is what browsers send for an address the user
    // typed, and "same-origin" comes from the agent's own page.
    std::vector<Case> cases = {
        {"GET",
         "/api/open-browser?url=https://a.example/",
         {{"Sec-Fetch-Site", "cross-site"}},
         403},
        {"GET", "/api/open-browser?url=https://a.example/", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"POST",
         "/api/open-browser?url=https://a.example/",
         {{"Sec-Fetch-Site", "cross-site"}},
         403},
        {"POST",
         "/api/rescan-usb",
         {{"X-Quilla-Local", "1"}, {"Sec-Fetch-Site", "cross-site"}},
         403},
        {"GET", "/api/usb-tokens", {{"X-Quilla-Local", "1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
        // Reading the status stays open to every page.
        {"GET", "/api/status", {{"Sec-Fetch-Site", "cross-site"}}, 200},
        {"POST", "/api/rescan-usb", {{"X-Quilla-Local", "1"}, {"Sec-Fetch-Site", "none"}}, 200},
        {"GET",
         "/api/open-browser?url=https://own-page.example/",
         {{"Sec-Fetch-Site", "same-origin"}},
         200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.path, c.headers).status, c.status) << c.method << " " << c.path;
    }
    // The browser is started apart from the reply, so the record is polled. This also shows that
    // the recorder works, without which the checks for absent addresses below would mean nothing.
    ASSERT_TRUE(eventually([&] { return readFile(opened).find("own-page") != std::string::npos; }))
        << log();

    // A page of another origin points images at the browser opener.
    http::Router site;
    site.handle("/page", [](const http::Request&, http::Response& r) {
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body =
            "<html><body><p id=state>loading</p>"
            "<img id=a src='http://127.0.0.1:28765/api/open-browser?url=https://same-site.example/'"
            " onerror='done()' onload='done()'>"
            "<img id=b "
            "src='http://localhost:28765/api/open-browser?url=https://cross-site.example/'"
            " onerror='done()' onload='done()'>"
            "<script>let n=0;function done(){if(++n==2)"
            "document.getElementById('state').textContent='finished';}</script>"
            "</body></html>";
    });
    http::Server page({}, site);
    ASSERT_TRUE(page.listen("127.0.0.1", 28766));
    auto serving = std::async(std::launch::async, [&] { return page.serve(); });
    auto chromium = [&](const std::string& url) {
        // A new profile for each run, removed when the lambda returns, so that no state passes
        // from one visit to the next.
        TempDir profile;
        return runCommand(
            {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.path(), "--virtual-time-budget=10000", "--dump-dom", url},
            "", {}, 90s);
    };
    auto dom = chromium("http://127.0.0.1:28766/page");
    EXPECT_NE(dom.out.find("finished"), std::string::npos) << dom.out << dom.err;
    // A typed address is the user's own navigation.
    chromium("http://127.0.0.1:28765/api/open-browser?url=https://typed.example/");
    page.stop();
    serving.get();
    EXPECT_TRUE(eventually([&] { return readFile(opened).find("typed") != std::string::npos; }))
        << readFile(opened);
    // Read after the typed address has been recorded, the last one the test asks for.
    std::string all = readFile(opened);
    EXPECT_EQ(all.find("same-site.example"), std::string::npos) << all;
    EXPECT_EQ(all.find("cross-site.example"), std::string::npos) << all;
    // A plain substring search is enough: the allowed addresses contain "e.example" and
    // "d.example", but not "a.example".
    EXPECT_EQ(all.find("a.example"), std::string::npos) << all;
}

// The agent's own page runs the PIN change: its origin with X-Quilla-Local
// passes the guard of the USB token routes; other origins, and requests
// without the header, do not. The rescan route keeps the shell-only rule.
TEST_F(Agent, TheAgentsOwnPageReachesTheUSBTokenRoutes) {
    start();
    waitForScan();
    waitForTokens(1);
    // The agent's page can be reached under both host names, and each one is an origin of its own
    // to the browser.
    for (const char* origin : {"http://127.0.0.1:28765", "http://localhost:28765"}) {
        auto r =
            call("GET", "/api/usb-tokens",
                 {{"X-Quilla-Local", "1"}, {"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}});
        EXPECT_EQ(r.status, 200) << origin << " " << r.body;
        auto l = parseJson(r.body);
        ASSERT_TRUE(l) << r.body;
        std::string ticket = (*l)["tokens"][0]["ticket"];
        // Old and new PIN are the same on purpose. Getting the PIN rule's error proves that the
        // request passed the guard, while the token stays unchanged for the second round of the
        // loop.
        Json body = {{"ticket", ticket}, {"oldPIN", "123456"}, {"newPIN", "123456"}};
        auto c = callJson(
            "POST", "/api/change-pin",
            {{"X-Quilla-Local", "1"}, {"Content-Type", "application/json"}, {"Origin", origin}},
            body.dump());
        EXPECT_EQ(c["error"], "PIN trống, trùng nhau hoặc không hợp lệ") << origin;
    }
    struct Case {
        std::string method, path;
        http::Headers headers;
    } refused[] = {
        {"GET", "/api/usb-tokens", {{"X-Quilla-Local", "1"}, {"Origin", "http://127.0.0.1:28766"}}},
        {"GET", "/api/usb-tokens", {{"X-Quilla-Local", "1"}, {"Origin", "null"}}},
        {"GET", "/api/usb-tokens", {{"Origin", "http://127.0.0.1:28765"}}},
        {"POST",
         "/api/select-usb",
         {{"X-Quilla-Local", "1"}, {"Origin", "https://portal.example"}}},
        {"POST",
         "/api/rescan-usb",
         {{"X-Quilla-Local", "1"}, {"Origin", "http://127.0.0.1:28765"}}},
    };
    for (const auto& c : refused) {
        auto r = call(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(r.body, "Native app only\n") << c.method << " " << c.path;
    }
}

// Started with a low open-files limit and a stray descriptor from its starter,
// the agent raises the limit, closes the stray descriptor, and stays
// reachable while a local program holds over a thousand idle connections.
TEST_F(Agent, StartUpRaisesTheFilesLimitAndDropsInheritedDescriptors) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The test opens 1100 connections itself, so it needs a hard limit well above that, and is
    // skipped where there is none.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096) {
        GTEST_SKIP() << "the hard open-files limit is too low for this test";
    }
    // Raises the test program's own soft limit, since it holds the client end of every connection.
    // It stays raised for the rest of this process.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::string marker = home.file("inherited-marker");
    writeFile(marker, "");
    // With sh -c the first extra argument becomes $0, the marker, and the second $1, the agent.
    // The shell lowers only the soft limit, opens the marker as descriptor 9 and then execs the
    // agent. As exec keeps the process id, agent->pid() is the agent's own.
    startProgram("/bin/sh", {"-c", "ulimit -Sn 1024 && exec 9>>\"$0\" && exec \"$1\"", marker,
                             binPath("oru-desktop")});
    std::string limits = readFile("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::string row;
    std::istringstream rows(limits);
    while (std::getline(rows, row) && !row.starts_with("Max open files")) {
    }
    // The row's name contains spaces, so it is cut off before the fields are split; the next two
    // words are then the soft and the hard limit.
    std::istringstream fields(row.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    // The shell set the soft limit to 1024, so the two are equal only if the agent raised it.
    EXPECT_EQ(soft, hard) << row;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/fd")) {
        std::error_code ec;
        // The error code form does not throw if a descriptor is closed while the directory is
        // being read; the target is then empty and differs from the marker.
        auto target = std::filesystem::read_symlink(e.path(), ec);
        EXPECT_NE(target.string(), marker) << e.path();
    }
    // Keeps the connections open until the end of the test; otherwise each would close at the end
    // of its loop round.
    std::vector<UniqueFd> held;
    // 1100 is more than the 1024 descriptors the agent was started with, so it could not hold them
    // all under the old soft limit.
    for (int i = 0; i < 1100; ++i) {
        UniqueFd fd = connectLoopback(28765);
        ASSERT_TRUE(fd) << i;
        held.push_back(std::move(fd));
    }
    // A new connection on top of the held ones must be answered within a shorter time than call()
    // would allow.
    auto r = http::fetch({.url = std::string(kBase) + "/api/status", .timeout = testTime(10s)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace quilla::test
