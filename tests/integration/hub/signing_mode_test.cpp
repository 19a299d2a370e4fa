// The signing mode, its files and the hub access token in a real Secret Service
// (each test runs under tests/integration/hub/with-keyring).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_token.hpp"
#include "support/fake_hub.hpp"
#include "support/softhsm.hpp"
#include "support/stderr_capture.hpp"
#include "token/hub_protocol.hpp"
#include "token/services.hpp"
#include "token/signing_mode.hpp"
#include "token/token_host.hpp"

namespace quilla::test {
namespace {

using namespace std::chrono_literals;

const std::string kHubToken = "hub-secret-token-MZ3";
const std::string kHostID = "0123456789abcdef0123456789abcdef";

// The mask drops the file type and leaves the permission bits: a regular file with st_mode 0100600
// gives 0600. A missing file gives -1, which equals no real mode, so a comparison with it fails.
int fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The threads of this process.
size_t threadCount() {
    std::error_code ec;
    size_t n = 0;
    // Linux keeps one directory per thread under /proc/self/task. An error ends the loop instead
    // of throwing, so a failure to open the directory gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Searches the contents of the regular files below a directory. An error ends the walk early and
// the answer is then false, unless the text was found before.
bool treeContains(const std::string& dir, const std::string& needle) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && readFile(it->path()).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The signing mode, the host globals and the environment belong to the whole process, so TearDown
// has to put them back for the next test. Each test has a new HOME and thus starts without saved
// mode or remote files.
class SigningMode : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may not outlive the
        // setenv below. The check for null is needed since a std::string must not be built from a
        // null pointer.
        savedHome_ = ::getenv("HOME") ? ::getenv("HOME") : "";
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("QUILLA_HUB_URL", hub_.baseURL().c_str(), 1);
    }
    void TearDown() override {
        // Switching to local writes the mode file and closes the remote client. It therefore comes
        // first, while HOME still points to the temporary directory and the hub still runs.
        setSigningModeLocal();
        {
            // The host globals are changed only under their mutex. The host is stopped before the
            // pointer is reset, so it ends even if someone else still holds a reference.
            std::lock_guard lock(globalHostMu);
            if (globalHostMode) {
                globalHostMode->Stop();
            }
            globalHostMode.reset();
            globalHostPending = false;
            globalHostError.clear();
        }
        ::setenv("HOME", savedHome_.c_str(), 1);
        ::unsetenv("QUILLA_HUB_URL");
    }
    // Reads the item with a separate program, so the test sees what is really in the Secret
    // Service and not what the code under test believes it saved.
    std::string keyringToken() {
        return runCommand({"secret-tool", "lookup", "service", kHubTokenService, "account",
                           kHubTokenAccount})
            .out;
    }
    bool waitFor(const std::function<bool()>& pred) { return hub_.waitUntil(pred, 10s); }

    TempDir home_;
    std::string savedHome_;
    FakeHub hub_;
};

// First in the file: the Secret Service connection is made once per process.
TEST_F(SigningMode, WithoutSecretServiceTheTokenIsNotSavedAnywhere) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    saveRemoteConfig(kHostID, kHubToken);
    EXPECT_EQ(readFile(remoteConfigPath()), kHostID);
    // The whole temporary HOME is searched and not just the config file, so a token left in any
    // other file there would be found too.
    EXPECT_FALSE(treeContains(home_.path(), kHubToken));
    // The host id is on disk, yet the result is a pair of empty strings: without a token the saved
    // id is not handed out alone.
    EXPECT_EQ(loadRemoteConfig(), (std::pair<std::string, std::string>{}));

    // At start the agent then falls back to local mode and says so.
    saveSignMode("online");
    StderrCapture log;
    restoreSigningMode();
    // The restore does its work in the background, so the file is polled. The mode file is the
    // sign to wait for, because the mode in memory is local from the beginning.
    ASSERT_TRUE(waitFor([&] { return readFile(signModePath()) == "local"; }));
    EXPECT_EQ(snapshotSigningMode().mode, "local");
    EXPECT_NE(log.text().find("[MODE] ⚠️ No saved remote config, falling back to local"),
              std::string::npos);
}

