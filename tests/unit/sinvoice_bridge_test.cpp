// The S-Invoice bridge below its listeners: the request reader, the reply's
// exact bytes, the data items, the Host and Origin rule, the portal setting,
// the item signer over a software key, and one connection's session with its
// list, picker and batch signer injected.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bridges/common/pin_prompt.hpp"
#include "bridges/sinvoice/commands.hpp"
#include "bridges/sinvoice/listener.hpp"
#include "platform/settings.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/openssl_handles.hpp"
#include "support/software_signer.hpp"
#include "token/globals.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

// ---- certificates made in memory -------------------------------------------

struct TestCert {
    // Owns the key pair. SoftToken and the signing helper take the bare pointer from it, so the
    // TestCert has to outlive every token built on it.
    PKeyPtr key;
    Bytes der;
};

// Makes a fresh key on each call, so two certificates from makeCert() differ in their DER even
// when serial, names and validity are the same. The foreign key and changed certificate tests rest
// on that.
PKeyPtr newKey() {
    return PKeyPtr(EVP_RSA_gen(1024));
}

// A certificate of `key` whose validity runs from now + notBefore to now + notAfter.
Bytes makeCertificate(EVP_PKEY* key, const std::string& serialHex, const std::string& issuerCN,
                      std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // A null pointer makes BN_hex2bn allocate the number. BN_to_ASN1_INTEGER copies it into the
    // certificate, so it is freed here. Only the numeric value survives: "0A1B2C3D" is stored
    // without its leading zero, which is why the session reports "A1B2C3D".
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, serialHex.c_str());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both offsets are in seconds from the current time, and a negative one lies in the past:
    // -3600 is an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count()));
    // The name still belongs to the certificate. Entries are added in place and nothing is freed.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Công ty A"), -1, -1, 0);
    // The issuer gets an O entry ahead of its CN, so a reader that took the first entry in place
    // of the CN would fail the certRaw check in the session test.
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Viettel"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerCN.c_str()), -1, -1, 0);
    // The signature covers the public key, names and dates, so signing has to come after all of
    // them are set. The certificate is signed with its own key although issuer and subject differ.
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    // With a null output pointer i2d_X509 allocates the buffer and returns its length. The bytes
    // are copied into `der` before OpenSSL's buffer is released.
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// The defaults give a certificate that is valid now, from an hour ago to a year ahead. The "&" in
// the issuer name lets the session test show that certRaw carries the name unescaped until the
// reply is written as JSON.
TestCert makeCert(const std::string& serialHex = "0A1B2C3D",
                  std::chrono::seconds notBefore = -std::chrono::hours(1),
                  std::chrono::seconds notAfter = std::chrono::hours(24 * 365),
                  const std::string& issuerCN = "Viettel-CA & Co") {
    TestCert c;
    c.key = newKey();
    c.der = makeCertificate(c.key.get(), serialHex, issuerCN, notBefore, notAfter);
    return c;
}

// ---- request reader ---------------------------------------------------------

TEST(SinvoiceRequest, KeysInAnyLetterCaseTextsOrNull) {
    // Mixes the letter case of the five known keys and puts nested objects, arrays and a fraction
    // under unknown ones. A null text has to read as empty, just like an absent key.
    sinvoiceRequest r;
    ASSERT_TRUE(parseSinvoiceRequest(
        R"({"TOKEN":"Token","Type":"sign","datasign":"AQ==","SerialToCheck":null,)"
        R"("messageCode":"m1","other":[{"deep":[1,2,{"x":true}]}],"n":1.5})",
        r));
    EXPECT_EQ(r.token, "Token");
    EXPECT_EQ(r.type, "sign");
    EXPECT_EQ(r.dataSign, "AQ==");
    EXPECT_EQ(r.serialToCheck, "");
    EXPECT_EQ(r.messageCode, "m1");

    sinvoiceRequest empty;
    ASSERT_TRUE(parseSinvoiceRequest(" {} ", empty));
    EXPECT_EQ(empty.token, "");
    EXPECT_EQ(empty.type, "");
}

