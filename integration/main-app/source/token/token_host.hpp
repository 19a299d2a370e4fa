// Token host mode: shares this machine's token through the hub. Keeps a
// WebSocket connection to the hub's "/ws/host" endpoint, registers under a host
// id derived from the token's first certificate, and answers the list and sign
// requests that the hub relays from clients with a local token reader.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "token/token_access.hpp"

namespace quilla {

// The host's limits; every default is the protocol's own, tests shorten them.
struct HostTimings {
    std::chrono::milliseconds handshake{10000};
    std::chrono::milliseconds write{5000};
    std::chrono::milliseconds registration{20000};  // "registered" must arrive within it
    std::chrono::milliseconds heartbeat{4000};
    std::chrono::milliseconds reconnect{5000};
};

class TokenHostMode {
  public:
    // `hostID` is used until a connect derives one from the first certificate.
    TokenHostMode(std::string hubURL, std::string hostID, std::string hostName, std::string token,
                  std::shared_ptr<TokenAccess> reader, const HostTimings& timings = {});
    ~TokenHostMode();  // stops
    TokenHostMode(const TokenHostMode&) = delete;
    TokenHostMode& operator=(const TokenHostMode&) = delete;

    // Starts the heartbeat and connects once. On failure the host keeps
    // reconnecting by itself and the first error is returned.
    Status Start();
    // Ends the host for good: no new attempt, no heartbeat, the connection closed.
    void Stop();
    // A connection is open and the hub confirmed the registration on it.
    bool IsConnected() const;
    // The current host id (full; log it through shortID only).
    std::string HostID() const;
    // Whether this host uses exactly `token` (a repeat registration changes nothing).
    bool UsesToken(const std::string& token) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The host id that a certificate serial text gives: the first 16 bytes of the
// SHA-256 of the text, as 32 lower-case hex digits.
std::string hostIDFromSerial(const std::string& serial);

}  // namespace quilla
