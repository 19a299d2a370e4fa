// CMS (PKCS#7) signed data for the VNPT-CA bridge's batch command: reading the
// batch argument into items, and SignedData in DER (RFC 5652) with the content
// embedded, one certificate and the signed attributes content type, signing
// time and message digest, SHA-256 with RSA. The token makes the signature,
// so the structure is built here rather than by OpenSSL's CMS signing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace quilla {

// One item of a batch.
struct cmsItemToSign {
    std::string Data;         // as received; the command decides how to decode it
    bool IsDetached = false;  // the item asked for the type "cmsdetached"
};

// The items of the batch argument, in input order: an array of elements, or
// the text of one; a text that is not a JSON array is one item. Never fails.
std::vector<cmsItemToSign> parseCMSItems(const Json& argument);

// Appends the item of one batch element, if it gives one: an object with a
// non-empty string "data", or a string (the text of such an object, else the
// data itself). Numbers, booleans, null and arrays give none.
void extractCMSString(const Json& element, std::vector<cmsItemToSign>& items);

// Signs a 32-byte SHA-256 digest: the RSA PKCS#1 v1.5 signature over its DigestInfo.
using CMSDigestSigner = std::function<Result<Bytes>(const Bytes& digest)>;

// The DER of a ContentInfo holding SignedData over `content`, signed for the
// certificate `certificateDer` (carried as it is, its issuer and serial number
// copied byte for byte) through `sign`, which is called once. The signing time
// is `signingTime` (whole seconds, UTC); the first form reads the clock.
Result<Bytes> buildCMSPKCS7(const Bytes& content, const Bytes& certificateDer,
                            const CMSDigestSigner& sign);
Result<Bytes> buildCMSPKCS7(const Bytes& content, const Bytes& certificateDer,
                            const CMSDigestSigner& sign,
                            std::chrono::system_clock::time_point signingTime);

}  // namespace quilla