TEST(SinvoiceRequest, RefusedMessages) {
    // The rows cover broken syntax, a top level that is no object, a second value after the
    // object, and a known key holding something other than a text or null. A null still counts as
    // a use of the key, as the dataSign pair shows.
    const std::vector<std::string> bad = {
        "", "{", R"({"type":"getCert",})", R"(["getCert"])", R"("getCert")", "null", "17",
        R"({"type":"getCert"} {})", R"({"token":1})", R"({"type":true})",
        R"({"dataSign":["AQ=="]})", R"({"serialToCheck":{"a":"b"}})", R"({"messageCode":12})",
        // One key twice, in the same or another letter case: which one counts
        // cannot be told, so the message is refused.
        R"({"type":"sign","type":"getCert"})", R"({"type":"sign","TYPE":"getCert"})",
        R"({"dataSign":"AQ==","DataSign":null})",
        "{\"type\":\"\xff\"}",  // not UTF-8
    };
    for (const auto& text : bad) {
        // A new request for each text keeps fields read from one refused message out of the next.
        sinvoiceRequest r;
        EXPECT_FALSE(parseSinvoiceRequest(text, r)) << text;
    }
    // Keys other than the five may repeat and hold anything.
    sinvoiceRequest r;
    EXPECT_TRUE(parseSinvoiceRequest(R"({"x":1,"X":{},"x":[]})", r));
}

// A failed parse does not clear the output. The "type" stands before the faulty "token" here, so
// it has already been stored when the reader gives up; the order of the two keys is what the test
// depends on.
TEST(SinvoiceRequest, TheTypeReadBeforeAFaultIsKept) {
    sinvoiceRequest r;
    EXPECT_FALSE(parseSinvoiceRequest(R"({"type":"sign","token":5})", r));
    EXPECT_EQ(r.type, "sign");
}

// ---- reply ------------------------------------------------------------------

TEST(SinvoiceResponse, FixedKeyOrderNullsAndALineFeed) {
    // Absent values are written as null, not left out, and the text ends in one line feed.
    // Comparing whole strings pins the key order as well, which a comparison of parsed JSON would
    // miss.
    EXPECT_EQ(sinvoiceResponseText(sinvoiceFailure("SIGNING_IN_PROGRESS")),
              "{\"certRaw\":null,\"signValue\":null,\"serial\":null,"
              "\"messageCode\":\"SIGNING_IN_PROGRESS\"}\n");
    EXPECT_EQ(sinvoiceResponseText({}),
              "{\"certRaw\":null,\"signValue\":null,\"serial\":null,\"messageCode\":null}\n");
    sinvoiceResponse ok;
    ok.certRaw = "A & <B>,MII=";
    ok.signValue = "c2ln c2ln";
    ok.serial = "A1";
    EXPECT_EQ(sinvoiceResponseText(ok),
              "{\"certRaw\":\"A \\u0026 \\u003cB\\u003e,MII=\",\"signValue\":\"c2ln c2ln\","
              "\"serial\":\"A1\",\"messageCode\":null}\n");
}

// ---- data items -------------------------------------------------------------

std::string items(size_t n) {
    // Builds n valid items joined by single blanks, numbered from zero: items(2) is "aXRlbSAw
    // aXRlbSAx", that is "item 0" and "item 1". It is used on both sides of the limit of 128.
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += (i ? " " : "") + base64Encode("item " + std::to_string(i));
    }
    return s;
}

TEST(SinvoiceData, Decoding) {
    struct Case {
        std::string text;
        std::string want;  // the items joined by "|", or the error
    };
    // Base64 is read strictly. In "YQ==" the Q is 16, binary 010000, and its four spare bits are
    // zero; in "YR==" the R is 17, binary 010001, so a spare bit is set and the item is refused.
    // "YWI=" and "YWJ=" differ the same way in their two spare bits. Line breaks inside an item
    // are dropped, so "YWJj\nZA==" is the one item "abcd", but a tab there is an error.
    const std::vector<Case> cases = {
        {"AQ==", "\x01"},
        {"YQ== Yg==", "a|b"},
        {" \t YQ== Yg==\r\n", "a|b"},                  // white space around the whole
        {"\xC2\xA0YQ==\xE3\x80\x80", "a"},             // Unicode white space too
        {"YWJj\nZA==", "abcd"},                        // a line break inside an item
        {"YWJj\r\nZA== Yg==", "abcd|b"},               //
        {"YQ==  Yg==", kSinvoiceBadItems},             // two blanks: an empty item
        {"", kSinvoiceBadItems},                       //
        {"   ", kSinvoiceBadItems},                    //
        {"YQ", kSinvoiceBadItems},                     // no padding
        {"YR==", kSinvoiceBadItems},                   // spare bits not zero
        {"YWI=", "ab"},                                //
        {"YWJ=", kSinvoiceBadItems},                   //
        {"YQ==\tYg==", kSinvoiceBadItems},             // only blanks separate
        {"YQ==,Yg==", kSinvoiceBadItems},              //
        {"YQ-_", kSinvoiceBadItems},                   // not the URL alphabet
        {"====", kSinvoiceBadItems},                   //
        {items(129), kSinvoiceTooManyItems},           //
        {items(129) + " !!!", kSinvoiceTooManyItems},  // the count is told first
    };
    for (const auto& c : cases) {
        // Success and failure end up in one string, so each row states its outcome once. An
        // unexpected error then shows its text in the failure message instead of a bare false.
        auto r = decodeSinvoiceData(c.text);
        std::string got;
        if (!r) {
            got = r.error().text();
        } else {
            for (size_t i = 0; i < r->size(); ++i) {
                got += (i ? "|" : "") + bytesToString((*r)[i]);
            }
        }
        EXPECT_EQ(got, c.want) << c.text.substr(0, 40);
    }
    // 128 items are the most that pass, one fewer than the refused rows above. The last item being
    // "item 127" shows that nothing was dropped or moved at the limit.
    auto full = decodeSinvoiceData(items(128));
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 128u);
    EXPECT_EQ(bytesToString(full->back()), "item 127");
}

