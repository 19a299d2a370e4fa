/*
 * Exercises the path from a request argument to a signed CMS message: splitting an argument into
 * items, writing and reading DER times and lengths, and turning content, a certificate and a
 * signing callback into one SignedData structure. The builder is judged from outside, by giving
 * its bytes to OpenSSL's CMS and PKCS7 readers and by searching the raw encoding for exact byte
 * runs. Tests that need no special certificate share a throwaway identity with a software signer.
 * Signing times are passed in wherever time bytes are compared, so those results do not depend on
 * the clock.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "bridges/vnpt/cms.hpp"
#include "support/codec.hpp"
#include "support/der.hpp"
#include "support/digest.hpp"
#include "support/helpers.hpp"
#include "support/openssl_handles.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"

namespace quilla {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// A text argument is split only when it parses as a JSON array; any other text is one item. In an
// array, strings and objects with a non-empty string under data count. So
// [{"data":"a","type":"cmsdetached"},7,"b"] gives a as detached and b as not, and the 7 is dropped
// without an error. An object, number, boolean or null passed directly gives no items.
TEST(ParseCMSItems, ArgumentForms) {
    struct Case {
        const char* name;
        Json argument;
        std::vector<std::pair<std::string, bool>> items;  // data, detached
    };
    // An object with empty data is dropped when it is an array element, but the text of the same
    // object inside a string is kept whole as data. Only the exact string cmsdetached sets the
    // flag; another case, a number or a missing type leaves it false.
    const Case cases[] = {
        {"the text of an array of two strings",
         "[\"YWJj\",\"ZGVm\"]",
         {{"YWJj", false}, {"ZGVm", false}}},
        {"a text that is not JSON is one item", "hello, world", {{"hello, world", false}}},
        {"a JSON text that is not an array is one item",
         "{\"data\":\"x\"}",
         {{"{\"data\":\"x\"}", false}}},
        {"the text of an empty array", "[]", {}},
        {"an array value",
         Json::array({"a", Json{{"data", "b"}, {"type", "cmsdetached"}}}),
         {{"a", false}, {"b", true}}},
        {"detached is exact and case-sensitive",
         Json::array({Json{{"data", "a"}, {"type", "CMSDETACHED"}},
                      Json{{"data", "b"}, {"type", 1}}, Json{{"data", "c"}}}),
         {{"a", false}, {"b", false}, {"c", false}}},
        {"objects whose data is empty or not a string are skipped, order kept",
         Json::array({Json{{"data", ""}}, "one", Json{{"data", 5}}, Json{{"type", "cms"}}, "two"}),
         {{"one", false}, {"two", false}}},
        {"a string holding an object with empty data is taken whole",
         Json::array({"{\"data\":\"\",\"type\":\"cmsdetached\"}"}),
         {{"{\"data\":\"\",\"type\":\"cmsdetached\"}", false}}},
        {"a string holding an object with data gives that item",
         Json::array({"{\"data\":\"QUJD\",\"type\":\"cmsdetached\"}"}),
         {{"QUJD", true}}},
        {"numbers, booleans, null and arrays add nothing",
         Json::array({1, 2.5, true, nullptr, Json::array({"x"}), "kept"}),
         {{"kept", false}}},
        {"elements of a JSON-array text follow the same rules",
         "[{\"data\":\"a\",\"type\":\"cmsdetached\"},7,\"b\"]",
         {{"a", true}, {"b", false}}},
        {"an object argument", Json{{"data", "x"}}, {}},
        {"a number argument", 10, {}},
        {"a boolean argument", true, {}},
        {"null (no argument)", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = parseCMSItems(c.argument);
        // The sizes are asserted first because the loop indexes the expected list by the actual
        // one's length.
        ASSERT_EQ(items.size(), c.items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].Data, c.items[i].first) << i;
            EXPECT_EQ(items[i].IsDetached, c.items[i].second) << i;
        }
    }
}

// A parser or destructor that recursed once per level could run out of stack here, which would end
// the whole test process and not just fail one check.
TEST(ParseCMSItems, DeepNestingIsSkippedWithoutRecursion) {
    // A hostile element nested a million levels deep is an array: no item, no crash.
    std::string text = std::string(1000000, '[') + std::string(1000000, ']');
    auto items = parseCMSItems(Json::array({"ok", text}));
    ASSERT_EQ(items.size(), 2u);  // the element string is not an object: taken whole
    EXPECT_EQ(items[0].Data, "ok");
    EXPECT_EQ(items[1].Data.size(), text.size());
    // As an argument: no item when the reader takes the nesting, one whole
    // item when it refuses it as too deep; never a crash.
    EXPECT_LE(parseCMSItems(text).size(), 1u);
}

// UTCTime carries two year digits, which are read as 1950 to 2049, so the encoder has to change
// type on both sides of that window. The rows sit on each edge: 2049 and 1950 still use the short
// form, 2050 and 1949 need four digits.
TEST(DerTime, UtcTimeUntil2049AndGeneralizedTimeOutside) {
    struct Case {
        std::chrono::system_clock::time_point t;
        uint8_t tag;
        std::string text;
    };
    // The first row has 900 ms on top of 5 s and still expects 05: fractions are cut off, not
    // rounded, and never written.
    const Case cases[] = {
        {sys_days{2025y / 1 / 2} + 3h + 4min + 5s + 900ms, der::kUTCTime, "250102030405Z"},
        {sys_days{2049y / 12 / 31} + 23h + 59min + 59s, der::kUTCTime, "491231235959Z"},
        {sys_days{2050y / 1 / 1}, der::kGeneralizedTime, "20500101000000Z"},
        {sys_days{1950y / 1 / 1}, der::kUTCTime, "500101000000Z"},
        {sys_days{1949y / 12 / 31} + 23h + 59min + 59s, der::kGeneralizedTime, "19491231235959Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes enc = der::time(c.t);
        ASSERT_GE(enc.size(), 2u);
        EXPECT_EQ(enc[0], c.tag);
        // Both forms are short, 13 or 15 characters, so the length fits in the single byte after
        // the tag and the text starts at offset 2.
        EXPECT_EQ(enc[1], c.text.size());
        EXPECT_EQ(std::string(enc.begin() + 2, enc.end()), c.text);
    }
}

TEST(DerRead, RefusesTruncatedAndIndefiniteLengths) {
    // In order: no bytes, a tag without a length, a length of 5 with one byte present, the
    // indefinite form 0x80, a two-byte length cut after one byte, a five-byte length claiming 2^32
    // bytes, and a tag whose low five bits are all set, which announces a multi-byte tag number.
    const Bytes bad[] = {
        {},
        {0x30},
        {0x30, 0x05, 0x01},
        {0x30, 0x80, 0x00, 0x00},
        {0x30, 0x82, 0x01},
        {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},
        {0x1F, 0x01, 0x00},
    };
    for (const auto& b : bad) {
        std::span<const uint8_t> in(b);
        EXPECT_FALSE(der::read(in)) << hexLower(b);
    }
    // 300 is above 127, so the length takes the long form: 0x82 says two length bytes follow, 01
    // 2C.
    Bytes long_form = der::tlv(der::kOctetString, Bytes(300, 0xAB));
    ASSERT_EQ(long_form[1], 0x82);
    std::span<const uint8_t> in(long_form);
    auto e = der::read(in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->content.size(), 300u);
    // A successful read moves the caller's span past the element, so several elements can be read
    // one after another from the same span.
    EXPECT_TRUE(in.empty());
}

// ---- buildCMSPKCS7 -----------------------------------------------------------

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpensslFree<CMS_ContentInfo_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpensslFree<PKCS7_free>>;

// Members are initialised in the order they are declared, and each needs the one before: the
// identity is written into the directory, the signer is built from the identity's key and
// certificate, and cert holds the DER bytes of that same certificate. Reordering them would read a
// member before it exists.
struct Fixture {
    test::TempDir dir;
    test::TestIdentity id = test::makeIdentity(dir.path(), "signer");
    test::SoftwareSigner signer{id.keyPem, id.certPem};
    Bytes cert = stringToBytes(id.der);

    // The callback captures this, so it must not be used after the fixture is gone.
    CMSDigestSigner sign() {
        return [this](const Bytes& digest) { return signer.Sign(digest); };
    }
};

Bytes bytesOf(std::string_view s) {
    return stringToBytes(s);
}

// CMS_verify with OpenSSL, no trust chain; returns the embedded content.
Result<std::string> opensslVerify(const Bytes& der) {
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it consumed. Comparing it with the end refuses bytes left over after a
    // valid structure, which the parser alone would accept.
    if (!cms || p != der.data() + der.size()) {
        return fail("not one CMS structure");
    }
    // The signer's certificate is looked up inside the message, as none is passed in. CMS_BINARY
    // stops OpenSSL from translating line endings as for MIME text, so the content is hashed and
    // returned byte for byte.
    BioPtr out(BIO_new(BIO_s_mem()));
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        // The error queue belongs to the thread and outlives this call; clearing it keeps
        // leftovers from showing up as the cause of a later failure.
        ERR_clear_error();
        return fail(buf);
    }
    return memoryBioText(out.get());
}

TEST(BuildCMSPKCS7, OpenSSLVerifiesAndReadsTheStructure) {
    Fixture f;
    Bytes content = bytesOf("Đăng nhập Cổng Dịch Vụ Công \x00\xFF binary");
    auto t = sys_days{2025y / 3 / 4} + 5h + 6min + 7s;
    Bytes seenDigest;
    auto der = buildCMSPKCS7(
        content, f.cert,
        [&](const Bytes& digest) {
            // The signer receives a SHA-256 digest, 32 bytes, of the encoded signed attributes. It
            // is not the content's hash; that one travels inside the messageDigest attribute
            // checked further down.
            seenDigest = digest;
            return f.signer.Sign(digest);
        },
        t);
    ASSERT_TRUE(der) << der.error().text();
    EXPECT_EQ(f.signer.signCalls(), 1);
    EXPECT_EQ(seenDigest.size(), 32u);

    auto verified = opensslVerify(*der);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(*verified, bytesToString(content));

    // The same bytes are parsed again through the older PKCS7 interface, whose structs expose the
    // fields directly. A message can verify and still differ in version, attribute order or
    // optional parts.
    const unsigned char* p = der->data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    PKCS7_SIGNED* sd = p7->d.sign;
    EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);
    ASSERT_EQ(sk_X509_num(sd->cert), 1);
    EXPECT_EQ(sd->crl, nullptr);
    EXPECT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_X509_ALGOR_value(sd->md_algs, 0)->algorithm), NID_sha256);
    unsigned char* certDer = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released
    // with OPENSSL_free.
    int certLen = i2d_X509(sk_X509_value(sd->cert, 0), &certDer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(certDer), static_cast<size_t>(certLen)),
              f.id.der);
    OPENSSL_free(certDer);

    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(sd->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha256);
    // The signature algorithm is plain rsaEncryption; the hash is named separately in digest_alg,
    // not in a combined identifier.
    EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsaEncryption);
    EXPECT_EQ(si->unauth_attr, nullptr);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(si->auth_attr), 3);
    // DER sorts the members of a SET by their encoded bytes. All three start with 0x30, so the
    // length byte decides: 0x18 for contentType, 0x1C for signingTime with a UTCTime and 0x2F for
    // messageDigest. Another order would not be valid DER, and a verifier that encodes the set
    // again would hash different bytes.
    const int order[] = {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest};
    for (int i = 0; i < 3; ++i) {
        X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->auth_attr, i);
        EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(a)), order[i]) << i;
        EXPECT_EQ(X509_ATTRIBUTE_count(a), 1) << i;
    }
    ASN1_TYPE* when = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    ASSERT_NE(when, nullptr);
    ASSERT_EQ(when->type, V_ASN1_UTCTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(when->value.utctime)),
                          static_cast<size_t>(ASN1_STRING_length(when->value.utctime))),
              "250304050607Z");
    ASN1_TYPE* md = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(md->type, V_ASN1_OCTET_STRING);
    Bytes expected = sha256(std::span<const uint8_t>(content));
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(md->value.octet_string),
                    ASN1_STRING_get0_data(md->value.octet_string) +
                        ASN1_STRING_length(md->value.octet_string)),
              expected);
}

TEST(BuildCMSPKCS7, GeneralizedTimeFrom2050StillVerifies) {
    Fixture f;
    Bytes content = bytesOf("later");
    auto der = buildCMSPKCS7(content, f.cert, f.sign(), sys_days{2050y / 6 / 1} + 12h);
    ASSERT_TRUE(der);
    auto verified = opensslVerify(*der);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(*verified, "later");
    std::string text = bytesToString(*der);
    // 0x18 is the GeneralizedTime tag and 0x0F its length, 15. The literal is split because a hex
    // escape takes every hex digit that follows, so the 2050 of the date would be swallowed into
    // it.
    EXPECT_NE(text.find(std::string("\x18\x0F") + "20500601120000Z"), std::string::npos);
}

TEST(BuildCMSPKCS7, TwoBuildsDifferOnlyInTheSigningTime) {
    Fixture f;
    // Content of 5000 bytes makes the enclosing lengths need several bytes, so the equal sizes
    // also cover long-form lengths.
    Bytes content = bytesOf(std::string(5000, 'x'));
    // A signer that answers the same bytes, so only the time can differ.
    CMSDigestSigner fixed = [](const Bytes&) { return Result<Bytes>(Bytes(256, 0x5A)); };
    auto t = sys_days{2030y / 7 / 8} + 9h;
    auto a = buildCMSPKCS7(content, f.cert, fixed, t);
    auto b = buildCMSPKCS7(content, f.cert, fixed, t + 1s);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    std::vector<size_t> diffs;
    for (size_t i = 0; i < a->size(); ++i) {
        if ((*a)[i] != (*b)[i]) {
            diffs.push_back(i);
        }
    }
    ASSERT_EQ(diffs.size(), 1u);  // "300708090000Z" and "300708090001Z"
    // The differing byte is the last digit of the seconds, index 11 of the 13 characters. Going
    // back 11 and ending 2 past it cuts out the whole time, including the Z.
    std::string at(a->begin() + static_cast<long>(diffs[0]) - 11,
                   a->begin() + static_cast<long>(diffs[0]) + 2);
    EXPECT_EQ(at, "300708090000Z");
}

TEST(BuildCMSPKCS7, IssuerAndSerialAreCopiedByteForByte) {
    // An issuer in PrintableString and T61String and a serial with its top bit
    // set (a leading zero byte): both must appear unchanged in the SignerInfo.
    test::TempDir dir;
    PKeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    // X.509 versions are stored from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    BIGNUM* serialRaw = nullptr;
    BN_hex2bn(&serialRaw, "8A1B2C3D");
    // BN_hex2bn allocates the number when given a null pointer; from here the smart pointer owns
    // it.
    BnPtr serial(serialRaw);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    // This pointer belongs to the certificate, so the entries are added in place and nothing here
    // frees it.
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    X509_NAME_add_entry_by_NID(issuer, NID_countryName, V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>("VN"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(issuer, NID_organizationName, V_ASN1_T61STRING,
                               reinterpret_cast<const unsigned char*>("Old CA"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(issuer, NID_commonName, V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>("Printable CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Signer"), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    unsigned char* raw = nullptr;
    int n = i2d_X509(cert.get(), &raw);
    Bytes certDer(raw, raw + n);
    OPENSSL_free(raw);
    unsigned char* rawIssuer = nullptr;
    int in = i2d_X509_NAME(issuer, &rawIssuer);
    std::string issuerDer(reinterpret_cast<char*>(rawIssuer), static_cast<size_t>(in));
    OPENSSL_free(rawIssuer);
    // Confirms that OpenSSL kept the chosen string types: 0x13 is PrintableString with length 12,
    // 0x14 is T61String with length 6. Had it turned them into UTF8String, the search at the end
    // would no longer show that the builder leaves unusual types alone.
    ASSERT_NE(issuerDer.find(std::string("\x13\x0CPrintable CA")), std::string::npos);
    ASSERT_NE(issuerDer.find(std::string("\x14\x06Old CA")), std::string::npos);

    CMSDigestSigner sign = [&](const Bytes& digest) {
        return test::signDigestPKCS1(key.get(), digest);
    };
    auto cms = buildCMSPKCS7(bytesOf("abc"), certDer, sign, sys_days{2026y / 1 / 1});
    ASSERT_TRUE(cms) << cms.error().text();
    ASSERT_TRUE(opensslVerify(*cms));
    // The SignerInfo's IssuerAndSerialNumber: SEQUENCE { issuer, INTEGER 00 8A 1B 2C 3D }.
    std::string serialDer("\x02\x05\x00\x8A\x1B\x2C\x3D", 7);
    Bytes ias = der::sequence({bytesOf(issuerDer), bytesOf(serialDer)});
    std::string text = bytesToString(*cms);
    EXPECT_NE(text.find(bytesToString(ias)), std::string::npos);
}

TEST(BuildCMSPKCS7, SignFailureAndBadCertificate) {
    Fixture f;
    f.signer.failWith("pkcs11: CKR_PIN_INCORRECT (0xA0)");
    auto r = buildCMSPKCS7(bytesOf("x"), f.cert, f.sign());
    ASSERT_FALSE(r);
    // The signer's error text comes through unchanged, with nothing added by the builder.
    EXPECT_EQ(r.error().text(), "pkcs11: CKR_PIN_INCORRECT (0xA0)");

    int calls = 0;
    CMSDigestSigner counting = [&](const Bytes&) -> Result<Bytes> {
        ++calls;
        return Bytes(256, 1);
    };
    Bytes trailing = f.cert;
    trailing.push_back(0);
    Bytes truncated(f.cert.begin(), f.cert.end() - 10);
    // Covers an empty input, an empty SEQUENCE, a valid certificate with one extra byte, one cut
    // short by ten bytes, and text that is not DER.
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x00}, trailing, truncated, bytesOf("junk")}) {
        auto e = buildCMSPKCS7(bytesOf("x"), bad, counting);
        EXPECT_FALSE(e);
    }
    // The certificate is parsed before the signer is called, so a bad one never costs a signing
    // operation.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quilla
