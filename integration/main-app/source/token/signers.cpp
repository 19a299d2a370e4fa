#include "token/signers.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "token/reader.hpp"

namespace quilla {

identitySigner::identitySigner(uint64_t slotID, Secret pin, Bytes certID, X509* cert)
    : SlotID(slotID), Pin(std::move(pin)), CertID(std::move(certID)), CertObj(cert) {
    if (CertObj != nullptr) {
        X509_up_ref(CertObj);
    }
}

identitySigner::~identitySigner() {
    X509_free(CertObj);
}

EVP_PKEY* identitySigner::Public() const {
    return CertObj != nullptr ? X509_get0_pubkey(CertObj) : nullptr;
}

TokenSigner::TokenSigner(std::shared_ptr<TokenAccess> reader, uint64_t slotID, Secret pin,
                         Bytes certID, X509* cert)
    : identitySigner(slotID, std::move(pin), std::move(certID), cert), Reader(std::move(reader)) {}

Result<Bytes> TokenSigner::Sign(const Bytes& digest) {
    auto signature = Reader->SignHash(SlotID, Pin, CertID, digest);
    if (!signature) {
        return signature;
    }
    // The router checks against the certificate it holds for the slot and id;
    // this checks against the certificate the caller chose, so a token swapped
    // under the same id cannot sign in its place.
    EVP_PKEY* key = Public();
    if (key == nullptr) {
        return fail("token signature verification failed: no certificate");
    }
    if (auto v = verifyDigestSignature(key, digest, *signature); !v) {
        return failWrap("token signature verification failed: %w", v.error());
    }
    return signature;
}

Result<Bytes> TokenSigner::SignRawData(const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return Sign(digest);
}

RemoteSigner::RemoteSigner(std::shared_ptr<TokenAccess> remote, uint64_t slotID, Secret pin,
                           Bytes certID, X509* cert)
    : identitySigner(slotID, std::move(pin), std::move(certID), cert), Remote(std::move(remote)) {}

Result<Bytes> RemoteSigner::Sign(const Bytes& digest) {
    auto signature = Remote->SignHash(SlotID, Pin, CertID, digest);
    if (!signature) {
        return signature;
    }
    if (signature->empty()) {
        return fail("remote signature is empty");
    }
    EVP_PKEY* key = Public();
    if (key == nullptr) {
        return fail("remote signature verification failed: no certificate");
    }
    if (auto v = verifyDigestSignature(key, digest, *signature); !v) {
        return failWrap("remote signature verification failed: %w", v.error());
    }
    return signature;
}

Result<Bytes> RemoteSigner::SignRawData(const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return Sign(digest);
}

}  // namespace quilla
