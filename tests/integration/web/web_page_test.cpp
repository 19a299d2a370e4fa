// The agent's web page in headless Chromium (Debian's /usr/bin/chromium driven
// by tests/browser/page-tests.mjs with playwright-core), against the real
// agent with a SoftHSM token and the fake hub, each case in network
// namespaces of its own. The browser script does what a user does and checks
// what the page shows; this side sets the scene and checks the outcome with
// tools of its own (pdfsig, pkcs11-tool, the fake hub's records).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "support/agent.hpp"
#include "support/fake_hub.hpp"
#include "support/pdf_samples.hpp"
#include "support/signature_checks.hpp"
#include "support/strings.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(QUILLA_SOURCE_DIR) + "/tests/browser/page-tests.mjs";
const std::string kModules = std::string(QUILLA_SOURCE_DIR) + "/tests/browser/node_modules";
// Two probes in one value: the image's error handler sets window.__pwned to 1 and the script
// element sets it to 2, so a set variable shows that the text was taken as markup. A script
// element inserted through innerHTML does not run, which is why the image is needed as well.
const std::string kMarkup =
    R"(<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>)";

// GoogleTest builds a new fixture for each test, so no hub, agent or folder is shared between
// cases. Members are destroyed in reverse order: the agent goes before the hub it was pointed at.
class WebPage : public ::testing::Test {
  protected:
    FakeHub hub;
    AgentProcess agent;
    TempDir work;
    // The hub does not know this user until a test calls hub.addUser(admin); cases that log in do
    // so before the agent starts.
    HubUser admin{.username = "ketoan",
                  .password = "mat-khau-9",
                  .fullName = "Trần Thị Kế Toán",
                  .company = "Công ty TNHH Thử Nghiệm",
                  .taxCode = "0101234567",
                  .role = "admin"};

    // A fatal failure in SetUp keeps the test body from running, so a machine without the driver
    // or the browser gets the setup hint instead of a failing node command.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kModules + "/playwright-core"))
            << "the browser driver is not installed: run scripts/setup (npm ci in tests/browser)";
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup";
    }

    // The hub's address is written after the caller's options are taken, so it replaces a
    // QUILLA_HUB_URL given there. What the agent should find at its start, such as a second token
    // or a delayed hub route, has to be prepared before this call.
    void start(AgentOptions options = {}) {
        options.env["QUILLA_HUB_URL"] = hub.baseURL();
        agent.start(options);
    }

    // Runs one case of the browser script (the browser with HOME `home`, the
    // test's own folder unless given); its RESULT object, or a failure.
    Json runPage(const std::string& name, Json context = Json::object(), std::string home = "") {
        // A folder given by the caller is kept: the screenshots case passes its own so that the
        // pictures outlast the test.
        if (!context.contains("outDir")) {
            context["outDir"] = work.path();
        }
        if (home.empty()) {
            home = work.path();
        }
        // The script stretches its own limits by the same factor as this program.
        auto r = runCommand({"node", kScript, name}, "",
                            {{"HOME", home},
                             {"QUILLA_PAGE_CONTEXT", context.dump()},
                             {"QUILLA_TEST_TIME_SCALE", std::to_string(timeScale())}},
                            240s);
        // The last marker counts, so the same word earlier in the script's output does no harm.
        // The seven characters skipped below are the marker with its space, and the parser gets
        // everything from there to the end of the output.
        size_t at = r.out.rfind("RESULT ");
        Json result;
        if (at != std::string::npos) {
            result = parseJson(r.out.substr(at + 7)).value_or(Json());
        }
        // ASSERT macros need a function that returns void, so these are EXPECT checks: a failed
        // page run is recorded, but the calling test goes on with whatever result it gets.
        EXPECT_EQ(r.exitCode, 0) << name << ": " << result.value("error", "") << "\n"
                                 << r.out << r.err << "\nagent log:\n"
                                 << agent.log();
        EXPECT_TRUE(result.value("ok", false)) << name;
        return result;
    }

    // Collects what the page should show from the agent's own status, so the agent must be
    // running. Label and model are joined as the page is expected to join them: "Quilla Test" with
    // a model "M" gives "Quilla Test (M)".
    Json tokenContext() {
        Json s = agent.waitForScan();
        std::string label = s.value("tokenLabel", "");
        std::string model = s.value("tokenModel", "");
        return Json{{"subject", s["certSubject"]},
                    {"serial", s["certSerial"]},
                    {"issuer", s["certIssuer"]},
                    {"expiry", s["certExpiry"]},
                    {"deviceName", label + " (" + model + ")"},
                    {"taxCode", "---"}};  // the status carries no tax code
    }
};