TEST_F(SigningMode, TokenGoesToTheSecretServiceAndTheFileHoldsTheHostID) {
    saveRemoteConfig(kHostID, kHubToken);
    EXPECT_EQ(readFile(remoteConfigPath()), kHostID);
    EXPECT_EQ(fileMode(remoteConfigPath()), 0600);
    EXPECT_EQ(keyringToken(), kHubToken);
    EXPECT_EQ(loadRemoteConfig(), std::make_pair(kHostID, kHubToken));
    // A later save replaces both.
    saveRemoteConfig("abcde", "second-token");
    EXPECT_EQ(loadRemoteConfig(),
              std::make_pair(std::string("abcde"), std::string("second-token")));
}

TEST_F(SigningMode, OlderTwoLineFileIsStillRead) {
    // Whitespace around the content is trimmed and the text is split at the first line feed only.
    // So "h\nt1\nt2" gives the host "h" and the token "t1\nt2", with the second line feed kept.
    struct Case {
        std::string content;
        std::pair<std::string, std::string> want;
    } cases[] = {
        {"host-1\ntoken-1", {"host-1", "token-1"}},
        {"  host-1\ntoken-1\n\n", {"host-1", "token-1"}},
        {"h\nt1\nt2", {"h", "t1\nt2"}},
        {"only-a-host", {}},  // no item in the Secret Service
        {"", {}},
    };
    for (const auto& c : cases) {
        writeFile(remoteConfigPath(), c.content);
        EXPECT_EQ(loadRemoteConfig(), c.want) << c.content;
    }
}

TEST_F(SigningMode, ModeFileWords) {
    // Whitespace around the word is ignored but case is not: " online " counts as online, "ONLINE"
    // does not. Anything else, including an empty file, means local.
    struct Case {
        std::string content, want;
    } cases[] = {{"online\n", "online"}, {"local", "local"}, {"ONLINE", "local"},
                 {"remote", "local"},    {"", "local"},      {" online ", "online"}};
    for (const auto& c : cases) {
        writeFile(signModePath(), c.content);
        EXPECT_EQ(loadSignMode(), c.want) << c.content;
    }
    std::filesystem::remove(signModePath());
    EXPECT_EQ(loadSignMode(), "local");
    saveSignMode("online");
    EXPECT_EQ(readFile(signModePath()), "online");
    EXPECT_EQ(fileMode(signModePath()), 0644);
}

TEST_F(SigningMode, HostIDWithoutLineFeedAndNoTokenFallsBackToLocal) {
    writeFile(remoteConfigPath(), kHostID);
    saveSignMode("online");
    StderrCapture log;
    // Called directly, the function has written the fallback by the time it returns, so the checks
    // below need no polling. Through restoreSigningMode the same work would have to be waited for.
    autoReconnectRemote();
    EXPECT_EQ(readFile(signModePath()), "local");
    EXPECT_EQ(snapshotSigningMode().mode, "local");
    EXPECT_NE(log.text().find("No saved remote config"), std::string::npos);
}

TEST_F(SigningMode, RestartReconnectsToTheSavedHost) {
    auto token = std::make_shared<FakeToken>();
    TempDir dir;
    auto id = makeIdentity(dir.path(), "host");
    auto cert = *certificateInfoFromDer(stringToBytes(id.der));
    cert.ID = {1};
    token->tokens = {TokenInfo{0, 4, "T", "M", "Mo", "S", ""}};
    token->certs = {cert};
    HostTimings fast;
    fast.heartbeat = 60s;
    TokenHostMode host(hub_.baseURL(), "x", "h", kHubToken, token, fast);
    ASSERT_TRUE(host.Start());
    std::string hostID = hostIDFromSerial(cert.SerialNumber);

    // The id saved is the one the host derives from its certificate, not the "x" it was created
    // with. The client would otherwise ask the hub for a host that is not registered.
    saveRemoteConfig(hostID, kHubToken);
    saveSignMode("online");
    std::string logged;
    {
        StderrCapture log;
        restoreSigningMode();
        // The client appears in the snapshot only once the background reconnect has set it, so
        // this is polled before the snapshot is used.
        ASSERT_TRUE(waitFor([] { return snapshotSigningMode().remote != nullptr; }));
        auto snap = snapshotSigningMode();
        EXPECT_EQ(snap.mode, "online");
        EXPECT_EQ(snap.remote->GetHostID(), hostID);
        auto tokens = snap.remote->ListTokens();
        ASSERT_TRUE(tokens) << tokens.error().text();
        // Slot 4 comes from the double behind the host, so the restored client has really reached
        // that host through the hub.
        EXPECT_EQ(tokens->at(0).SlotID, 4u);
        logged = log.text();
    }
    std::string shortHost = hostID.substr(0, 8);
    EXPECT_NE(logged.find("[MODE] 🔄 Auto-reconnecting to remote host " + shortHost + "...\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[MODE] ✅ Auto-reconnected to remote host " + shortHost + "\n"),
              std::string::npos);
    EXPECT_EQ(logged.find(hostID), std::string::npos);
    EXPECT_EQ(logged.find(kHubToken), std::string::npos);
    host.Stop();
}

