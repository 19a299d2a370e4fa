// The hub client: the four token operations served by a token host on another
// machine, relayed by the hub server over the WebSocket endpoint "/ws/client".
// It caches the token and certificate lists for its whole life and reconnects
// on its own until Close.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "token/token_access.hpp"

namespace quilla {

// The client's limits; every default is the protocol's own, tests shorten them.
struct HubClientTimings {
    std::chrono::milliseconds handshake{45000};
    std::chrono::milliseconds listTokens{5000};
    std::chrono::milliseconds listCertificates{6000};
    std::chrono::milliseconds sign{30000};
    std::chrono::milliseconds reconnectFirst{2000};  // then +step while below max
    std::chrono::milliseconds reconnectStep{2000};
    std::chrono::milliseconds reconnectMax{8000};
};

class RemoteTokenReader : public TokenAccess {
  public:
    // Never fails: tries to connect once, then keeps reconnecting in the background.
    static std::shared_ptr<RemoteTokenReader> create(const std::string& hubURL,
                                                     const std::string& jwtToken,
                                                     const std::string& hostID,
                                                     const HubClientTimings& timings = {});
    ~RemoteTokenReader() override;

    Result<std::vector<TokenInfo>> ListTokens() override;
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slotID) override;
    Result<Bytes> SignHash(uint64_t slotID, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override;
    Result<Bytes> SignRawData(uint64_t slotID, const std::string& pin, const Bytes& certID,
                              const Bytes& data) override;

    const std::string& GetHostID() const;
    // Ends the client for good: no further reconnect, the connection closed, a
    // dial in progress abandoned. Returns at once; idempotent.
    void Close();

    struct State;

  private:
    explicit RemoteTokenReader(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

std::shared_ptr<RemoteTokenReader> NewRemoteTokenReader(const std::string& hubURL,
                                                        const std::string& jwtToken,
                                                        const std::string& hostID);

}  // namespace quilla
