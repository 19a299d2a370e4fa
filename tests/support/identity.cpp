/*
 * Creates a key pair and an X.509 certificate signed with that same key, then writes the key as
 * PEM and the certificate as PEM and DER into the given folder. The steps run in dependency order:
 * names and public key first, then the extensions derived from them, then the signature, which
 * covers everything before it. Failed expectations are recorded without stopping the function.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

#include "softhsm.hpp"
#include "support/openssl_handles.hpp"

namespace quilla::test {

TestIdentity makeIdentity(const std::string& dir, const std::string& name,
                          const IdentityOptions& o) {
    TestIdentity id;
    id.keyPem = dir + "/" + name + ".key.pem";
    id.certPem = dir + "/" + name + ".crt.pem";
    id.certDer = dir + "/" + name + ".crt.der";

    // Any key type other than "ec" gives an RSA key of o.bits bits; the curve is fixed and ignores
    // o.bits.
    PKeyPtr key(o.keyType == "ec" ? EVP_EC_gen("P-256")
                                  : EVP_RSA_gen(static_cast<unsigned>(o.bits)));
    EXPECT_TRUE(key) << o.keyType << " key generation failed";
    X509Ptr cert(X509_new());
    // X.509 versions count from zero, so 2 means v3, which extensions require.
    X509_set_version(cert.get(), 2);
    BIGNUM* bnRaw = nullptr;
    // BN_hex2bn() allocates the number because the pointer is null; BnPtr then takes ownership.
    BN_hex2bn(&bnRaw, o.serialHex.c_str());
    BnPtr bn(bnRaw);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Offsets count from the current time, so -1 day becomes -86400 seconds and lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBeforeDays * 86400L);
    if (o.notAfterText.empty()) {
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfterDays * 86400L);
    } else {
        EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), o.notAfterText.c_str()),
                  1)
            << o.notAfterText;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : o.subject) {
        X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    if (o.issuerCN.empty()) {
        // The issuer is a copy of the subject, so the subject entries must all be in place by now.
        X509_set_issuer_name(cert.get(), subject);
    } else {
        // Only the name differs here: the certificate is still signed with its own key, not with
        // one belonging to this issuer.
        X509_NAME* issuer = X509_get_issuer_name(cert.get());
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(o.issuerCN.c_str()), -1,
                                   -1, 0);
    }
    // The "hash" key identifier below is computed from this public key, so it must be set before
    // that extension is added.
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    auto addExt = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        EXPECT_NE(ext, nullptr) << "extension " << nid << " " << value;
        if (ext != nullptr) {
            // X509_add_ext() stores its own copy, so the original still has to be freed; -1
            // appends it at the end.
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    addExt(NID_basic_constraints, "critical,CA:FALSE");
    if (!o.keyUsage.empty()) {
        addExt(NID_key_usage, o.keyUsage);
    }
    addExt(NID_subject_key_identifier, "hash");
    if (!o.subjectAltName.empty()) {
        addExt(NID_subject_alt_name, o.subjectAltName);
    }
    const EVP_MD* md = EVP_get_digestbyname(o.digest.c_str());
    EXPECT_NE(md, nullptr) << o.digest;
    EXPECT_GT(X509_sign(cert.get(), key.get(), md), 0);

    BioPtr keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    writeFile(id.keyPem, memoryBioText(keyBio.get()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certBio.get(), cert.get());
    writeFile(id.certPem, memoryBioText(certBio.get()));
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509() allocates the buffer itself, hence OPENSSL_free() once the
    // bytes are copied.
    int n = i2d_X509(cert.get(), &der);
    id.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    writeFile(id.certDer, id.der);
    return id;
}

}  // namespace quilla::test
