// The token records that travel between the agent, its token workers and the
// token host: one token in one slot of one driver module, and one certificate
// object of a token. JSON field names are the record's field names.
#pragma once

#include <cstdint>
#include <string>

#include "support/json.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"

namespace quilla {

struct TokenInfo {
    uint64_t NativeSlot = 0;  // the driver's own slot id
    uint64_t SlotID = 0;      // the process-wide virtual slot id
    std::string Label;
    std::string Manufacturer;
    std::string Model;
    std::string SerialNumber;
    std::string DriverPath;

    bool operator==(const TokenInfo&) const = default;
};

// Key-usage bits in the system's numbering.
enum KeyUsageBit : int {
    kDigitalSignature = 1,
    kNonRepudiation = 2,
    kKeyEncipherment = 4,
    kDataEncipherment = 8,
    kKeyAgreement = 16,
    kKeyCertSign = 32,
    kCRLSign = 64,
    kEncipherOnly = 128,
    kDecipherOnly = 256,
};

struct CertificateInfo {
    Bytes ID;                  // CKA_ID
    std::string Subject;       // common name of the subject
    std::string Issuer;        // common name of the issuer
    std::string SerialNumber;  // upper-case hex, no leading zeros
    Seconds NotBefore{};
    Seconds NotAfter{};
    int KeyUsage = 0;
    Bytes Raw;  // DER

    bool operator==(const CertificateInfo&) const = default;
};

Json toJson(const TokenInfo& t);
Json toJson(const CertificateInfo& c);
Result<TokenInfo> tokenInfoFromJson(const Json& j);
Result<CertificateInfo> certificateInfoFromJson(const Json& j);

// Reads the fields of a DER certificate into a CertificateInfo (ID left empty).
Result<CertificateInfo> certificateInfoFromDer(const Bytes& der);

}  // namespace quilla
