// The two signing actions of the MISA bridge: a batch of XML documents signed
// with the e-invoice signature, and a list of ready-made digests signed as raw
// RSA PKCS#1 v1.5 signatures. Both sign with the first certificate of the
// active set and ask for the PIN once per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/strings.hpp"
#include "token/services.hpp"

namespace quilla {

// "files": [{"data": Base64 or text XML, "name", ...}], "sellerInfo", "taxcode".
Json handleMISASignXMLMac(const Json& request, const std::string& sessionId,
                          const std::string& jsCallBackFn, const std::string& jsObject,
                          TokenService& svc);

// "HashToSigns": [hex or Base64 digests], "sellerInfo", "taxcode".
Json handleMISASignHashMac(const Json& request, const std::string& sessionId,
                           const std::string& jsCallBackFn, const std::string& jsObject,
                           TokenService& svc);

// A digest as a portal sends it: the whole text as hexadecimal, else the whole
// text as standard Base64; only 20, 32, 48 or 64 bytes count. Anything else is
// refused (nullopt) rather than signed as a digest of the wrong length.
std::optional<Bytes> decodeMISAHash(std::string_view text);

}  // namespace quilla