// ---- Host and Origin --------------------------------------------------------

TEST(SinvoiceOrigin, LocalHostValues) {
    // The name is compared without regard to letter case, and the port may be missing or even
    // empty, as in "localhost:". The IPv6 loopback passes with or without brackets.
    for (std::string_view h : {"localhost", "LocalHost:8004", "127.0.0.1", "127.0.0.1:8006",
                               "[::1]:8004", "[::1]", "::1", "localhost:"}) {
        EXPECT_TRUE(viettelLocalHost(h)) << h;
    }
    for (std::string_view h :
         {"", "evil.example", "evil.example:8004", "127.0.0.2:8004", "localhost.:8004",
          "127.0.0.1.evil.example", "[::2]:8004", "0.0.0.0:8004", "localhost:8004:1", "[::1]x"}) {
        EXPECT_FALSE(viettelLocalHost(h)) << h;
    }
}

TEST(SinvoiceOrigin, TheWholeTable) {
    const std::vector<std::string> portals = {"sinvoice.portal.example", "vinvoice.portal.example"};
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        bool allowed;
    };
    // Two conditions have to hold. The Host must be local, whatever the Origin says. Then the
    // Origin must be absent or empty, or be an https portal from the list on any port, or an http
    // or https page of a local host on any port. An Origin is scheme, host and port only, so a
    // path, query, fragment or user part refuses it.
    const std::vector<Case> cases = {
        {"127.0.0.1:8004", std::nullopt, true},  // not a browser
        {"localhost:8004", "", true},
        {"[::1]:8006", std::nullopt, true},
        {"evil.example:8004", std::nullopt, false},  // a foreign Host, even without an Origin
        {"evil.example", "https://sinvoice.portal.example", false},
        {"", std::nullopt, false},
        {"127.0.0.1:8004", "https://sinvoice.portal.example", true},
        {"127.0.0.1:8004", "https://VInvoice.Portal.EXAMPLE:8443", true},  // any port
        {"127.0.0.1:8004", "http://sinvoice.portal.example", false},       // https only
        {"127.0.0.1:8004", "https://sinvoice.portal.example/", false},     // a path, even "/"
        {"127.0.0.1:8004", "https://sinvoice.portal.example/x", false},
        {"127.0.0.1:8004", "https://sinvoice.portal.example?", false},
        {"127.0.0.1:8004", "https://sinvoice.portal.example#a", false},
        {"127.0.0.1:8004", "https://user@sinvoice.portal.example", false},
        {"127.0.0.1:8004", "https://sinvoice.portal.example.evil.example", false},
        {"127.0.0.1:8004", "https://evil.example", false},
        {"127.0.0.1:8004", "https://sinvoice.portal.example:x", false},
        {"127.0.0.1:8004", "null", false},
        {"127.0.0.1:8004", "sinvoice.portal.example", false},
        {"127.0.0.1:8004", "wss://sinvoice.portal.example", false},
        {"127.0.0.1:8004", "http://localhost:3000", true},
        {"127.0.0.1:8004", "http://LOCALHOST", true},
        {"127.0.0.1:8004", "https://127.0.0.1", true},
        {"127.0.0.1:8004", "http://[::1]:8080", true},
        {"127.0.0.1:8004", "http://[::1]", true},
        {"127.0.0.1:8004", "file://localhost", false},
        {"127.0.0.1:8004", "http://localhost/", false},
        {"127.0.0.1:8004", "http://127.0.0.2", false},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.headers.emplace_back("Host", c.host);
        // No value leaves the header out altogether, whereas an empty text sends an empty header.
        // The table has a row for each, and both count as no Origin.
        if (c.origin) {
            req.headers.emplace_back("Origin", *c.origin);
        }
        EXPECT_EQ(sinvoiceOriginAllowed(req, portals), c.allowed)
            << c.host << " " << c.origin.value_or("(none)");
    }
    // Without portals only local pages pass.
    http::Request req;
    req.headers = {{"Host", "127.0.0.1:8004"}, {"Origin", "https://sinvoice.portal.example"}};
    EXPECT_FALSE(sinvoiceOriginAllowed(req, {}));
}

