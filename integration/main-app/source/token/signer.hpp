// The one signing interface that the XML, CMS and PDF signing code uses. The
// signature is always RSA PKCS#1 v1.5; the hash is named by the digest's length
// (20 SHA-1, 32 SHA-256, 48 SHA-384, 64 SHA-512).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/error.hpp"
#include "support/strings.hpp"

namespace quilla {

class InvoiceSigner {
  public:
    virtual ~InvoiceSigner() = default;
    // The public key of the signing certificate; never touches the token.
    virtual EVP_PKEY* Public() const = 0;
    // The signing certificate itself.
    virtual X509* Certificate() const = 0;
    // Signs a digest (PKCS#1 v1.5 over its DigestInfo).
    virtual Result<Bytes> Sign(const Bytes& digest) = 0;
    // Signs the SHA-256 of `data`.
    virtual Result<Bytes> SignRawData(const Bytes& data) = 0;
};

}  // namespace quilla