// The indented block that follows the line "<!-- name -->" in README.md, unindented.
std::string readmeBlock(const std::string& name) {
    // The marker has to fill the rest of its line, since its newline is part of the search, and
    // the block has to begin on the very next line.
    std::string readme = readFile(std::string(QUILLA_SOURCE_DIR) + "/README.md");
    std::string marker = "<!-- " + name + " -->\n";
    size_t at = readme.find(marker);
    EXPECT_NE(at, std::string::npos) << "README.md has no block " << name;
    if (at == std::string::npos) {
        // EXPECT does not leave the function, so the caller still gets a script to run; "false"
        // makes bash exit with 1 and the caller's own check fails too.
        return "false";
    }
    std::string block;
    size_t line = at + marker.size();
    while (line < readme.size()) {
        size_t end = readme.find('\n', line);
        std::string text =
            readme.substr(line, end == std::string::npos ? std::string::npos : end - line);
        // An empty line ends the block as well, because it lacks the four spaces. Only the first
        // four are cut, so deeper indentation stays: "    if x" and "      y" become "if x" and "
        // y".
        if (!text.starts_with("    ")) {
            break;
        }
        block += text.substr(4) + "\n";
        // For a last line without a newline, end is npos, and npos + 1 wraps round to 0: the loop
        // would start again at the top of the README. Taking the size ends it instead.
        line = end == std::string::npos ? readme.size() : end + 1;
    }
    // An empty script would succeed in bash, so a marker with nothing indented below it is made a
    // failure here.
    EXPECT_FALSE(block.empty()) << name;
    return block;
}

// Runs a README block with bash in `home`, failing on the first failing command.
CommandResult runReadmeBlock(const std::string& name, const std::string& home) {
    // Besides stopping at a failing command, the options make an unset variable and a failure
    // inside a pipe count as errors. HOME is the test's folder, so paths under ~ lead there and
    // not into the databases of whoever runs the tests.
    return runCommand({"bash", "-euo", "pipefail", "-c", readmeBlock(name)}, "", {{"HOME", home}});
}

