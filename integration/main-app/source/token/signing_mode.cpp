#include "token/signing_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/secret_store.hpp"
#include "platform/settings.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "token/globals.hpp"

namespace quilla {

std::mutex signingModeMu;
std::string signingMode = "local";
std::shared_ptr<RemoteTokenReader> globalRemote;

std::mutex globalHostMu;
std::shared_ptr<TokenHostMode> globalHostMode;
bool globalHostPending = false;
std::string globalHostError;

namespace {
// Raised by every writer of the mode, under signingModeMu, so the reconnect at
// start can tell that the user switched while it was connecting.
uint64_t signingModeGeneration = 0;

constexpr size_t kFileLimit = 64 * 1024;

std::string homeFile(const char* name) {
    auto home = homeDir();
    if (!home || home->empty()) {
        return name;
    }
    return *home + "/" + name;
}

void writeModeFile(const std::string& mode) {
    int fd = ::open(signModePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    UniqueFd owned(fd);
    (void)writeAll(owned.get(), mode);
}

void autoReconnectFrom(uint64_t generation) {
    auto [hostID, token] = loadRemoteConfig();
    if (hostID.empty() || token.empty()) {
        logLine("[MODE] ⚠️ No saved remote config, falling back to local");
        std::lock_guard lock(signingModeMu);
        if (signingModeGeneration == generation) {
            signingMode = "local";
            ++signingModeGeneration;
            writeModeFile("local");
        }
        return;
    }
    logf("[MODE] 🔄 Auto-reconnecting to remote host %s...", shortID(hostID).c_str());
    auto remote = NewRemoteTokenReader(hubBaseURL(), token, hostID);
    std::shared_ptr<RemoteTokenReader> previous;
    bool installed = false;
    {
        std::lock_guard lock(signingModeMu);
        if (signingModeGeneration == generation) {
            previous = std::move(globalRemote);
            globalRemote = remote;
            signingMode = "online";
            ++signingModeGeneration;
            installed = true;
        }
    }
    if (previous) {
        previous->Close();
    }
    if (!installed) {
        remote->Close();
        logLine("[MODE] Signing mode changed during the reconnect; reconnect dropped");
        return;
    }
    // As after a switch through the sign-mode route: the status poller reads
    // the remote token now rather than at its next online refresh.
    hardwareRevision.fetch_add(1);
    smartCardChanges.nudge();
    logf("[MODE] ✅ Auto-reconnected to remote host %s", shortID(hostID).c_str());
}
}  // namespace

SigningModeSnapshot snapshotSigningMode() {
    std::lock_guard lock(signingModeMu);
    return {signingMode, globalRemote};
}

void setSigningModeOnline(std::shared_ptr<RemoteTokenReader> remote) {
    std::shared_ptr<RemoteTokenReader> previous;
    {
        std::lock_guard lock(signingModeMu);
        previous = std::move(globalRemote);
        globalRemote = std::move(remote);
        signingMode = "online";
        ++signingModeGeneration;
        writeModeFile("online");
    }
    if (previous) {
        previous->Close();
    }
}

void setSigningModeLocal() {
    std::shared_ptr<RemoteTokenReader> previous;
    {
        std::lock_guard lock(signingModeMu);
        signingMode = "local";
        ++signingModeGeneration;
        writeModeFile("local");
        previous = std::move(globalRemote);
        globalRemote.reset();
    }
    if (previous) {
        previous->Close();
    }
}

void restoreSigningMode() {
    std::string mode = loadSignMode();
    uint64_t generation = 0;
    {
        std::lock_guard lock(signingModeMu);
        signingMode = mode;
        generation = ++signingModeGeneration;
    }
    if (mode == "online") {
        std::thread([generation] { autoReconnectFrom(generation); }).detach();
    }
}

void autoReconnectRemote() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(signingModeMu);
        generation = signingModeGeneration;
    }
    autoReconnectFrom(generation);
}

std::string signModePath() {
    return homeFile(".quillasign_mode");
}

std::string remoteConfigPath() {
    return homeFile(".quillasign_remote");
}

void saveSignMode(const std::string& mode) {
    writeModeFile(mode);
}

std::string loadSignMode() {
    auto content = readFileLimited(signModePath(), kFileLimit);
    if (!content) {
        return "local";
    }
    std::string word = trimmed(*content);
    return (word == "online" || word == "local") ? word : "local";
}

void saveRemoteConfig(const std::string& hostID, const std::string& token) {
    // The file never holds the token: it is kept in the Secret Service or not at all.
    (void)systemSecretStore().store(kHubTokenService, kHubTokenAccount,
                                    "QuillaSign hub access token", token);
    (void)writeFileAtomic(remoteConfigPath(), hostID);
}

std::pair<std::string, std::string> loadRemoteConfig() {
    auto content = readFileLimited(remoteConfigPath(), kFileLimit);
    if (!content) {
        return {};
    }
    std::string text = trimmed(*content);
    if (size_t lf = text.find('\n'); lf != std::string::npos) {
        return {text.substr(0, lf), text.substr(lf + 1)};
    }
    auto token = systemSecretStore().lookup(kHubTokenService, kHubTokenAccount);
    if (text.empty() || !token || token->empty()) {
        return {};
    }
    return {text, *token};
}

LocalHostState localHostState() {
    std::lock_guard lock(globalHostMu);
    if (globalHostMode && globalHostMode->IsConnected()) {
        return {true, false, ""};
    }
    return {false, globalHostPending, globalHostError};
}

}  // namespace quilla
