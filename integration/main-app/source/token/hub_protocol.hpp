// The hub's message forms shared by the hub client and the token host: the
// endpoint URLs, the wire form of tokens and certificates, and the lenient
// readers for members that a peer may send in another type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "token/records.hpp"

namespace quilla {

// The endpoint URL under a hub base URL: "http" becomes "ws", "https" becomes
// "wss" (any other scheme stays), the path becomes `path`, the query is kept
// with `token` set (only when non-empty unless `alwaysSetToken`).
Result<std::string> hubEndpointURL(const std::string& baseURL, std::string_view path,
                                   const std::string& token, bool alwaysSetToken);

// A string member; missing or not a string gives "".
std::string hubString(const Json& msg, std::string_view key);
// A slot id: a number truncated to an unsigned integer; anything else gives 0.
uint64_t hubUint(const Json& msg, std::string_view key);
// A Base64 member: the bytes that decode before the first fault.
Bytes hubBytes(const Json& msg, std::string_view key);
Bytes base64DecodePrefix(std::string_view text);

Json hubTokenJson(const TokenInfo& t);
TokenInfo hubTokenFromJson(const Json& j);
Json hubCertificateJson(const CertificateInfo& c);
CertificateInfo hubCertificateFromJson(const Json& j);

// A time limit as the error texts show it: "5s", or "250ms" below a whole second.
std::string limitText(std::chrono::milliseconds limit);

Bytes sha256Of(const Bytes& data);

}  // namespace quilla