// What `certutil -L` lists of an NSS database.
std::string nssList(const std::string& db) {
    // The "sql:" prefix selects the SQLite database format, the one kept in cert9.db.
    auto r = runCommand({"certutil", "-d", "sql:" + db, "-L"});
    // Callers also use the list to show that the root is gone. A failed listing has no root in it
    // either, so without this check it would pass for a removal.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The README's commands, as written, make a fresh NSS database trust the
// agent's root: headless Chromium then opens the VNPT-CA bridge's wss:// port
// without a certificate error (and could not before). Its Firefox commands do
// the same for every profile, and the removal commands take the root out.
TEST_F(WebPage, TheReadmeCommandsTrustTheLocalRoot) {
    start();
    // The agent writes its root below this folder, and the README's commands run with the same
    // folder as HOME, so both sides mean the same files.
    const std::string home = agent.home.path();
    // The plain port opens after the TLS ones.
    ASSERT_TRUE(
        eventually([&] { return agent.call("GET", "http://127.0.0.1:19201/").status == 200; }));
    ASSERT_TRUE(std::filesystem::exists(home + "/.quillasign/root_ca.crt"));

    // A browser without the root refuses the bridge's certificate.
    runPage("localRoot", {{"trusted", false}});

    // The commands must create the database themselves. The page run above had the test's work
    // folder as HOME, so it has not left one here.
    ASSERT_FALSE(std::filesystem::exists(home + "/.pki/nssdb"));
    auto trust = runReadmeBlock("trust-root:chromium", home);
    ASSERT_EQ(trust.exitCode, 0) << trust.out << trust.err;
    EXPECT_NE(nssList(home + "/.pki/nssdb").find("QuillaSign local root"), std::string::npos);
    // This time the browser gets the agent's home as HOME, because Chromium on Linux reads its
    // user certificates from .pki/nssdb below it.
    Json opened = runPage("localRoot", {{"trusted", true}}, home);
    // The whole reply is compared as text, so the order of its keys and its spacing count too.
    EXPECT_EQ(opened.value("reply", ""), R"({"code":1,"data":"1.0.4.6","error":""})");
    // Run again (a second import of the same root) the commands still succeed.
    EXPECT_EQ(runReadmeBlock("trust-root:chromium", home).exitCode, 0);

    auto untrust = runReadmeBlock("untrust-root:chromium", home);
    ASSERT_EQ(untrust.exitCode, 0) << untrust.err;
    EXPECT_EQ(nssList(home + "/.pki/nssdb").find("QuillaSign local root"), std::string::npos);

    // Firefox: every profile that has a database, none that has not.
    const std::string profiles = home + "/.mozilla/firefox";
    // Two profiles show that the commands loop over them instead of stopping at the first. The
    // empty password keeps certutil from waiting for one to be typed.
    for (const char* p : {"/a1b2.default-esr", "/c3d4.work"}) {
        std::filesystem::create_directories(profiles + p);
        auto made = runCommand({"certutil", "-d", "sql:" + profiles + p, "-N", "--empty-password"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    // A profile folder without a database; the commands must leave it so, which the check for
    // cert9.db below confirms.
    std::filesystem::create_directories(profiles + "/no-database");
    trust = runReadmeBlock("trust-root:firefox", home);
    ASSERT_EQ(trust.exitCode, 0) << trust.out << trust.err;
    for (const char* p : {"/a1b2.default-esr", "/c3d4.work"}) {
        std::string listed = nssList(profiles + p);
        size_t at = listed.find("QuillaSign local root");
        ASSERT_NE(at, std::string::npos) << p << listed;
        // "C,," marks an authority trusted to issue TLS server certificates and gives it no trust
        // for mail or code signing. The search starts at the root's name, so the trust of an entry
        // listed before it cannot match.
        EXPECT_NE(listed.find("C,,", at), std::string::npos) << listed;
    }
    EXPECT_FALSE(std::filesystem::exists(profiles + "/no-database/cert9.db"));
    untrust = runReadmeBlock("untrust-root:firefox", home);
    ASSERT_EQ(untrust.exitCode, 0) << untrust.err;
    for (const char* p : {"/a1b2.default-esr", "/c3d4.work"}) {
        EXPECT_EQ(nssList(profiles + p).find("QuillaSign local root"), std::string::npos) << p;
    }
}

TEST_F(WebPage, OverviewShowsTheTokensOwnValues) {
    start();
    // The page is these five files, served by the agent itself.
    std::set<std::string> files;
    std::string dist = std::string(QUILLA_SOURCE_DIR) + "/frontend/dist";
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
        if (e.is_regular_file()) {
            files.insert(std::filesystem::relative(e.path(), dist).string());
        }
    }
    // A set does not depend on the order in which the folder is read. A file added to or dropped
    // from frontend/dist fails here until this list is changed with it.
    EXPECT_EQ(files, (std::set<std::string>{"index.html", "src/style.css", "src/logo.svg",
                                            "src/main.js", "src/online.js"}));
    for (const auto& [file, type] :
         std::map<std::string, std::string>{{"/src/main.js", "text/javascript; charset=utf-8"},
                                            {"/src/online.js", "text/javascript; charset=utf-8"},
                                            {"/src/style.css", "text/css; charset=utf-8"},
                                            {"/src/logo.svg", "image/svg+xml"}}) {
        auto r = agent.call("GET", file);
        EXPECT_EQ(r.status, 200) << file;
        EXPECT_EQ(http::findHeader(r.headers, "Content-Type"), type) << file;
        // Byte for byte the file in the source tree, so an agent that carries an older copy of the
        // page fails.
        EXPECT_EQ(r.body, readFile(dist + file)) << file;
    }

    Json ctx = tokenContext();
    // The page is compared with values taken from the status; this fixed serial ties the status
    // itself to the token's certificate, so both cannot be wrong in the same way.
    EXPECT_EQ(ctx["serial"], "A1B2C3D");
    runPage("overview", ctx);
}

TEST_F(WebPage, AChosenFileIsSignedAndTheDownloadVerifies) {
    start();
    agent.waitForScan();
    std::string pdf = work.file("Hop dong.pdf");
    writeFile(pdf, makeSamplePdf());
    // The script gets a wrong PIN beside the right one, and the signed file it hands back is the
    // one the browser saved.
    Json r = runPage("signFile", {{"file", pdf}, {"pin", "123456"}, {"wrongPin", "000000"}});
    EXPECT_EQ(r.value("name", ""), "Hop dong_signed.pdf");
    // The checks below read the saved download and not an answer of the agent, so damage on the
    // way through the page would show as well.
    PdfCheck check = checkSignedPdf(readFile(r.value("saved", "")));
    EXPECT_EQ(check.validSignatures, 1) << check.report;
    EXPECT_TRUE(check.wholeDocument) << check.report;
    EXPECT_TRUE(check.qpdfClean) << check.report;
    EXPECT_EQ(agent.log().find("123456"), std::string::npos);
}

TEST_F(WebPage, ThePinPanelChangesThePin) {
    start();
    agent.waitForScan();
    Json r = runPage("pinChange", {{"pin", "123456"}, {"newPin", "246810"}});
    // A separate tool logs in to the token, so the change is proved on the token and not by what
    // the page or the agent says. The old PIN has to be refused too, or the new one would prove
    // little.
    auto withNew = agent.token.tool({"--login", "--pin", "246810", "--list-objects"});
    EXPECT_EQ(withNew.exitCode, 0) << withNew.out << withNew.err;
    auto withOld = agent.token.tool({"--login", "--pin", "123456", "--list-objects"});
    EXPECT_NE(withOld.exitCode, 0) << withOld.out;
    std::string log = agent.log();
    EXPECT_EQ(log.find("246810"), std::string::npos) << log;
}

TEST_F(WebPage, ThePinPanelAsksWhichTokenWhenSeveralArePlugged) {
    // The second token and its certificate are put in place before the agent starts, each under
    // its own label, which is how the page and the checks below tell them apart.
    agent.token.addToken("Quilla Hai");
    IdentityOptions options;
    options.subject = {{"CN", "Token Hai"}};
    options.serialHex = "0B0C";
    TestIdentity second = makeIdentity(agent.home.path(), "second", options);
    agent.token.importIdentity(second, "02", "Quilla Hai");
    start();
    // The page asks for a token only when several are plugged, so the script must not start before
    // the agent counts both.
    ASSERT_TRUE(eventually([&] { return agent.status().value("slotCount", 0) == 2; }))
        << agent.status().dump();
    // The check relies on both tokens starting with the same PIN: a change sent to the wrong one
    // would be accepted too, and just the two logins below reveal where it went.
    runPage("pinChange", {{"pin", "123456"}, {"newPin", "135790"}, {"chooseLabel", "Quilla Hai"}});
    auto chosen = agent.token.tool(
        {"--token-label", "Quilla Hai", "--login", "--pin", "135790", "--list-objects"});
    EXPECT_EQ(chosen.exitCode, 0) << chosen.out << chosen.err;
    auto other = agent.token.tool(
        {"--token-label", "Quilla Test", "--login", "--pin", "123456", "--list-objects"});
    EXPECT_EQ(other.exitCode, 0) << "the other token's PIN changed too: " << other.err;
}

TEST_F(WebPage, OnlinePanelLogsInSharesThisMachineAndSwitchesModes) {
    hub.addUser(admin);
    start();
    Json ctx = tokenContext();
    ctx["username"] = admin.username;
    ctx["password"] = admin.password;
    ctx["fullName"] = admin.fullName;
    Json r = runPage("onlineFlow", ctx);
    auto hosts = hub.registeredHosts();
    // The script returns the host it saw on the page. If it returned none, the lookup would be for
    // an empty name and the count would be 0.
    EXPECT_EQ(hosts.count(r.value("host", "")), 1u) << r.dump();
    // The connection closes some time after the page is done, so the hub is polled until no client
    // is left.
    EXPECT_TRUE(hub.waitUntil([&] { return hub.openClients() == 0; })) << "the remote client stays";
    EXPECT_EQ(agent.status()["signMode"], "local");
    std::string log = agent.log();
    // The agent ends in local mode, the mode expected of it without a login as well, so the log is
    // what shows that it went online and came back.
    EXPECT_NE(log.find("[MODE] 🌐 Chuyển sang chế độ KÝ ONLINE"), std::string::npos) << log;
    EXPECT_NE(log.find("[MODE] 🔌 Chuyển sang chế độ KÝ LOCAL"), std::string::npos) << log;
    EXPECT_EQ(log.find(admin.password), std::string::npos) << log;
}

TEST_F(WebPage, AHostIsMarkedInUseOnlyWhileTheAgentSignsWithIt) {
    hub.addUser(admin);
    const std::string longSerial = "0123456789ABCDEF01234567";  // 24 characters
    hub.addListedHost({{"id", "h-dai"},
                       {"name", "Máy Serial Dài"},
                       {"isOnline", true},
                       {"certSubject", "CN=Serial Dài"},
                       {"certSerial", longSerial},
                       {"certExpiry", "2030-01-01"},
                       {"lastSeen", "2026-01-01T00:00:00Z"},
                       {"ipAddress", "10.1.1.3"}});
    start();
    Json ctx = tokenContext();
    ctx["username"] = admin.username;
    ctx["password"] = admin.password;
    ctx["longSubject"] = "CN=Serial Dài";
    ctx["longSerial"] = longSerial;
    Json r = runPage("hostInUse", ctx);
    EXPECT_EQ(hub.registeredHosts().count(r.value("host", "")), 1u) << r.dump();
    // Here the run ends in online mode, while the log line checked below shows a switch to local:
    // the mode was changed both ways during the script.
    EXPECT_TRUE(eventually([&] { return agent.status()["signMode"] == "online"; }));
    std::string log = agent.log();
    EXPECT_NE(log.find("[MODE] 🔌 Chuyển sang chế độ KÝ LOCAL"), std::string::npos) << log;
}

TEST_F(WebPage, LoginAgainstAHungHubTimesOutAfterSixSeconds) {
    // The delay is far longer than the limit under test, so it is the page that gives up and not
    // the hub that answers.
    hub.setHttpDelay("/api/auth/login", 30s);
    start();
    Json r = runPage("hubTimeout");
    // Exactly one request means the page neither tried again by itself nor asked the hub for
    // anything else.
    EXPECT_EQ(hub.httpRequests().size(), 1u);
}

TEST_F(WebPage, AStoredLoginTheHubRefusesIsCleared) {
    // No user is added to the hub, so it has no account that could match the login the script
    // uses.
    start();
    runPage("staleLogin");
    bool asked = false;
    for (const auto& req : hub.httpRequests()) {
        asked = asked || req.target == "/api/auth/me";
    }
    // The page must have asked the hub about the stored login; clearing it without asking would
    // look the same on the screen.
    EXPECT_TRUE(asked);
}

TEST_F(WebPage, MarkupInValuesShowsAsTextAndRepeatedSerialsOnce) {
    HubUser user = admin;
    user.fullName = "<b>Kế Toán</b>" + kMarkup;
    hub.addUser(user);
    // This host and the next share the serial D00B1E but have different subjects, so the script
    // can tell which of the two the page shows.
    hub.addListedHost({{"id", "h-mot"},
                       {"name", "Máy Một"},
                       {"isOnline", true},
                       {"certSubject", "CN=Trùng Serial Một"},
                       {"certSerial", "D00B1E"},
                       {"certExpiry", "2030-01-01"},
                       {"lastSeen", "2026-01-01T00:00:00Z"},
                       {"ipAddress", "10.1.1.1"}});
    hub.addListedHost({{"id", "h-hai"},
                       {"name", "Máy Hai"},
                       {"isOnline", true},
                       {"certSubject", "CN=Trùng Serial Hai"},
                       {"certSerial", "D00B1E"},
                       {"certExpiry", "2030-01-01"},
                       {"lastSeen", "2026-01-01T00:00:00Z"},
                       {"ipAddress", "10.1.1.2"}});
    // The probe goes into several fields at once, since the page may insert each of them in a
    // place of its own.
    hub.addListedHost({{"id", "h-markup"},
                       {"name", kMarkup},
                       {"isOnline", false},
                       {"certSubject", ""},
                       {"certSerial", "BEEF"},
                       {"certExpiry", kMarkup},
                       {"lastSeen", kMarkup},
                       {"ipAddress", kMarkup}});
    hub.addSignLog({{"operation", kMarkup},
                    {"status", "failed"},
                    {"signedAt", "2026-02-03T04:05:06Z"},
                    {"durationMs", 12},
                    {"hashHex", kMarkup},
                    {"errorMsg", kMarkup}});
    start();
    runPage("untrustedText", {{"username", user.username},
                              {"password", user.password},
                              {"fullName", user.fullName},
                              {"markup", kMarkup},
                              {"hostName", kMarkup},
                              {"duplicateFirst", "CN=Trùng Serial Một"},
                              {"duplicateSecond", "CN=Trùng Serial Hai"}});
}

TEST_F(WebPage, StatusVariantsAndTheSameFileChosenTwice) {
    start();
    std::string file = work.file("bien-ban.txt");
    writeFile(file, "Biên bản họp\n");
    runPage("pageDetails", {{"file", file}});
}

TEST_F(WebPage, UpdateBannerOnlyForVersionsUpTo15Characters) {
    start();
    runPage("updateBanner");
}

TEST_F(WebPage, PillWithoutLoginOpensTheOnlinePanelAndChangesNothing) {
    start();
    agent.waitForScan();
    runPage("pillWithoutLogin");
    EXPECT_EQ(agent.status()["signMode"], "local");
    // Local is also the expected mode before the click, so the status alone would miss a needless
    // switch to it. This is the start of the log line such a switch leaves.
    EXPECT_EQ(agent.log().find("[MODE] 🔌"), std::string::npos) << agent.log();
    EXPECT_TRUE(hub.httpRequests().empty());
}

TEST_F(WebPage, UserNamesRegistrationCheckAndHistoryPages) {
    hub.addUser(admin);
    // Seven entries that can be told apart: the days run from 2026-03-01 to 2026-03-07, each hash
    // repeats another letter, and the fourth one failed. The "0" in front of the day is right only
    // up to nine entries.
    for (int i = 0; i < 7; ++i) {
        hub.addSignLog({{"operation", i % 2 == 0 ? "sign_request" : "sign_raw_request"},
                        {"status", i == 3 ? "failed" : "success"},
                        {"signedAt", "2026-03-0" + std::to_string(i + 1) + "T08:00:00Z"},
                        {"durationMs", 100 + i},
                        {"hashHex", std::string(64, static_cast<char>('a' + i))},
                        {"errorMsg", i == 3 ? "CKR_PIN_INCORRECT" : ""}});
    }
    start();
    runPage("pageRules", {{"username", admin.username}, {"password", admin.password}});
    // The hub's own records decide: a short password has to be stopped in the page, before any
    // request is sent.
    for (const auto& req : hub.httpRequests()) {
        EXPECT_NE(req.target, "/api/auth/register") << "a 5-character password reached the hub";
    }
}

TEST_F(WebPage, UserAdministrationThroughTheProxy) {
    hub.addUser(admin);
    hub.addUser({.username = "thuquy",
                 .password = "mat-khau-2",
                 .fullName = "Lê Văn Thủ Quỹ",
                 .company = admin.company,
                 .taxCode = admin.taxCode,
                 .role = "signer"});
    start();
    runPage("admin", {{"username", admin.username}, {"password", admin.password}});
    // The scene does not contain this user, so it can only have come from the page, and it must be
    // gone again at the end.
    for (const auto& u : hub.users()) {
        EXPECT_NE(u.username, "hadt") << "the deleted user stays";
    }
    // Both changes go to the same route, so the body tells them apart; one matching request is
    // enough for each. The search is for compact JSON and would miss a space after the colon.
    bool locked = false, roleSet = false;
    for (const auto& req : hub.httpRequests()) {
        locked = locked || (req.target == "/api/admin/toggle-user" &&
                            req.body.find("\"isActive\":false") != std::string::npos);
        roleSet = roleSet || (req.target == "/api/admin/toggle-user" &&
                              req.body.find("\"role\":\"signer\"") != std::string::npos);
    }
    EXPECT_TRUE(locked);
    EXPECT_TRUE(roleSet);
}

// Pictures of the page for the README: scripts/page-screenshots runs this case.
TEST_F(WebPage, DISABLED_Screenshots) {
    // GoogleTest leaves out a test with the DISABLED_ prefix unless it is started with
    // --gtest_also_run_disabled_tests.
    const char* out = std::getenv("QUILLA_SCREENSHOT_DIR");
    ASSERT_NE(out, nullptr) << "set QUILLA_SCREENSHOT_DIR";
    hub.addUser(admin);
    hub.addUser({.username = "thuquy",
                 .password = "mat-khau-2",
                 .fullName = "Lê Văn Thủ Quỹ",
                 .company = admin.company,
                 .taxCode = admin.taxCode,
                 .role = "signer"});
    hub.addUser({.username = "hadt",
                 .password = "mat-khau-3",
                 .fullName = "Đặng Thị Hà",
                 .company = admin.company,
                 .taxCode = admin.taxCode,
                 .role = "viewer",
                 .isActive = false});
    hub.addListedHost({{"id", "7c1f0a9e5b2d4c3a8e6f1b0d2c4a6e8f"},
                       {"name", "may-ke-toan-02"},
                       {"isOnline", false},
                       {"certSubject", "CN=Phạm Minh Đức, O=Công ty TNHH Thử Nghiệm"},
                       {"certSerial", "540110000A9C3F2E"},
                       {"certExpiry", "2027-08-31"},
                       {"lastSeen", "2026-05-12T09:41:00Z"},
                       {"ipAddress", "192.168.1.24"}});
    // Eight characters here and 56 more below make 64, the length of a SHA-256 digest in hex.
    const char* hashes[] = {"3f9a1c0e", "b27d44a1", "0c5e9f13"};
    // The entries differ by index: i = 0 gives 2026-05-11T08:15:00Z with 420 ms, and i = 2 gives
    // 2026-05-13T10:15:00Z with 494 ms and an error.
    for (int i = 0; i < 3; ++i) {
        hub.addSignLog({{"operation", i == 1 ? "sign_raw_request" : "sign_request"},
                        {"status", i == 2 ? "failed" : "success"},
                        {"signedAt", strformat("2026-05-1%dT%02d:15:00Z", i + 1, 8 + i)},
                        {"durationMs", 420 + 37 * i},
                        {"hashHex", std::string(hashes[i]) + std::string(56, 'e')},
                        {"errorMsg", i == 2 ? "Mã PIN không đúng" : ""}});
    }
    start();
    std::string pdf = work.file("Hop dong mua ban.pdf");
    writeFile(pdf, makeSamplePdf({.pages = 3}));
    Json ctx = tokenContext();
    ctx["username"] = admin.username;
    ctx["password"] = admin.password;
    ctx["file"] = pdf;
    ctx["outDir"] = std::string(out);
    runPage("screenshots", ctx);
}

}  // namespace
}  // namespace quilla::test
