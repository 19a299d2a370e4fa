// The process-wide signing mode ("local" or "online"), the hub client used in
// online mode, their two files in the home folder, the reconnect at start, and
// this machine's own token-host state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "token/remote_token.hpp"
#include "token/token_host.hpp"

namespace quilla {

// Guards signingMode and globalRemote together. Readers copy both under it and
// release it before any hub or token call; no other lock is taken under it.
extern std::mutex signingModeMu;
extern std::string signingMode;                          // "local" at start
extern std::shared_ptr<RemoteTokenReader> globalRemote;  // online mode's client, or none

struct SigningModeSnapshot {
    std::string mode;
    std::shared_ptr<RemoteTokenReader> remote;
};
// The mode word and the remote client, copied together under signingModeMu.
SigningModeSnapshot snapshotSigningMode();

// Writers. Each sets the mode under signingModeMu, saves the mode file, and
// closes a replaced client after releasing the lock. A switch made here also
// wins over a reconnect at start that is still running.
void setSigningModeOnline(std::shared_ptr<RemoteTokenReader> remote);
void setSigningModeLocal();
// Start-up: signingMode = loadSignMode(); in "online" mode autoReconnectRemote
// runs as a task of its own.
void restoreSigningMode();
// Task body: reconnects to the saved remote host, or falls back to "local".
void autoReconnectRemote();

// The two files in the home folder (the file name alone when no home is known).
std::string signModePath();
std::string remoteConfigPath();
// Mode file: the word alone, mode 0644. Failures are ignored.
void saveSignMode(const std::string& mode);
// "online" or "local" (anything else, and a missing file, gives "local").
std::string loadSignMode();
// The host id goes into ~/.quillasign_remote (0600); the hub access token into
// the Secret Service. Without a Secret Service the token is not saved.
void saveRemoteConfig(const std::string& hostID, const std::string& token);
// (host id, token), or two empty strings when no remote host is saved. Reads
// the older two-line file (host id, line feed, token) too.
std::pair<std::string, std::string> loadRemoteConfig();
// The Secret Service item that holds the hub access token.
inline constexpr const char* kHubTokenService = "com.quillasign.hub";
inline constexpr const char* kHubTokenAccount = "access-token";

// This machine's token-host state, written by the host registration.
extern std::mutex globalHostMu;
extern std::shared_ptr<TokenHostMode> globalHostMode;
extern bool globalHostPending;
extern std::string globalHostError;

struct LocalHostState {
    bool online = false;
    bool pending = false;
    std::string lastError;
};
// Under globalHostMu: a connected host gives (true, false, ""); otherwise
// (false, globalHostPending, globalHostError).
LocalHostState localHostState();

}  // namespace quilla
