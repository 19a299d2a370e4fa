/*
 * Turns token and certificate records into JSON and back, and fills a certificate record from DER.
 * Writers and readers share the same field names, with times carried as RFC 3339 text, so a field
 * changed on one side must change on the other. The readers and the DER parser return an error
 * rather than a partly filled record. The functions keep no state between calls.
 */
#include "token/records.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "support/codec.hpp"
#include "support/x509_fields.hpp"

namespace quilla {

Json toJson(const TokenInfo& t) {
    Json j = Json::object();
    j["NativeSlot"] = t.NativeSlot;
    j["SlotID"] = t.SlotID;
    j["Label"] = t.Label;
    j["Manufacturer"] = t.Manufacturer;
    j["Model"] = t.Model;
    j["SerialNumber"] = t.SerialNumber;
    j["DriverPath"] = t.DriverPath;
    return j;
}

Json toJson(const CertificateInfo& c) {
    Json j = Json::object();
    j["ID"] = bytesToJson(c.ID);
    j["Subject"] = c.Subject;
    j["Issuer"] = c.Issuer;
    j["SerialNumber"] = c.SerialNumber;
    j["NotBefore"] = rfc3339Utc(c.NotBefore);
    j["NotAfter"] = rfc3339Utc(c.NotAfter);
    j["KeyUsage"] = c.KeyUsage;
    j["Raw"] = bytesToJson(c.Raw);
    return j;
}

namespace {
// Reads one time field into `out`. An empty string is accepted and gives the zero Seconds value,
// while text that does not parse is an error; `out` is written only on success.
Status takeTime(const Json& j, std::string_view key, Seconds& out) {
    auto s = jsonString(j, key);
    if (!s) {
        return std::unexpected(s.error());
    }
    if (s->empty()) {
        out = Seconds{};
        return {};
    }
    auto t = parseRfc3339Seconds(*s);
    if (!t) {
        return std::unexpected(t.error());
    }
    out = *t;
    return {};
}
}  // namespace

// A JSON null passes the type check just as an object does and goes on to the field readers; an
// array, string or number is refused here.
Result<TokenInfo> tokenInfoFromJson(const Json& j) {
    TokenInfo t;
    if (!j.is_object() && !j.is_null()) {
        return fail("json: TokenInfo is not an object");
    }
    Status s;
    // The || chain stops at the first field that fails, so `s` then holds that field's error and
    // the later fields are not read.
    if (!(s = take(jsonUint(j, "NativeSlot"), t.NativeSlot)) ||
        !(s = take(jsonUint(j, "SlotID"), t.SlotID)) ||
        !(s = take(jsonString(j, "Label"), t.Label)) ||
        !(s = take(jsonString(j, "Manufacturer"), t.Manufacturer)) ||
        !(s = take(jsonString(j, "Model"), t.Model)) ||
        !(s = take(jsonString(j, "SerialNumber"), t.SerialNumber)) ||
        !(s = take(jsonString(j, "DriverPath"), t.DriverPath))) {
        return std::unexpected(s.error());
    }
    return t;
}

Result<CertificateInfo> certificateInfoFromJson(const Json& j) {
    CertificateInfo c;
    if (!j.is_object() && !j.is_null()) {
        return fail("json: CertificateInfo is not an object");
    }
    int64_t usage = 0;
    Status s;
    if (!(s = take(jsonBytes(j, "ID"), c.ID)) || !(s = take(jsonString(j, "Subject"), c.Subject)) ||
        !(s = take(jsonString(j, "Issuer"), c.Issuer)) ||
        !(s = take(jsonString(j, "SerialNumber"), c.SerialNumber)) ||
        !(s = takeTime(j, "NotBefore", c.NotBefore)) ||
        !(s = takeTime(j, "NotAfter", c.NotAfter)) || !(s = take(jsonInt(j, "KeyUsage"), usage)) ||
        !(s = take(jsonBytes(j, "Raw"), c.Raw))) {
        return std::unexpected(s.error());
    }
    c.KeyUsage = static_cast<int>(usage);
    return c;
}

namespace {

// Searching from -1 starts at the first entry, so a name with several common names yields the
// first one. A name without any gives an empty string, not an error.
std::string commonName(const X509_NAME* name) {
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) {
        return "";
    }
    return asn1StringUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
}

}  // namespace

Result<CertificateInfo> certificateInfoFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // d2i_X509 moves p past the bytes it consumed, so a 900-byte certificate in a 910-byte buffer
    // leaves p at 900 and is refused. That keeps Raw to exactly one certificate.
    if (!cert || p != der.data() + der.size()) {
        return fail("x509: malformed certificate");
    }
    CertificateInfo c;
    c.Subject = commonName(X509_get_subject_name(cert.get()));
    c.Issuer = commonName(X509_get_issuer_name(cert.get()));
    c.SerialNumber = certificateSerialHex(cert.get());
    if (c.SerialNumber.empty()) {
        return fail("x509: invalid serial number");
    }
    auto nb = asn1TimePoint(X509_get0_notBefore(cert.get()));
    auto na = asn1TimePoint(X509_get0_notAfter(cert.get()));
    if (!nb || !na) {
        return fail("x509: invalid validity time");
    }
    c.NotBefore = *nb;
    c.NotAfter = *na;
    // OpenSSL numbers the bits in the encoding's order (digitalSignature = 0x80 of the
    // first byte, decipherOnly = 0x8000); the system numbers them 1, 2, 4, ... 256.
    uint32_t ossl = X509_get_key_usage(cert.get());
    // OpenSSL returns UINT32_MAX when the key usage extension is absent; testing bits against it
    // would set every flag, so KeyUsage stays 0 instead. Otherwise digitalSignature with
    // nonRepudiation, 0x80 | 0x40 = 0xC0, becomes 1 | 2 = 3.
    if (ossl != UINT32_MAX) {
        static constexpr std::pair<uint32_t, int> kMap[] = {
            {KU_DIGITAL_SIGNATURE, kDigitalSignature},
            {KU_NON_REPUDIATION, kNonRepudiation},
            {KU_KEY_ENCIPHERMENT, kKeyEncipherment},
            {KU_DATA_ENCIPHERMENT, kDataEncipherment},
            {KU_KEY_AGREEMENT, kKeyAgreement},
            {KU_KEY_CERT_SIGN, kKeyCertSign},
            {KU_CRL_SIGN, kCRLSign},
            {KU_ENCIPHER_ONLY, kEncipherOnly},
            {KU_DECIPHER_ONLY, kDecipherOnly},
        };
        for (auto [bit, ours] : kMap) {
            if (ossl & bit) {
                c.KeyUsage |= ours;
            }
        }
    }
    c.Raw = der;
    return c;
}

}  // namespace quilla
