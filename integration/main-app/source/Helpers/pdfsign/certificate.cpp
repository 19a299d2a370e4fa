#include "certificate.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <ctime>

namespace quilla::pdfsign {

Result<X509Ptr> parseCertificate(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!cert || p != der.data() + der.size()) {
        return fail("x509: malformed certificate");
    }
    return cert;
}

Bytes certificateDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) {
        return {};
    }
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::string commonName(const X509_NAME* name) {
    if (!name) {
        return "";
    }
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) {
        return "";
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
        ERR_clear_error();
        return "";
    }
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return sanitizeUtf8(out);
}

std::string serialHex(X509* cert) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
    if (!bn) {
        ERR_clear_error();
        return "";
    }
    char* hex = BN_bn2hex(bn.get());
    std::string s = hex ? hex : "";
    OPENSSL_free(hex);
    bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    return (negative ? "-" : "") + digits;
}

std::string dayMonthYear(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        return "";
    }
    return strformat("%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

bool certificateCurrent(X509* cert) {
    // X509_cmp_current_time: -1 when the time is before now, 1 when after.
    int nb = X509_cmp_current_time(X509_get0_notBefore(cert));
    int na = X509_cmp_current_time(X509_get0_notAfter(cert));
    ERR_clear_error();
    return nb == -1 && na == 1;
}

std::string opensslError(std::string_view fallback) {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string(fallback) : text;
}

Status verifyRsaDigestSignature(EVP_PKEY* key, std::span<const uint8_t> digest,
                                std::span<const uint8_t> signature) {
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
        return fail(opensslError("RSA verification setup failed"));
    }
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                        digest.size()) != 1) {
        ERR_clear_error();
        return fail("crypto/rsa: verification error");
    }
    return {};
}

Bytes sha256(std::initializer_list<std::span<const uint8_t>> pieces) {
    Bytes out(32);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (auto p : pieces) {
        EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    }
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return out;
}

}  // namespace quilla::pdfsign