// The status poller learns of the reconnect at start as it learns of a switch
// through the sign-mode route: it reads the remote token at once, not at its
// next online refresh.
TEST_F(SigningMode, TheReconnectAtStartRefreshesTheStatus) {
    auto token = std::make_shared<FakeToken>();
    TempDir dir;
    auto id = makeIdentity(dir.path(), "host");
    auto cert = *certificateInfoFromDer(stringToBytes(id.der));
    cert.ID = {1};
    token->tokens = {TokenInfo{0, 4, "Remote T", "M", "Mo", "S-REMOTE", ""}};
    token->certs = {cert};
    HostTimings fast;
    fast.heartbeat = 60s;
    TokenHostMode host(hub_.baseURL(), "x", "h", kHubToken, token, fast);
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(eventually([&] { return host.IsConnected(); }));
    saveRemoteConfig(hostIDFromSerial(cert.SerialNumber), kHubToken);
    saveSignMode("online");

    // The agent's order: the poller starts (and has refreshed once, still in
    // local mode, with no driver) before the reconnect. Its online refresh is
    // far off, so only a nudge can bring the remote token in time.
    TokenServiceHooks hooks = defaultTokenServiceHooks();
    // Without a local driver the service cannot report a connected token by itself. A connected
    // status later on can then only come from the remote token.
    hooks.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        return fail("no driver here");
    };
    TokenServiceTimings timings;
    timings.pollTick = 50ms;
    timings.changeSettle = 10ms;
    timings.onlineRefresh = 24h;
    auto svc = std::make_shared<TokenService>("/no/driver.so", hooks, timings);
    // Counted while the host already runs and before the poller starts. The comparison at the end
    // thus catches threads that the poller or the reconnect leave behind.
    const size_t threadsBefore = threadCount();
    svc->startStatusPoller();
    // The error text shows that the first refresh is over. If the reconnect came before it, that
    // refresh could pick up the remote token and the test would pass without any nudge.
    ASSERT_TRUE(eventually([&] {
        return svc->GetStatus().Error.find("no driver here") != std::string::npos;
    })) << svc->GetStatus().Error;

    restoreSigningMode();
    EXPECT_TRUE(eventually([&] {
        // One copy of the status is used for all three conditions, so they describe the same
        // moment.
        TokenStatus s = svc->GetStatus();
        return s.SignMode == "online" && s.Connected && s.TokenSerial == "S-REMOTE";
    })) << toJson(svc->GetStatus()).dump();

    // Everything this test started ends before it does (the poller within a
    // tick of its service), with the per-thread state OpenSSL gave it.
    host.Stop();
    setSigningModeLocal();
    // The weak pointer tells when the last owner of the service has let go. Expiry alone is not
    // enough, since a thread can still be ending after that, so the thread count is awaited too.
    std::weak_ptr<TokenService> gone = svc;
    svc.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired() && threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(SigningMode, ShortHostIDIsLoggedWhole) {
    ::setenv("QUILLA_HUB_URL", "http://127.0.0.1:1", 1);  // nobody listens: connects later
    // The id has five characters, fewer than the eight the log keeps of a long one, so shortening
    // must not run past its end.
    saveRemoteConfig("abcde", kHubToken);
    StderrCapture log;
    autoReconnectRemote();
    EXPECT_NE(log.text().find("[MODE] 🔄 Auto-reconnecting to remote host abcde...\n"),
              std::string::npos);
    auto snap = snapshotSigningMode();
    EXPECT_EQ(snap.mode, "online");  // the client keeps retrying in online mode
    ASSERT_TRUE(snap.remote);
    EXPECT_EQ(snap.remote->ListTokens().error().text(), "chưa kết nối tới Hub Server");
}