TEST(SinvoiceOrigin, PortalSetting) {
    using V = std::vector<std::string>;
    // The default setting names no portal, so until one is configured only local pages and callers
    // without an Origin pass.
    EXPECT_EQ(parseHostList(kSinvoicePortalsDefault), V{});
    EXPECT_EQ(parseHostList("sinvoice.portal.example,vinvoice.portal.example"),
              (V{"sinvoice.portal.example", "vinvoice.portal.example"}));
    // Entries are trimmed and put in lower case. The Origin table uses lower-case portals and
    // still accepts an Origin in mixed case.
    EXPECT_EQ(parseHostList(" A.example , b.EXAMPLE "), (V{"a.example", "b.example"}));
    // Empty entries between, before or after commas are dropped, so a stray comma does not put an
    // empty host on the list.
    EXPECT_EQ(parseHostList(",a.example,,"), (V{"a.example"}));
    EXPECT_EQ(parseHostList(""), V{});
}

// ---- item signer ------------------------------------------------------------

// A token that signs with a software key and records what reaches it.
class SoftToken : public TokenAccess {
  public:
    explicit SoftToken(EVP_PKEY* key) : key_(key) {}
    Result<std::vector<TokenInfo>> ListTokens() override { return std::vector<TokenInfo>{}; }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return std::vector<CertificateInfo>{};
    }
    Result<Bytes> SignHash(uint64_t slot, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override {
        // The call is recorded before any failure is chosen, so calls.size() is the number of the
        // current call, counted from one. failAt = 2 therefore fails the second item, and the
        // failed call still shows up in `calls`.
        calls.push_back({slot, pin, certID, digest});
        if (failAt == calls.size()) {
            return fail("CKR_DEVICE_ERROR");
        }
        if (emptyAt == calls.size()) {
            // An empty signature is returned as a success, which the signer has to catch itself.
            return Bytes{};
        }
        return test::signDigestPKCS1(key_, digest);
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        // Fails so that a signer which handed over raw data instead of a digest could not pass
        // these tests.
        return fail("not used");
    }
    struct Call {
        uint64_t slot;
        std::string pin;
        Bytes certID;
        Bytes digest;
    };
    std::vector<Call> calls;
    // Number of the call that fails or returns nothing. Zero never matches, because the size is at
    // least one when it is compared.
    size_t failAt = 0, emptyAt = 0;

  private:
    // Borrowed, not freed here.
    EVP_PKEY* key_;
};

// Builds the identity a picker would hand over, with the certificate's DER in cert.Raw. The reader
// may be null: the session tests replace the signer and need none, while the item signer has to
// refuse such an identity.
vnptIdentity identityOf(const TestCert& cert, std::shared_ptr<TokenAccess> reader) {
    vnptIdentity id;
    id.token.SlotID = 3;
    id.token.Label = "Token";
    id.slot = 3;
    id.cert.ID = {0x01, 0x02};
    id.cert.Subject = "Công ty A";
    id.cert.Raw = cert.der;
    id.local = std::move(reader);
    id.mode = "local";
    return id;
}

TEST(SinvoiceItems, EachItemsSHA1DigestSignedAndChecked) {
    TestCert cert = makeCert();
    auto token = std::make_shared<SoftToken>(cert.key.get());
    vnptIdentity id = identityOf(cert, token);
    std::vector<Bytes> data = {stringToBytes("first"), stringToBytes("second")};
    auto r = signSinvoiceItems("123456", data, id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    ASSERT_EQ(token->calls.size(), 2u);
    // Each item reaches the token as its SHA-1 digest, in order, along with the slot, PIN and
    // certificate ID of the identity.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(token->calls[i].digest, sha1(data[i]));
        EXPECT_EQ(token->calls[i].slot, 3u);
        EXPECT_EQ(token->calls[i].pin, "123456");
        EXPECT_EQ(token->calls[i].certID, id.cert.ID);
        auto sig = base64Decode((*r)[i]);
        ASSERT_TRUE(sig);
        // The expected signature is made apart from the signer. Comparing bytes works because
        // signing the same digest twice with this padding gives the same result.
        EXPECT_EQ(*sig, test::signDigestPKCS1(cert.key.get(), sha1(data[i])).value());
    }
}

