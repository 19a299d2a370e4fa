// The four token operations that both the local token router and the hub
// client offer, so a signing identity can hold either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "token/records.hpp"

namespace quilla {

class TokenAccess {
  public:
    virtual ~TokenAccess() = default;
    virtual Result<std::vector<TokenInfo>> ListTokens() = 0;
    virtual Result<std::vector<CertificateInfo>> ListCertificates(uint64_t slotID) = 0;
    virtual Result<Bytes> SignHash(uint64_t slotID, const std::string& pin, const Bytes& certID,
                                   const Bytes& digest) = 0;
    // SignHash over the SHA-256 of `data`.
    virtual Result<Bytes> SignRawData(uint64_t slotID, const std::string& pin, const Bytes& certID,
                                      const Bytes& data) = 0;
};

}  // namespace quilla