// The user switches to local while the reconnect at start is still connecting:
// the switch stands, and the reconnect drops its client.
TEST_F(SigningMode, SwitchToLocalDuringTheReconnectWins) {
    saveRemoteConfig(kHostID, kHubToken);
    saveSignMode("online");
    // The stall holds the reconnect inside its handshake, which gives the switch to local a sure
    // place in the middle. Waiting for the stalled handshake below shows that the dial has begun.
    hub_.setStalled(true);
    restoreSigningMode();
    ASSERT_TRUE(waitFor([&] { return hub_.stalledHandshakes() == 1; }));
    setSigningModeLocal();
    hub_.setStalled(false);
    // The reconnect's client connects, sees the switch and closes again.
    ASSERT_TRUE(waitFor([&] { return hub_.clientConnects() == 1 && hub_.openClients() == 0; }));
    auto snap = snapshotSigningMode();
    EXPECT_EQ(snap.mode, "local");
    EXPECT_EQ(snap.remote, nullptr);
    EXPECT_EQ(readFile(signModePath()), "local");
}

TEST_F(SigningMode, SwitchingClosesTheReplacedClient) {
    HubClientTimings t;
    // The hub accepts clients for hosts it does not know, so "a" and "b" need no running host. The
    // names only serve to tell the two clients apart.
    setSigningModeOnline(RemoteTokenReader::create(hub_.baseURL(), kHubToken, "a", t));
    ASSERT_TRUE(waitFor([&] { return hub_.openClients() == 1; }));
    EXPECT_EQ(readFile(signModePath()), "online");
    setSigningModeOnline(RemoteTokenReader::create(hub_.baseURL(), kHubToken, "b", t));
    // Two connects in all with one still open means that the first client was closed when the
    // second took its place. Waiting for both conditions allows for either order of the two
    // events.
    ASSERT_TRUE(waitFor([&] { return hub_.clientConnects() == 2 && hub_.openClients() == 1; }));
    EXPECT_EQ(snapshotSigningMode().remote->GetHostID(), "b");
    setSigningModeLocal();
    ASSERT_TRUE(waitFor([&] { return hub_.openClients() == 0; }));
    EXPECT_EQ(readFile(signModePath()), "local");
}

TEST_F(SigningMode, LocalHostStateReportsAConnectedHost) {
    auto token = std::make_shared<FakeToken>();
    TempDir dir;
    auto id = makeIdentity(dir.path(), "host");
    token->tokens = {TokenInfo{0, 1, "T", "M", "Mo", "S", ""}};
    token->certs = {*certificateInfoFromDer(stringToBytes(id.der))};
    HostTimings fast;
    fast.heartbeat = 60s;
    auto host = std::make_shared<TokenHostMode>(hub_.baseURL(), "x", "h", kHubToken, token, fast);
    {
        // The globals are set by hand, with a pending flag and an error left over as if from a
        // failed attempt. The lock ends with this block, before the state is read.
        std::lock_guard lock(globalHostMu);
        globalHostMode = host;
        globalHostPending = true;
        globalHostError = "không kết nối được Hub";
    }
    auto before = localHostState();
    EXPECT_FALSE(before.online);
    EXPECT_TRUE(before.pending);
    EXPECT_EQ(before.lastError, "không kết nối được Hub");
    ASSERT_TRUE(host->Start());
    ASSERT_TRUE(waitFor([&] { return host->IsConnected(); }));
    auto now = localHostState();
    EXPECT_TRUE(now.online);
    // The test has not cleared the pending flag or the error text. A connected host outweighs
    // both, so an old failure is not shown next to a working connection.
    EXPECT_FALSE(now.pending);
    EXPECT_EQ(now.lastError, "");
    EXPECT_TRUE(host->UsesToken(kHubToken));
    // One added character must already make the answer false, so a match on the beginning of the
    // token is not enough.
    EXPECT_FALSE(host->UsesToken(kHubToken + "x"));
}

}  // namespace
}  // namespace quilla::test