TEST(SinvoiceItems, FailuresEndTheBatch) {
    TestCert cert = makeCert();
    TestCert other = makeCert();
    std::vector<Bytes> data = {stringToBytes("a"), stringToBytes("b"), stringToBytes("c")};

    auto failing = std::make_shared<SoftToken>(cert.key.get());
    // The second of three items fails, so two calls are recorded and the third item never reaches
    // the token. The caller gets the token's error text and no partial list.
    failing->failAt = 2;
    auto r = signSinvoiceItems("1", data, identityOf(cert, failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "CKR_DEVICE_ERROR");
    EXPECT_EQ(failing->calls.size(), 2u);

    auto empty = std::make_shared<SoftToken>(cert.key.get());
    empty->emptyAt = 1;
    r = signSinvoiceItems("1", data, identityOf(cert, empty));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kSinvoiceEmptySignature);

    // A token that signs with another key than the chosen certificate's.
    auto foreign = std::make_shared<SoftToken>(other.key.get());
    // The signatures are well formed but do not verify against the public key in the chosen
    // certificate. The check runs after each item, not at the end: one call is recorded although
    // three items were waiting.
    r = signSinvoiceItems("1", data, identityOf(cert, foreign));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("token signature verification failed"))
        << r.error().text();
    EXPECT_EQ(foreign->calls.size(), 1u);

    vnptIdentity none = identityOf(cert, nullptr);
    r = signSinvoiceItems("1", data, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kSinvoiceNoReader);
}

// ---- session ----------------------------------------------------------------

class SinvoiceSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the service and the session are made, so that the trace is written below the
        // temporary directory and not in the real home.
        env.set("HOME", home.path());  // the trace file goes there
        TokenServiceHooks hooks;
        hooks.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("no hardware in unit tests");
        };
        hooks.signingMode = [] { return SigningModeView{}; };
        svc = std::make_shared<TokenService>("/opt/quillasign/lib/brand.so", hooks);
        useCertificate(makeCert());
        session = newSinvoiceSession();
        // The three replacements capture `this` and read the fixture's fields when they are
        // called. A test can therefore change `listed` or `pickerAnswer` between two requests, or
        // even during one.
        session.selection.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> {
            return listed;
        };
        session.selection.choose =
            [this](const std::vector<vnptIdentity>& list) -> Result<int64_t> {
            ++pickerRuns;
            pickerRows = list.size();
            return pickerAnswer;
        };
        session.sign = [this](const vnptIdentity& identity, const std::vector<Bytes>& items,
                              const SinvoiceRecheck& recheck) -> Result<std::vector<std::string>> {
            ++signRuns;
            // The flag is sampled while the signer runs, the one moment at which it should be up.
            // TearDown checks that it has gone down again.
            flagDuringSign = sinvoiceSigningActive.load();
            lockFreeDuringSign = sinvoiceInteraction.try_lock();
            if (lockFreeDuringSign) {
                sinvoiceInteraction.unlock();
            }
            // Recorded before the recheck, so what the session passed on can be examined even if
            // the batch then fails.
            signedItems = items;
            signedWith = identity.cert.Raw;
            // Runs the recheck at the point where a signer would have its PIN, and passes a
            // failure on as the result of the whole batch.
            if (recheck) {
                if (auto st = recheck(); !st) {
                    return std::unexpected(st.error());
                }
            }
            // A result set by a test takes the place of the made-up signatures, but only after the
            // recheck has passed.
            if (signResult) {
                return *signResult;
            }
            std::vector<std::string> out;
            for (const Bytes& item : items) {
                out.push_back("sig(" + bytesToString(item) + ")");
            }
            return out;
        };
    }
    void TearDown() override {
        // Every way out leaves the flag down and the lock free.
        EXPECT_EQ(sinvoiceSigningActive.load(), 0u);
        // Tests that hold the lock do so with a guard local to their body, so it has been released
        // by the time this runs.
        EXPECT_TRUE(sinvoiceInteraction.try_lock());
        sinvoiceInteraction.unlock();
    }

    // Replaces what the next listing will show. A certificate the session has already chosen is
    // not touched, so a test has to send getCert again to work with the new one.
    void useCertificate(TestCert c) {
        cert = std::move(c);
        listed = {identityOf(cert, nullptr)};
    }

    // Sends one request through the session as a connection would, but without a socket. The
    // defaults carry the token the session accepts, so a test spells it out only to get it wrong.
    sinvoiceResponse send(const std::string& type, const std::string& dataSign = "",
                          const std::string& serial = "", const std::string& token = "Token") {
        sinvoiceRequest r;
        r.token = token;
        r.type = type;
        r.dataSign = dataSign;
        r.serialToCheck = serial;
        return session.handle(r, *svc);
    }
    // A reply without a message code becomes "(none)", which none of the expected error codes
    // should equal, so a success cannot pass for a refusal.
    std::string code(const sinvoiceResponse& r) { return r.messageCode.value_or("(none)"); }

    test::TempDir home;
    test::EnvGuard env;
    std::shared_ptr<TokenService> svc;
    TestCert cert;
    std::vector<vnptIdentity> listed;
    sinvoiceSession session;
    // Index of the chosen row in the list given to the picker, or an error for a cancelled pick.
    Result<int64_t> pickerAnswer = int64_t{0};
    int pickerRuns = 0;
    size_t pickerRows = 0;
    int signRuns = 0;
    uint32_t flagDuringSign = 0;
    // Starts as true, and flagDuringSign as zero, so the checks on them fail if the signer never
    // ran.
    bool lockFreeDuringSign = true;
    std::vector<Bytes> signedItems;
    Bytes signedWith;
    std::optional<Result<std::vector<std::string>>> signResult;
};

