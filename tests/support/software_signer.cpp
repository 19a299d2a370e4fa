#include "software_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

namespace quilla::test {

namespace {
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

const EVP_MD* digestByLength(size_t n) {
    switch (n) {
        case 20:
            return EVP_sha1();
        case 32:
            return EVP_sha256();
        case 48:
            return EVP_sha384();
        case 64:
            return EVP_sha512();
        default:
            return nullptr;
    }
}
}  // namespace

SoftwareSigner::SoftwareSigner(const std::string& keyPem, const std::string& certPem) {
    std::unique_ptr<FILE, FileClose> kf(std::fopen(keyPem.c_str(), "r"));
    std::unique_ptr<FILE, FileClose> cf(std::fopen(certPem.c_str(), "r"));
    EXPECT_TRUE(kf && cf) << "cannot open " << keyPem << " or " << certPem;
    if (kf) {
        key_.reset(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
    }
    if (cf) {
        cert_.reset(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
    }
    EXPECT_TRUE(key_ && cert_) << "cannot read the key or the certificate";
}

EVP_PKEY* SoftwareSigner::Public() const {
    return cert_ ? X509_get0_pubkey(cert_.get()) : nullptr;
}

Result<Bytes> SoftwareSigner::Sign(const Bytes& digest) {
    ++calls_;
    if (!failure_.empty()) {
        return fail(failure_);
    }
    return signDigestPKCS1(key_.get(), digest);
}

Result<Bytes> signDigestPKCS1(EVP_PKEY* key, const Bytes& digest) {
    const EVP_MD* md = digestByLength(digest.size());
    if (md == nullptr || key == nullptr) {
        return fail("unsupported digest length");
    }
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0) {
        return fail("software signing failed");
    }
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) <= 0) {
        return fail("software signing failed");
    }
    sig.resize(len);
    return sig;
}

Result<Bytes> SoftwareSigner::SignRawData(const Bytes& data) {
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return Sign(digest);
}

}  // namespace quilla::test
