#include "token/signers.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "token/reader.hpp"

namespace quilla {

namespace {

X509* keepReference(X509* cert) {
    if (cert != nullptr) {
        X509_up_ref(cert);
    }
    return cert;
}

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
}

}  // namespace

TokenSigner::TokenSigner(std::shared_ptr<TokenAccess> reader, uint64_t slotID, std::string pin,
                         Bytes certID, X509* cert)
    : Reader(std::move(reader)),
      SlotID(slotID),
      Pin(std::move(pin)),
      CertID(std::move(certID)),
      CertObj(keepReference(cert)) {}

TokenSigner::~TokenSigner() {
    wipe(Pin);
    X509_free(CertObj);
}

EVP_PKEY* TokenSigner::Public() const {
    return CertObj != nullptr ? X509_get0_pubkey(CertObj) : nullptr;
}

Result<Bytes> TokenSigner::Sign(const Bytes& digest) {
    return Reader->SignHash(SlotID, Pin, CertID, digest);
}

Result<Bytes> TokenSigner::SignRawData(const Bytes& data) {
    return Reader->SignRawData(SlotID, Pin, CertID, data);
}

RemoteSigner::RemoteSigner(std::shared_ptr<TokenAccess> remote, uint64_t slotID, std::string pin,
                           Bytes certID, X509* cert)
    : Remote(std::move(remote)),
      SlotID(slotID),
      Pin(std::move(pin)),
      CertID(std::move(certID)),
      CertObj(keepReference(cert)) {}

RemoteSigner::~RemoteSigner() {
    wipe(Pin);
    X509_free(CertObj);
}

EVP_PKEY* RemoteSigner::Public() const {
    return CertObj != nullptr ? X509_get0_pubkey(CertObj) : nullptr;
}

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
