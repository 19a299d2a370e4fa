// The two signers that bind a chosen signing identity to InvoiceSigner: a
// local token through the token router, or a token host through the hub.
// The signature is always RSA PKCS#1 v1.5; the digest's length names the hash.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/secret.hpp"
#include "token/signer.hpp"
#include "token/token_access.hpp"

namespace quilla {

// What both signers hold of the identity: slot, PIN, certificate id and the
// certificate. The PIN is wiped when the signer goes.
class identitySigner : public InvoiceSigner {
  public:
    // `cert` is not taken over; the signer keeps its own reference.
    identitySigner(uint64_t slotID, Secret pin, Bytes certID, X509* cert);
    ~identitySigner() override;
    identitySigner(const identitySigner&) = delete;
    identitySigner& operator=(const identitySigner&) = delete;

    EVP_PKEY* Public() const override;
    X509* Certificate() const override { return CertObj; }

    uint64_t SlotID;
    Secret Pin;
    Bytes CertID;
    X509* CertObj;
};

// Signs on a local token. Every signature is verified against the
// certificate given here (the router also checks it against the certificate it
// holds for the slot).
class TokenSigner final : public identitySigner {
  public:
    TokenSigner(std::shared_ptr<TokenAccess> reader, uint64_t slotID, Secret pin, Bytes certID,
                X509* cert);
    Result<Bytes> Sign(const Bytes& digest) override;
    Result<Bytes> SignRawData(const Bytes& data) override;

    std::shared_ptr<TokenAccess> Reader;
};

// Signs on a token host through the hub. Every signature is verified against
// the certificate here, as the local router does, and an empty one is refused.
class RemoteSigner final : public identitySigner {
  public:
    RemoteSigner(std::shared_ptr<TokenAccess> remote, uint64_t slotID, Secret pin, Bytes certID,
                 X509* cert);
    Result<Bytes> Sign(const Bytes& digest) override;
    // Signs the SHA-256 of the data through SignHash.
    Result<Bytes> SignRawData(const Bytes& data) override;

    std::shared_ptr<TokenAccess> Remote;
};

}  // namespace quilla