TEST_F(SinvoiceSession, CertificateThenSignThenFinish) {
    EXPECT_EQ(code(send("sign", "YQ==", "0A1B2C3D")), kSinvoiceInvalidCert);  // nothing chosen yet
    sinvoiceResponse got = send("getCert");
    ASSERT_TRUE(got.success()) << code(got);
    EXPECT_EQ(pickerRuns, 1);  // the picker opens also for a single certificate
    EXPECT_EQ(pickerRows, 1u);
    EXPECT_EQ(got.certRaw, "Viettel-CA & Co," + base64Encode(std::span<const uint8_t>(cert.der)));
    // The certificate was made with "0A1B2C3D"; the serial is reported without the leading zero,
    // and this is the form a sign request has to repeat.
    EXPECT_EQ(got.serial, "A1B2C3D");
    EXPECT_FALSE(got.signValue);

    sinvoiceResponse s = send("sign", "YQ== Yg==", "A1B2C3D");
    ASSERT_TRUE(s.success()) << code(s);
    EXPECT_EQ(s.signValue, "sig(a) sig(b)");
    EXPECT_EQ(s.certRaw, got.certRaw);
    EXPECT_EQ(s.serial, got.serial);
    EXPECT_EQ(signedWith, cert.der);
    EXPECT_EQ(flagDuringSign, 1u);
    EXPECT_FALSE(lockFreeDuringSign);
    EXPECT_EQ(pickerRuns, 1);  // a signing request never opens the picker

    sinvoiceResponse f = send("finish");
    EXPECT_EQ(sinvoiceResponseText(f),
              "{\"certRaw\":null,\"signValue\":null,\"serial\":null,\"messageCode\":null}\n");
    // "finish" has dropped the choice, so the same request that was accepted before is refused,
    // and signRuns shows that it never got to the signer.
    EXPECT_EQ(code(send("sign", "YQ==", "A1B2C3D")), kSinvoiceInvalidCert);
    EXPECT_EQ(signRuns, 1);
    EXPECT_EQ(send("uploadCert").serial, "A1B2C3D");  // the same as getCert
    EXPECT_EQ(pickerRuns, 2);

    // One trace line per request that got past the token and command checks.
    std::string trace = test::readFile(home.file(".quillasign/sinvoice.log"));
    std::vector<std::string> phases;
    // Cuts the trace at its line feeds and drops each line's first word, so only the phase is
    // compared. A last piece without a line feed would not be counted.
    for (size_t at = 0, nl; (nl = trace.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = trace.substr(at, nl - at);
        phases.push_back(line.substr(line.find(' ') + 1));
    }
    // Refused sign requests are listed too, as they are traced before the certificate is looked
    // at, while "finish" leaves no line. The replaced signer writes no phases of its own.
    EXPECT_EQ(phases, (std::vector<std::string>{"request sign", "request getCert", "request sign",
                                                "request sign", "request uploadCert"}));
}

TEST_F(SinvoiceSession, TokenAndCommandChecks) {
    // The token is compared with its letter case, and "finish" needs it as well. Command names are
    // also exact, unlike the key names in the JSON.
    EXPECT_EQ(code(send("getCert", "", "", "token")), kSinvoiceInvalidRequest);
    EXPECT_EQ(code(send("finish", "", "", "")), kSinvoiceInvalidRequest);
    EXPECT_EQ(code(send("GETCERT")), kSinvoiceUnsupported);
    EXPECT_EQ(code(send("")), kSinvoiceUnsupported);
    EXPECT_EQ(code(send("Sign")), kSinvoiceUnsupported);
    EXPECT_EQ(pickerRuns, 0);
}

TEST_F(SinvoiceSession, ACancelledPickForgetsTheChoice) {
    ASSERT_TRUE(send("getCert").success());
    // The earlier choice must not outlive a failed pick; otherwise the next request could sign
    // with a certificate the user had just turned away from.
    pickerAnswer = fail("Đã hủy chọn chứng thư");
    EXPECT_EQ(code(send("getCert")), kSinvoiceNoToken);
    EXPECT_EQ(code(send("sign", "YQ==", "A1B2C3D")), kSinvoiceInvalidCert);
    // The list has one row, so index 1 is just past its end.
    pickerAnswer = int64_t{1};  // out of range
    EXPECT_EQ(code(send("uploadCert")), kSinvoiceNoToken);
    listed.clear();
    pickerAnswer = int64_t{0};
    EXPECT_EQ(code(send("getCert")), kSinvoiceNoToken);
    EXPECT_EQ(signRuns, 0);
}

TEST_F(SinvoiceSession, SignInputsAreCheckedBeforeTheToken) {
    ASSERT_TRUE(send("getCert").success());
    struct Case {
        std::string data, serial, want;
    };
    // The data is judged before the serial: with both empty the reply is about the data, and only
    // with good data is it about the certificate. The serial is compared as text after trimming
    // and without regard to case, so "0A1B2C3D" is refused although it is the same number as
    // "A1B2C3D".
    const std::vector<Case> cases = {
        {"YQ==", "", kSinvoiceInvalidCert},        // no serial
        {"", "", kSinvoiceValueEmpty},             // unusable data is told first
        {"YQ", "A1B2C3D", kSinvoiceValueEmpty},    //
        {"YR==", "A1B2C3D", kSinvoiceValueEmpty},  //
        {"YQ==  Yg==", "A1B2C3D", kSinvoiceValueEmpty},
        {items(129), "A1B2C3D", kSinvoiceValueEmpty},
        {"YQ==", "0A1B2C3D", kSinvoiceInvalidCert},  // leading zeros count
        {"YQ==", "A1B2C3", kSinvoiceInvalidCert},    //
        {"YQ==", "A1B2C3D0", kSinvoiceInvalidCert},  //
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(send("sign", c.data, c.serial)), c.want) << c.data << " / " << c.serial;
    }
    EXPECT_EQ(signRuns, 0);
    // Lower case and surrounding blanks are fine.
    EXPECT_TRUE(send("sign", "YQ==", " a1b2c3d\t").success());
    EXPECT_TRUE(send("sign", items(128), "A1B2C3D").success());
    EXPECT_EQ(signedItems.size(), 128u);
}

