#include "support/x509_fields.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>

#include "support/openssl_handles.hpp"

namespace quilla {

std::string asn1StringUtf8(const ASN1_STRING* s) {
    unsigned char* utf8 = nullptr;
    int n = s != nullptr ? ASN1_STRING_to_UTF8(&utf8, s) : -1;
    if (n < 0) {
        ERR_clear_error();
        return "";
    }
    OpensslBytes owner(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
}

std::string certificateSerialHex(const X509* cert) {
    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!serial) {
        ERR_clear_error();
        return "";
    }
    OpensslChars hex(BN_bn2hex(serial.get()));
    std::string s = hex ? hex.get() : "";
    // BN_bn2hex pads to whole bytes and writes "0" for zero.
    bool negative = !s.empty() && s[0] == '-';
    std::string digits = negative ? s.substr(1) : s;
    size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    return (negative ? "-" : "") + digits;
}

std::string certificateSerialDecimal(const X509* cert) {
    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!serial) {
        ERR_clear_error();
        return "";
    }
    OpensslChars dec(BN_bn2dec(serial.get()));
    return dec ? dec.get() : "";
}

std::string nameRfc2253(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return "";
    }
    return memoryBioText(bio.get());
}

X509Ptr parseCertificateDer(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

Result<Seconds> asn1TimePoint(const ASN1_TIME* t) {
    struct tm tmv {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) {
        ERR_clear_error();
        return fail("x509: invalid validity time");
    }
    using namespace std::chrono;
    auto date = year{tmv.tm_year + 1900} / month{static_cast<unsigned>(tmv.tm_mon + 1)} /
                day{static_cast<unsigned>(tmv.tm_mday)};
    if (!date.ok()) {
        return fail("x509: invalid validity time");
    }
    return sys_days(date) + hours{tmv.tm_hour} + minutes{tmv.tm_min} + seconds{tmv.tm_sec};
}

Bytes certificateDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) {
        ERR_clear_error();
        return {};
    }
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::vector<std::string> nameValues(const X509_NAME* name, int nid) {
    std::vector<std::string> out;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
        out.push_back(asn1StringUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
    }
    return out;
}

std::string subjectCommonName(X509* cert) {
    auto names = nameValues(X509_get_subject_name(cert), NID_commonName);
    return names.empty() ? std::string() : names.back();
}

}  // namespace quilla
