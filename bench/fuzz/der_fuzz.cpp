// libFuzzer target for DER and the certificate fields. The first byte of an
// input chooses what the rest is:
//   even: DER bytes, read element by element and as a certificate;
//   odd:  lines of a certificate that this process makes and signs: its
//         notBefore and notAfter as ASN.1 time text ("99991231235959Z"),
//         its serial number in hexadecimal, then its subject's common name.
// Every certificate that parses goes through the fields the bridges and the
// token records read; the records must round-trip through the token worker's
// JSON and the hub's.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "bridges/esigner/commands.hpp"
#include "bridges/misa/commands.hpp"
#include "bridges/sinvoice/commands.hpp"
#include "bridges/vnpt/commands.hpp"
#include "fuzz_identity.hpp"
#include "support/der.hpp"
#include "support/x509_fields.hpp"
#include "token/hub_protocol.hpp"
#include "token/records.hpp"

using namespace quilla;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Every element, and the elements inside constructed ones, a few levels deep.
void readAll(std::span<const uint8_t> in, int depth) {
    while (!in.empty()) {
        auto e = der::read(in);
        if (!e) {
            return;
        }
        check(e->whole.size() >= e->content.size());
        if ((e->tag & 0x20) != 0 && depth < 8) {
            readAll(e->content, depth + 1);
        }
    }
}

void fields(const Bytes& der) {
    X509Ptr cert = parseCertificateDer(der);
    if (!cert) {
        return;
    }
    (void)certificateSerialHex(cert.get());
    (void)certificateSerialDecimal(cert.get());
    (void)subjectCommonName(cert.get());
    (void)nameRfc2253(X509_get_subject_name(cert.get()));
    (void)nameRfc2253(X509_get_issuer_name(cert.get()));
    for (const ASN1_TIME* t : {X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())}) {
        if (auto s = asn1TimePoint(t)) {
            (void)rfc3339Utc(*s);
            (void)localTimeText(*s, "%Y-%m-%d %H:%M:%S");
            (void)vnptICTTime(*s);
        }
    }
    (void)esCheckCertificate(Json::object(), cert.get(), std::chrono::system_clock::now());
    auto info = certificateInfoFromDer(der);
    if (!info) {
        return;
    }
    // Names that are not UTF-8 are written with U+FFFD; everything else,
    // the validity above all, comes back as it was.
    auto same = [&](const CertificateInfo& c) {
        return c.ID == info->ID && c.SerialNumber == info->SerialNumber &&
               c.NotBefore == info->NotBefore && c.NotAfter == info->NotAfter &&
               c.KeyUsage == info->KeyUsage && c.Raw == info->Raw;
    };
    auto back = certificateInfoFromJson(*parseJson(writeJson(toJson(*info))));
    check(back && same(*back));
    auto twice = certificateInfoFromJson(*parseJson(writeJson(toJson(*back))));
    check(twice && *twice == *back);
    CertificateInfo hub = hubCertificateFromJson(*parseJson(writeJson(hubCertificateJson(*info))));
    check(same(hub));
    (void)misaCertificateObject(*info);
    (void)misaCertificateInfoObject(*info);
    (void)vnptCertificateRecord(*info);
    vnptIdentity identity;
    identity.cert = *info;
    (void)sinvoiceCertificate(identity);
}

// A certificate with the input's times, serial and name, signed here.
Bytes made(std::string_view lines) {
    std::string_view part[4];
    for (auto& p : part) {
        size_t nl = lines.find('\n');
        p = lines.substr(0, nl);
        lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    }
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    bool ok = ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), std::string(part[0]).c_str()) &&
              ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), std::string(part[1]).c_str());
    BIGNUM* serial = nullptr;
    if (ok && BN_hex2bn(&serial, std::string(part[2]).c_str()) > 0) {
        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    }
    BN_free(serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(part[3].data()),
                               static_cast<int>(part[3].size()), -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, fuzz::identity().key);
    Bytes der;
    if (ok && X509_sign(cert, fuzz::identity().key, EVP_sha256()) > 0) {
        der = certificateDer(cert);
    }
    X509_free(cert);
    return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        readAll(rest, 0);
        fields(Bytes(rest.begin(), rest.end()));
    } else {
        Bytes der = made(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
        if (!der.empty()) {
            readAll(der, 0);
            fields(der);
        }
    }
    return 0;
}