TEST_F(SinvoiceSession, TheCertificateMustBeValidNow) {
    struct Case {
        std::chrono::seconds notBefore, notAfter;
        bool ok;
    };
    // Both ends of the validity are tried close to the present. The accepted row keeps 60 seconds
    // in hand so that it does not expire while the test runs.
    const std::vector<Case> cases = {
        {-std::chrono::hours(2), -1s, false},  // ended a second ago
        {30s, std::chrono::hours(2), false},   // not yet valid
        {-std::chrono::hours(2), 60s, true},
    };
    for (const auto& c : cases) {
        useCertificate(makeCert("0A1B2C3D", c.notBefore, c.notAfter));
        ASSERT_TRUE(send("getCert").success());  // picking does not look at the validity
        EXPECT_EQ(send("sign", "YQ==", "A1B2C3D").success(), c.ok);
    }
    // Only the third certificate got as far as the signer; the other two were refused before it.
    EXPECT_EQ(signRuns, 1);
}

TEST_F(SinvoiceSession, AnIncompleteOrFailedBatch) {
    ASSERT_TRUE(send("getCert").success());
    // Two items are sent each time. An error, too few signatures, an empty one and too many all
    // have to give the same reply, since the caller matches signatures to its items by position.
    const std::vector<Result<std::vector<std::string>>> results = {
        fail("Người dùng đã hủy nhập mã PIN."),
        std::vector<std::string>{"s1"},
        std::vector<std::string>{"s1", ""},
        std::vector<std::string>{"s1", "s2", "s3"},
    };
    for (const auto& r : results) {
        signResult = r;
        EXPECT_EQ(code(send("sign", "YQ== Yg==", "A1B2C3D")), kSinvoiceSignError);
    }
}

TEST_F(SinvoiceSession, AChangedCertificateFailsTheRecheck) {
    ASSERT_TRUE(send("getCert").success());
    // The list changes while the PIN window is open.
    session.sign = [this](const vnptIdentity&, const std::vector<Bytes>&,
                          const SinvoiceRecheck& recheck) -> Result<std::vector<std::string>> {
        // The new certificate has the same serial, names and slot but another key, so a recheck
        // that compared serials alone would miss the change.
        listed = {identityOf(makeCert(), nullptr)};
        if (auto st = recheck(); !st) {
            return std::unexpected(st.error());
        }
        // Reached only if the recheck wrongly passes. One signature for one item would then count
        // as a success and fail the expectation below.
        return std::vector<std::string>{"s"};
    };
    EXPECT_EQ(code(send("sign", "YQ==", "A1B2C3D")), kSinvoiceSignError);
}

