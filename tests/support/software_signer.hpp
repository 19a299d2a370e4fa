// An InvoiceSigner over a software key (PEM files, such as makeIdentity makes),
// for tests of the signing code without a token. It counts its calls, so a test
// can show that a refused document was never signed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "token/signer.hpp"

namespace quilla::test {

// A PKCS#1 v1.5 signature of `digest` with `key`, the digest algorithm told by
// its length (SHA-1, SHA-256, SHA-384 or SHA-512).
Result<Bytes> signDigestPKCS1(EVP_PKEY* key, const Bytes& digest);

class SoftwareSigner : public InvoiceSigner {
  public:
    // Loads a private key and a certificate from PEM files; fails the test when
    // either cannot be read.
    SoftwareSigner(const std::string& keyPem, const std::string& certPem);

    EVP_PKEY* Public() const override;
    X509* Certificate() const override { return cert_.get(); }
    Result<Bytes> Sign(const Bytes& digest) override;
    Result<Bytes> SignRawData(const Bytes& data) override;

    // Calls of Sign and SignRawData so far.
    int signCalls() const { return calls_; }
    // Makes the next calls fail with `text` (empty: succeed again).
    void failWith(std::string text) { failure_ = std::move(text); }

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* c) const { X509_free(c); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, CertFree> cert_;
    int calls_ = 0;
    std::string failure_;
};

}  // namespace quilla::test