TEST_F(SinvoiceSession, OneRequestAtATimeAcrossConnections) {
    ASSERT_TRUE(send("getCert").success());
    {
        // Another connection's request holds the lock.
        std::lock_guard held(sinvoiceInteraction);
        // A request that finds the lock taken is answered at once with the busy code; it does not
        // wait for the other connection.
        EXPECT_EQ(code(send("getCert")), kSinvoiceBusy);
        EXPECT_EQ(code(send("uploadCert")), kSinvoiceBusy);
        EXPECT_EQ(code(send("sign", "YQ==", "A1B2C3D")), kSinvoiceBusy);
        EXPECT_TRUE(send("finish").success());  // no lock needed
        // The command is checked before the lock, so an unknown one gets its own code even while
        // another request is running.
        EXPECT_EQ(code(send("GETCERT")), kSinvoiceUnsupported);
    }
    // Still the single run from the getCert before the lock was taken.
    EXPECT_EQ(pickerRuns, 1);
    EXPECT_EQ(signRuns, 0);
}

TEST_F(SinvoiceSession, AnotherBridgeHoldingThePromptGateFailsTheSign) {
    ASSERT_TRUE(send("getCert").success());
    // The agent's own batch signer: with the gate taken no PIN window opens
    // and nothing reaches the token.
    session.sign = [this](const vnptIdentity& identity, const std::vector<Bytes>& items,
                          const SinvoiceRecheck& recheck) {
        ++signRuns;
        return signSinvoiceBatch(identity, items, recheck);
    };
    std::lock_guard held(signPromptGate);
    // The caller sees the ordinary signing error, not the busy code, because the session's own
    // lock was free and the request got as far as the batch signer.
    EXPECT_EQ(code(send("sign", "YQ==", "A1B2C3D")), kSinvoiceSignError);
    EXPECT_EQ(signRuns, 1);
    std::string trace = test::readFile(home.file(".quillasign/sinvoice.log"));
    // The trace shows how far the batch came: it reached the wait for the PIN, but no PIN was
    // submitted.
    EXPECT_NE(trace.find(" waiting for PIN\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("PIN submitted"), std::string::npos) << trace;
}

TEST(SinvoiceListener, LimitsAndPathRule) {
    http::ServerOptions o = sinvoiceServerOptions(SinvoiceLimits{}, {"portal.example"});
    EXPECT_EQ(o.headerTimeout, std::chrono::seconds(5));  // head, TLS and WebSocket handshakes
    EXPECT_EQ(o.idleTimeout, std::chrono::seconds(30));
    // 2 MiB, that is 2 * 1024 * 1024 bytes.
    EXPECT_EQ(o.wsReadLimit, 2097152u);
    EXPECT_EQ(o.wsWriteTimeout, std::chrono::seconds(10));
    EXPECT_EQ(SinvoiceLimits{}.read, std::chrono::minutes(30));
    // Paths are judged as sent: only "/" is served, before the Origin rule.
    EXPECT_FALSE(o.redirectPaths);
    // A null service is enough, because none of the requests below is a WebSocket upgrade and so
    // no session is started.
    http::Router router = sinvoiceRoutes(nullptr, SinvoiceLimits{});
    struct Case {
        std::string target, host, origin;
        int status;
    };
    // The statuses show the order of the checks: first the path, then Host and Origin, then the
    // upgrade. "/x" with a foreign Host gives 404 and not 403, and a plain GET that passes both
    // earlier checks ends in 400. A query does not change the path, so "/?a=b" is still served as
    // "/".
    for (const auto& c : std::vector<Case>{
             {"/", "127.0.0.1:8004", "https://portal.example", 400},  // not an upgrade
             {"/?a=b", "localhost:8006", "", 400},
             {"/", "127.0.0.1:8004", "https://other.example", 403},
             {"/", "portal.example", "", 403},
             {"//", "127.0.0.1:8004", "", 404},
             {"/x", "evil.example", "null", 404},
         }) {
        http::Request req;
        req.method = "GET";
        req.target = c.target;
        req.headers = {{"Host", c.host}};
        // An empty origin in the table means that no Origin header is sent.
        if (!c.origin.empty()) {
            req.headers.emplace_back("Origin", c.origin);
        }
        http::Response res = http::dispatch(o, router, req);
        EXPECT_EQ(res.status, c.status) << c.target << " " << c.host << " " << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(res.body, "Origin not allowed\n");
        }
    }
}

}  // namespace
}  // namespace quilla
