// The eSigner bridge's commands with software keys behind a fake token: the
// reply forms, the planning of items (refusals before any token is touched),
// the certificate filters, the signing of raw and XML items with every
// signature checked, the run of one request from the identity list to the PIN
// prompt and the signer; and the connection's file session with a scripted
// file chooser: the kinds and limits of a chosen file, special files, the
// private working copy and the signing of it.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "bridges/esigner/commands.hpp"
#include "bridges/esigner/files.hpp"
#include "bridges/esigner/xml.hpp"
#include "support/codec.hpp"
#include "support/der.hpp"
#include "support/helpers.hpp"
#include "support/openssl_handles.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"
#include "support/x509_fields.hpp"
#include "token/signers.hpp"
#include "token/signing_identities.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

// A stand-in PDF the agent takes for one: `body` after the header, then a
// cross-reference section that startxref names.
std::string fakePdf(const std::string& body) {
    // startxref has to give the byte offset of "xref". That keyword follows head directly, so the
    // offset is head.size(): for the body "body" it is 9 + 4 + 1 = 14.
    std::string head = "%PDF-1.7 " + body + "\n";
    return head + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n" +
           std::to_string(head.size()) + "\n%%EOF\n";
}

std::string b64(std::string_view s) {
    return base64Encode(s);
}

const std::string kDeclaration = "<T><F><A>1</A></F></T>";

// A token holding software keys: signs a digest with the key filed under the
// certificate id, when the PIN is right.
class FakeToken : public TokenAccess {
  public:
    // Files the key under certID. Adding another identity under the same id replaces the earlier
    // key, which lets a test list new identities with ids it has used before.
    void add(const Bytes& certID, const test::TestIdentity& id) {
        keys_[certID] = std::make_unique<test::SoftwareSigner>(id.keyPem, id.certPem);
    }
    Result<std::vector<TokenInfo>> ListTokens() override { return fail("not listed here"); }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return fail("not listed here");
    }
    // The digest is recorded before any check, so digests counts attempts, refused ones included;
    // an empty list shows that the token was not asked to sign at all. A wrong PIN is answered
    // before the scripted failure. The slot is ignored, and a certID without a key makes at()
    // throw.
    Result<Bytes> SignHash(uint64_t, const std::string& pin, const Bytes& certID,
                           const Bytes& digest) override {
        digests.push_back(digest);
        if (pin != "123456") {
            return fail("sign: CKR_PIN_INCORRECT");
        }
        if (!failure.empty()) {
            return fail(failure);
        }
        auto sig = keys_.at(certID)->Sign(digest);
        // Flipping the lowest bit of the last byte keeps the signature's length right, so the
        // fault shows when the signature is verified and not as an error from the token.
        if (sig && corrupt) {
            sig->back() ^= 1;
        }
        return sig;
    }
    Result<Bytes> SignRawData(uint64_t, const std::string&, const Bytes&, const Bytes&) override {
        return fail("not used");
    }

    // Each digest handed to SignHash, in call order.
    std::vector<Bytes> digests;
    // When not empty, SignHash answers this text for a right PIN in place of a signature.
    std::string failure;
    bool corrupt = false;

  private:
    std::map<Bytes, std::unique_ptr<test::SoftwareSigner>> keys_;
};

// Hands the token's signature on unchecked, so the batch's own check shows.
class UncheckedSigner : public InvoiceSigner {
  public:
    // The token is shared, but the certificate is borrowed: the caller's X509Ptr must outlive this
    // signer.
    UncheckedSigner(std::shared_ptr<FakeToken> token, X509* cert)
        : token_(std::move(token)), cert_(cert) {}
    EVP_PKEY* Public() const override { return X509_get0_pubkey(cert_); }
    X509* Certificate() const override { return cert_; }
    Result<Bytes> Sign(const Bytes& digest) override {
        // The key id is fixed at {1}, so a test has to add its identity to the token under that id
        // before signing.
        return token_->SignHash(1, "123456", {1}, digest);
    }
    Result<Bytes> SignRawData(const Bytes&) override { return fail("not used"); }

  private:
    std::shared_ptr<FakeToken> token_;
    X509* cert_;
};

// Certificates made once for the whole file (key generation is slow).
struct Identities {
    // Held by the same static object as the identities made in it, so the folder lasts as long as
    // they do.
    test::TempDir dir;
    test::TestIdentity sha256, sha1, second, expired, future;
    // One options object is changed step by step, and each identity inherits what was set before
    // it. So expired and future also carry the subject and serial of second, and sha256 has the
    // default subject and serial. Reordering these blocks changes the certificates that the tests
    // below compare by serial and tax code.
    Identities() {
        test::IdentityOptions o;
        o.bits = 1024;
        sha256 = test::makeIdentity(dir.path(), "sha256", o);
        o.digest = "sha1";
        o.serialHex = "1F";
        sha1 = test::makeIdentity(dir.path(), "sha1", o);
        o.digest = "sha256";
        o.serialHex = "0100";
        o.subject = {{"CN", "Second"}, {"UID", "MST:0309999999"}};
        second = test::makeIdentity(dir.path(), "second", o);
        // The window runs from 30 days ago to yesterday, so it has closed; future below gets one
        // that opens in two days. The digest and subject stay as for second.
        o.notBeforeDays = -30;
        o.notAfterDays = -1;
        expired = test::makeIdentity(dir.path(), "expired", o);
        o.notBeforeDays = 2;
        o.notAfterDays = 30;
        future = test::makeIdentity(dir.path(), "future", o);
    }
};
// The static is built on the first call, so a run that filters out the tests using it does not pay
// for the keys.
const Identities& ids() {
    static Identities i;
    return i;
}

X509Ptr certOf(const test::TestIdentity& id) {
    return parseCertificateDer(stringToBytes(id.der));
}

// An EC certificate: valid, but not RSA.
std::string ecCertificateDer() {
    // The certificate is self-signed: its own name is the issuer and its own key signs it. It is
    // valid from one day ago to one day ahead, so the validity check passes and the key type is
    // what remains to be refused.
    PKeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("EC"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return bytesToString(certificateDer(cert.get()));
}

// RSA PKCS#1 v1.5 over the data with the hash, checked with OpenSSL's own
// digest-and-verify (not the agent's helper).
bool verifies(const std::string& certDer, const EVP_MD* md, std::string_view data,
              const Bytes& signature) {
    X509Ptr cert = parseCertificateDer(stringToBytes(certDer));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The null check must come first, because the public key is read from cert. Both OpenSSL calls
    // are compared with 1, since they can report an error with a negative value, which would count
    // as true.
    return cert &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, X509_get0_pubkey(cert.get())) ==
               1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// A decoding failure is recorded but does not stop the test; the empty result lets the caller's
// comparison go on without reading a missing value.
Bytes unb64(const std::string& s) {
    auto d = base64Decode(s);
    EXPECT_TRUE(d) << s;
    return d ? *d : Bytes{};
}

// ---------------------------------------------------------------- reply forms

TEST(ESignerReplies, FailureAndVersionInTheirExactForms) {
    EXPECT_EQ(writeJsonCompact(esFailure("CER_001", "lỗi <x>")),
              "{\"CODE\":\"CER_001\",\"ERROR\":\"lỗi \\u003cx\\u003e\",\"MESSAGE\":\"lỗi "
              "\\u003cx\\u003e\",\"PIN_CODE\":\"\",\"RESULT\":\"FAIL\",\"SIGNED_CONTENT\":\"\","
              "\"SUCCESS\":\"FALSE\"}");
    TokenServiceHooks th;
    th.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        return fail("no hardware");
    };
    th.signingMode = [] { return SigningModeView{}; };
    TokenService svc("/x.so", th);
    ESignerHooks hooks;
    int listed = 0;
    // Counts the listings and fails if one happens. The version query below must succeed and leave
    // the count at 0, which shows that it is answered without looking for a token.
    hooks.enumerate = [&](TokenService&) -> Result<std::vector<vnptIdentity>> {
        ++listed;
        return fail("token touched");
    };
    Json version =
        handleESignerRequest(Json{{"CODE", "check_Version"}}, svc, nullptr, false, hooks);
    EXPECT_EQ(writeJsonCompact(version),
              "{\"CODE\":\"CHECK_VERSION\",\"IS_UPDATE\":\"N\",\"RESULT\":\"SUCC\",\"SUCCESS\":"
              "\"TRUE\"}");
    EXPECT_EQ(listed, 0);
}

TEST(ESignerReplies, FieldsOfOtherTypesCountAsEmptyAndCodesAreUpperCased) {
    // A number or null in a text field reads as an empty string, the same as a missing field, and
    // raises no error. Upper-casing goes beyond ASCII: "ký_số" becomes "KÝ_SỐ". A request that is
    // an array has an empty code.
    Json r = {{"CODE", "ký_số"}, {"BASE64_VALUE", 12}, {"TIN_VALID", nullptr}};
    EXPECT_EQ(esCode(r), "KÝ_SỐ");
    EXPECT_EQ(esField(r, "BASE64_VALUE"), "");
    EXPECT_EQ(esField(r, "TIN_VALID"), "");
    EXPECT_EQ(esField(r, "MISSING"), "");
    EXPECT_EQ(esCode(Json::array({"CODE"})), "");
}

// ------------------------------------------------------------------- planning

struct PlanCase {
    std::string name;
    Json request;
    std::string error;                    // empty: planned
    std::vector<std::string> separators;  // of the planned items
    // One path for each planned item, or empty to skip the path check, as the row with 100 items
    // does.
    std::vector<std::string> paths;
};

// The separators of n items in a comma list: the first has none, so n = 3 gives "", ",", ",". n
// must be at least 1, because front() on an empty vector is undefined.
std::vector<std::string> listSeparators(size_t n) {
    std::vector<std::string> out(n, ",");
    out.front() = "";
    return out;
}

// Joins n copies with commas and leaves no trailing one, which the plan would refuse: n = 3 with
// "eA==" gives "eA==,eA==,eA==".
std::string repeatList(size_t n, const std::string& item) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += (i ? "," : "") + item;
    }
    return out;
}

TEST(ESignerPlan, ItemsSeparatorsAndRefusals) {
    // These two documents have the roots and children that sub-codes 01 and 02 look for. The
    // planner finds the element by a path such as /DKY_NTHUE_NH/DKY_NTHUE, so renaming a tag here
    // turns the planned rows into path errors.
    const std::string bank = b64("<DKY_NTHUE_NH><DKY_NTHUE><B>1</B></DKY_NTHUE></DKY_NTHUE_NH>");
    const std::string tax = b64("<DKY_DICHVU><TTIN_DANGKY><C>2</C></TTIN_DANGKY></DKY_DICHVU>");
    const std::string decl = b64(kDeclaration);
    const std::string one = b64("x");
    // The size limit applies to the decoded bytes of all items together. Exactly kESignerMaxBytes
    // passes and one byte more is refused; the same full item followed by ",eA==" is one byte over
    // as well. Too many items and too many bytes share the error kESTooMany.
    const std::string twoMiB = b64(std::string(kESignerMaxBytes, 'a'));
    const std::string twoMiBPlus = b64(std::string(kESignerMaxBytes + 1, 'a'));
    // Builds a request from its code and value. Fields in extra are written last, so they would
    // replace CODE or BASE64_VALUE if they used those names.
    auto req = [](std::string code, std::string value, Json extra = Json::object()) {
        Json r = {{"CODE", code}, {"BASE64_VALUE", value}};
        for (auto& [k, v] : extra.items()) {
            r[k] = v;
        }
        return r;
    };
    // Each planned item carries the separator that stood before it, so bank,bank@tax gives "", ","
    // and "@". With sub-code 01 exactly one "@" is needed, though the bank side may be empty: "@"
    // + tax plans one item with "@". With 05 a value without "@" counts as the tax part and still
    // gets the separator "@". A path given in the request, or fixed by the sub-code, must exist in
    // the document already at this stage. "eA==" is the Base64 of "x", and it may be broken across
    // lines.
    const std::vector<PlanCase> cases = {
        {"one raw item", req("cer_001", one), "", {""}, {""}},
        {"line breaks are skipped", req("ONLINE_XML_CER_001", "eA\r\n=="), "", {""}, {""}},
        {"empty value", req("CER_001", ""), kESBadBase64, {}, {}},
        {"broken Base64", req("CER_001", "eA="), kESBadBase64, {}, {}},
        {"URL alphabet", req("CER_001", "-_8="), kESBadBase64, {}, {}},
        {"a list", req("ONLINE_SUBMIT_SIGNING_001", one + "," + one), "", {"", ","}, {"", ""}},
        {"trailing comma", req("ONLINE_SUBMIT_SIGNING_001", one + ","), kESBadBase64, {}, {}},
        {"100 items",
         req("ONLINE_SUBMIT_SIGNING_001", repeatList(100, one)),
         "",
         listSeparators(100),
         {}},
        {"101 items", req("ONLINE_SUBMIT_SIGNING_001", repeatList(101, one)), kESTooMany, {}, {}},
        {"2 MiB in all", req("CER_001", twoMiB), "", {""}, {""}},
        {"one byte more", req("CER_001", twoMiBPlus), kESTooMany, {}, {}},
        {"2 MiB over two items",
         req("ONLINE_SUBMIT_SIGNING_001", twoMiB + "," + one),
         kESTooMany,
         {},
         {}},
        {"declaration", req("NTDT_CER_001", decl, {{"GDT_SIGN_PATH", "/T/F"}}), "", {""}, {"/T/F"}},
        {"declaration without path", req("NTDT_CER_001", decl), kESNoGDTPath, {}, {}},
        {"declaration with a bad path",
         req("NTDT_CER_001", decl, {{"GDT_SIGN_PATH", "/T/G"}}),
         "Không tìm thấy GDT_SIGN_PATH",
         {},
         {}},
        {"declaration not XML",
         req("NTDT_CER_001", one, {{"GDT_SIGN_PATH", "/T"}}),
         "XML không hợp lệ",
         {},
         {}},
        {"01 bank and tax",
         req("NTDT_CER_002", bank + "," + bank + "@" + tax, {{"NTDT_SIGN_CODE", "01"}}),
         "",
         {"", ",", "@"},
         {"/DKY_NTHUE_NH/DKY_NTHUE", "/DKY_NTHUE_NH/DKY_NTHUE", "/DKY_DICHVU/TTIN_DANGKY"}},
        {"01 tax only",
         req("NTDT_CER_002", "@" + tax, {{"NTDT_SIGN_CODE", "01"}}),
         "",
         {"@"},
         {"/DKY_DICHVU/TTIN_DANGKY"}},
        {"01 two @",
         req("NTDT_CER_002", bank + "@" + tax + "@", {{"NTDT_SIGN_CODE", "01"}}),
         kESNTDTForm,
         {},
         {}},
        {"01 without @", req("NTDT_CER_002", tax, {{"NTDT_SIGN_CODE", "01"}}), kESNTDTForm, {}, {}},
        {"01 bank part at the tax path",
         req("NTDT_CER_002", tax + "@" + tax, {{"NTDT_SIGN_CODE", "01"}}),
         "Không tìm thấy GDT_SIGN_PATH",
         {},
         {}},
        {"02 list",
         req("NTDT_CER_002", bank + "," + bank, {{"NTDT_SIGN_CODE", "02"}}),
         "",
         {"", ","},
         {"/DKY_NTHUE_NH/DKY_NTHUE", "/DKY_NTHUE_NH/DKY_NTHUE"}},
        {"03 at its path",
         req("NTDT_CER_002", b64("<TBAO_NGUNG><TBAO_NGUNG_NT/></TBAO_NGUNG>"),
             {{"NTDT_SIGN_CODE", "03"}}),
         "",
         {""},
         {"/TBAO_NGUNG/TBAO_NGUNG_NT"}},
        {"04 at its path",
         req("NTDT_CER_002", b64("<TDOI_TKHOAN><TDOI_TKHOAN_NT/></TDOI_TKHOAN>"),
             {{"NTDT_SIGN_CODE", "04"}}),
         "",
         {""},
         {"/TDOI_TKHOAN/TDOI_TKHOAN_NT"}},
        {"05 without @ is the tax part",
         req("NTDT_CER_002", decl, {{"NTDT_SIGN_CODE", "05"}, {"GDT_SIGN_PATH", "/T/F"}}),
         "",
         {"@"},
         {"/T/F"}},
        {"05 bank and tax",
         req("NTDT_CER_002", decl + "@" + decl,
             {{"NTDT_SIGN_CODE", "05"}, {"GDT_SIGN_PATH", "/T/F"}, {"BANK_SIGN_PATH", "/T"}}),
         "",
         {"", "@"},
         {"/T", "/T/F"}},
        {"05 bank without its path",
         req("NTDT_CER_002", decl + "@" + decl,
             {{"NTDT_SIGN_CODE", "05"}, {"GDT_SIGN_PATH", "/T/F"}}),
         kESNoBankPath,
         {},
         {}},
        {"05 without the tax path",
         req("NTDT_CER_002", decl, {{"NTDT_SIGN_CODE", "05"}}),
         kESNTDTForm,
         {},
         {}},
        {"unknown sub-code",
         req("NTDT_CER_002", decl, {{"NTDT_SIGN_CODE", "06"}}),
         "NTDT_SIGN_CODE chưa hỗ trợ: 06",
         {},
         {}},
        {"unknown command",
         req("sign_all", one),
         "Lệnh eSigner SIGN_ALL chưa được triển khai; không thực hiện ký hoặc tải lên",
         {},
         {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = esPlan(c.request);
        // A row with an error text ends here; the checks after it read a plan that such a row does
        // not have.
        if (!c.error.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().text();
        // This stops the test on a wrong count, since the loop below indexes the expected lists by
        // the plan's positions.
        ASSERT_EQ(plan->size(), c.separators.size());
        for (size_t i = 0; i < plan->size(); ++i) {
            EXPECT_EQ((*plan)[i].separator, c.separators[i]) << i;
            if (!c.paths.empty()) {
                EXPECT_EQ((*plan)[i].path, c.paths[i]) << i;
            }
        }
    }
}

// --------------------------------------------------------- certificate checks

TEST(ESignerCertificate, ValidityKeySerialAndTaxCodeFilters) {
    // All rows are judged at this one instant. The validity check takes the time as an argument,
    // so it does not read the clock for itself.
    const auto now = std::chrono::system_clock::now();
    X509Ptr good = certOf(ids().sha256);  // serial 0x0A1B2C3D = 169552957, MST:0101234567
    X509Ptr expired = certOf(ids().expired);
    X509Ptr future = certOf(ids().future);
    X509Ptr ec = parseCertificateDer(stringToBytes(ecCertificateDer()));
    struct Case {
        std::string name;
        X509* cert;
        Json request;
        std::string error;
    };
    // A filter is on when its flag is "true" in any letter case; "false", "no" or no flag leaves
    // it off. SERIAL_NUMBER is a comma list of decimal numbers with blanks allowed, so "12,
    // 169552957 ,9" matches, but the same serial in hexadecimal does not. ACTIVE_CERT_SERIAL
    // counts when SERIAL_NUMBER is absent. The tax code is trimmed and must match in full: "0101"
    // does not pass for 0101234567. A filter that is on without a value refuses the certificate.
    const std::vector<Case> cases = {
        {"no filters", good.get(), Json::object(), ""},
        {"expired", expired.get(), Json::object(), kESCertValidity},
        {"not yet valid", future.get(), Json::object(), kESCertValidity},
        {"not RSA", ec.get(), Json::object(), kESCertNotRSA},
        {"serial in decimal",
         good.get(),
         {{"CHECK_CERT_SERIAL", "TRUE"}, {"SERIAL_NUMBER", "169552957"}},
         ""},
        {"serial in hexadecimal",
         good.get(),
         {{"CHECK_CERT_SERIAL", "true"}, {"SERIAL_NUMBER", "0A1B2C3D"}},
         kESSerialMismatch},
        {"one of several, with blanks",
         good.get(),
         {{"CHECK_CERT_SERIAL", "True"}, {"SERIAL_NUMBER", "12, 169552957 ,9"}},
         ""},
        {"active serial when the first is empty",
         good.get(),
         {{"CHECK_CERT_SERIAL", "true"}, {"ACTIVE_CERT_SERIAL", "169552957"}},
         ""},
        {"active serial ignored when the first is set",
         good.get(),
         {{"CHECK_CERT_SERIAL", "true"},
          {"SERIAL_NUMBER", "1"},
          {"ACTIVE_CERT_SERIAL", "169552957"}},
         kESSerialMismatch},
        {"no serial given", good.get(), {{"CHECK_CERT_SERIAL", "true"}}, kESSerialMismatch},
        {"serial filter off",
         good.get(),
         {{"CHECK_CERT_SERIAL", "false"}, {"SERIAL_NUMBER", "1"}},
         ""},
        {"tax code", good.get(), {{"CHECK_TIN", "TRUE"}, {"TIN_VALID", " 0101234567 "}}, ""},
        {"other tax code",
         good.get(),
         {{"CHECK_TIN", "true"}, {"TIN_VALID", "0101234568"}},
         kESTaxCodeMismatch},
        {"prefix of the tax code",
         good.get(),
         {{"CHECK_TIN", "true"}, {"TIN_VALID", "0101"}},
         kESTaxCodeMismatch},
        {"empty tax code",
         good.get(),
         {{"CHECK_TIN", "true"}, {"TIN_VALID", ""}},
         kESTaxCodeMismatch},
        {"tax filter off", good.get(), {{"CHECK_TIN", "no"}, {"TIN_VALID", "1"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A certificate that failed to parse would be null; stopping here keeps it out of the
        // check.
        ASSERT_NE(c.cert, nullptr);
        auto checked = esCheckCertificate(c.request, c.cert, now);
        // Success is turned into an empty string, so one comparison covers both the accepted and
        // the refused rows.
        EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
    }
}

TEST(ESignerCertificate, TaxCodeInAnyTextAttributeAndAnyCaseOfItsPrefix) {
    test::TempDir dir;
    test::IdentityOptions o;
    o.bits = 1024;
    // Two attributes carry a tax code, and either one may match. The prefix is found in any letter
    // case, and the blanks around "0312345678" are dropped. The CN has no such prefix, so its
    // value "A" does not count as a tax code.
    o.subject = {{"CN", "A"}, {"OU", "mSt: 0312345678 "}, {"O", "MST:999"}};
    auto id = test::makeIdentity(dir.path(), "ou", o);
    X509Ptr cert = certOf(id);
    auto now = std::chrono::system_clock::now();
    EXPECT_TRUE(
        esCheckCertificate({{"CHECK_TIN", "true"}, {"TIN_VALID", "0312345678"}}, cert.get(), now));
    EXPECT_TRUE(esCheckCertificate({{"CHECK_TIN", "true"}, {"TIN_VALID", "999"}}, cert.get(), now));
    EXPECT_FALSE(esCheckCertificate({{"CHECK_TIN", "true"}, {"TIN_VALID", "A"}}, cert.get(), now));
}

// -------------------------------------------------------------------- signing

TEST(ESignerSign, RawItemsUseTheCertificatesHashExceptCER001) {
    struct Case {
        const test::TestIdentity* id;
        std::string code;
        const EVP_MD* md;
        size_t digestLength;
    };
    // The command decides the hash before the certificate does: CER_001 signs with SHA-1 even
    // under a SHA-256 certificate, while ONLINE_XML_CER_001 follows the hash that the certificate
    // was signed with.
    const std::vector<Case> cases = {
        {&ids().sha256, "ONLINE_XML_CER_001", EVP_sha256(), 32},
        {&ids().sha1, "ONLINE_XML_CER_001", EVP_sha1(), 20},
        {&ids().sha256, "CER_001", EVP_sha1(), 20},
        {&ids().sha1, "CER_001", EVP_sha1(), 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.id->certPem);
        test::SoftwareSigner signer(c.id->keyPem, c.id->certPem);
        X509Ptr cert = certOf(*c.id);
        // The second item brings its own "," so the reply is the first signature, a comma, then
        // the second. An item's separator is written before its result, and the first item has
        // none.
        std::vector<esItem> items = {{stringToBytes("first"), "", ""},
                                     {stringToBytes("second"), "", ","}};
        auto joined =
            esSignItems(c.code, items, cert.get(), signer, std::chrono::system_clock::now());
        ASSERT_TRUE(joined) << joined.error().text();
        // Base64 has no comma in its alphabet, so the first comma is the one between the two
        // signatures.
        auto comma = joined->find(',');
        ASSERT_NE(comma, std::string::npos);
        EXPECT_TRUE(verifies(c.id->der, c.md, "first", unb64(joined->substr(0, comma))));
        EXPECT_TRUE(verifies(c.id->der, c.md, "second", unb64(joined->substr(comma + 1))));
        // One call for each item: the signatures are made separately, not over the joined data.
        EXPECT_EQ(signer.signCalls(), 2);
    }
}

TEST(ESignerSign, XmlItemsAreWholeSignedDocuments) {
    test::SoftwareSigner signer(ids().sha256.keyPem, ids().sha256.certPem);
    X509Ptr cert = certOf(ids().sha256);
    // A path makes the item an XML document to be signed at that element; an item with an empty
    // path is signed as raw bytes. The separator "@" must come back in front of the result.
    std::vector<esItem> items = {{stringToBytes(kDeclaration), "/T/F", "@"}};
    auto joined =
        esSignItems("NTDT_CER_002", items, cert.get(), signer, std::chrono::system_clock::now());
    ASSERT_TRUE(joined) << joined.error().text();
    ASSERT_TRUE(joined->starts_with("@"));
    // What follows the separator is the Base64 of the whole document with the signature inside it,
    // not a bare signature.
    std::string doc = bytesToString(unb64(joined->substr(1)));
    // The Signature element goes right behind the signed F and inside the root T. Its filter names
    // the last step of the path: /T/F becomes //F.
    EXPECT_TRUE(doc.starts_with("<T><F><A>1</A></F><Signature")) << doc;
    EXPECT_NE(doc.find("<XPath xmlns=\"http://www.w3.org/2002/06/xmldsig-filter2\" "
                       "Filter=\"intersect\">//F</XPath>"),
              std::string::npos);
}

TEST(ESignerSign, ASignatureThatDoesNotVerifyOrAFailingSignerEndsTheBatch) {
    auto token = std::make_shared<FakeToken>();
    // The id must be {1}, the one that UncheckedSigner asks for.
    token->add({1}, ids().sha256);
    X509Ptr cert = certOf(ids().sha256);
    std::vector<esItem> items = {{stringToBytes("a"), "", ""}, {stringToBytes("b"), "", ","}};
    UncheckedSigner signer(token, cert.get());

    // The token reports success here, and the signer passes the altered signature on. The error
    // can therefore come from nowhere but the batch's own check of the signature against the
    // certificate.
    token->corrupt = true;
    auto bad = esSignItems("CER_001", items, cert.get(), signer, std::chrono::system_clock::now());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "crypto/rsa: verification error");
    EXPECT_EQ(token->digests.size(), 1u);  // nothing after the first failure

    token->corrupt = false;
    // An error from the signer ends the batch with its text unchanged, so the caller still sees
    // the token's own code.
    token->failure = "sign: CKR_DEVICE_REMOVED";
    auto failed =
        esSignItems("CER_001", items, cert.get(), signer, std::chrono::system_clock::now());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "sign: CKR_DEVICE_REMOVED");

    // An empty batch is an error, not an empty success. The token's failure is still set, yet the
    // answer is kESNothingSigned, so the signer is not what decides here.
    EXPECT_EQ(esSignItems("CER_001", {}, cert.get(), signer, std::chrono::system_clock::now())
                  .error()
                  .text(),
              kESNothingSigned);
}

// ------------------------------------------------------------- whole requests

TokenInfo tokenInfo() {
    TokenInfo t;
    // The two slot numbers differ, and identity() takes SlotID, here 3, as the identity's slot.
    // The values are constant, so two listings of one identity compare as equal unless a test
    // changes a field.
    t.SlotID = 3;
    t.NativeSlot = 7;
    t.Label = "Quilla Test";
    t.SerialNumber = "S-1";
    t.DriverPath = "/usr/lib/softhsm/libsofthsm2.so";
    return t;
}

// A request run against identities on a fake token, with the picker, the PIN
// prompt and the PDF signing scripted.
class ESignerRequest : public ::testing::Test {
  protected:
    // The hooks capture this fixture and read its fields when they run, so a test scripts a
    // request by setting fields after SetUp. ESignerFiles copies the hooks, and the copies still
    // read the same fields.
    void SetUp() override {
        TokenServiceHooks th;
        th.newTokenReader = [](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return fail("no hardware in unit tests");
        };
        th.signingMode = [] { return SigningModeView{}; };
        svc = std::make_shared<TokenService>("/x.so", th);
        // The first listing gives the identities to choose from, and the next one is compared with
        // the choice before signing. From the second call on, relisted is returned when set, so a
        // test can swap the token in between. The count runs on over requests: a test that uses
        // relisted has to set listings to 0 before each run, or the first listing would already
        // return it.
        hooks.enumerate = [this](TokenService&) -> Result<std::vector<vnptIdentity>> {
            ++listings;
            if (listings > 1 && relisted) {
                return *relisted;
            }
            if (listError) {
                return fail(*listError);
            }
            return listed;
        };
        // The answer is an index into the rows shown, which are those left after the certificate
        // filters. Rows and runs are counted even when the answer is an error.
        hooks.choose = [this](const std::vector<vnptIdentity>& list) -> Result<int64_t> {
            pickerRows = list.size();
            ++pickerRuns;
            return pickerAnswer;
        };
        // The prompt is recorded before the scripted error, so a cancelled prompt is counted too.
        // Otherwise it calls sign with the PIN that FakeToken accepts and returns the outcome, so
        // the signing itself happens inside the prompt.
        hooks.promptPINAndSign = [this](const std::string& company, const std::string& taxCode,
                                        const std::string& purpose, const std::string& mode,
                                        const SignWithPIN& sign) -> Status {
            prompts.push_back({company, taxCode, purpose, mode});
            if (promptError) {
                return fail(*promptError);
            }
            return sign("123456");
        };
        // Asks the signer for one signature over a fixed 32-byte digest, so a PDF request reaches
        // the token like any other. The signature itself is dropped and "%signed" is added to the
        // input; a PDF signed twice ends in "%signed%signed".
        hooks.signPDF = [this](const Bytes& pdf, X509*, InvoiceSigner& signer) -> Result<Bytes> {
            auto sig = signer.Sign(Bytes(32, 1));
            // A refused signature returns before pdfRuns is raised, so that counter holds
            // successful signings.
            if (!sig) {
                return std::unexpected(sig.error());
            }
            Bytes out = pdf;
            std::string tail = "%signed";
            out.insert(out.end(), tail.begin(), tail.end());
            ++pdfRuns;
            return out;
        };
        hooks.now = [] { return std::chrono::system_clock::now(); };
    }

    // Adds the key to the token and describes the certificate as a listing would. The id in the
    // description must be the one the key is filed under, or SignHash could not find it. All
    // identities share the fixture's one token, and their token data and mode are equal.
    vnptIdentity identity(const test::TestIdentity& id, uint8_t certID) {
        token->add({certID}, id);
        vnptIdentity v;
        v.token = tokenInfo();
        auto info = certificateInfoFromDer(stringToBytes(id.der));
        EXPECT_TRUE(info);
        v.cert = *info;
        v.cert.ID = {certID};
        v.slot = v.token.SlotID;
        v.local = token;
        v.mode = "local";
        return v;
    }

    // Passes the request straight to the bridge, without a file session. With a file, its bytes
    // are signed in place of BASE64_VALUE, and pdf tells whether they are a PDF.
    Json run(const Json& request, const Bytes* file = nullptr, bool pdf = false) {
        return handleESignerRequest(request, *svc, file, pdf, hooks);
    }

    std::shared_ptr<TokenService> svc;
    std::shared_ptr<FakeToken> token = std::make_shared<FakeToken>();
    ESignerHooks hooks;
    std::vector<vnptIdentity> listed;
    // When set, the identities returned from the second listing on.
    std::optional<std::vector<vnptIdentity>> relisted;
    std::optional<std::string> listError;
    int listings = 0;
    Result<int64_t> pickerAnswer = int64_t{0};
    int pickerRuns = 0;
    size_t pickerRows = 0;
    std::optional<std::string> promptError;
    // One entry for each prompt: company, tax code, purpose and mode.
    std::vector<std::array<std::string, 4>> prompts;
    int pdfRuns = 0;
};

TEST_F(ESignerRequest, CertificateQueryAnswersTheCertificateWithoutAPrompt) {
    listed = {identity(ids().sha256, 1)};
    Json r = run({{"CODE", "cer_check_ntdt"}});
    EXPECT_EQ(r["CODE"], "CER_CHECK_NTDT");
    EXPECT_EQ(r["SUCCESS"], "TRUE");
    EXPECT_EQ(r["STATUS"], true);
    EXPECT_EQ(r["PIN_CODE"], "");
    // The serial 0x0A1B2C3D is written without its leading zero.
    EXPECT_EQ(r["HEX_SERIAL"], "A1B2C3D");
    EXPECT_EQ(unb64(r["CERT"]), stringToBytes(ids().sha256.der));
    // The chain is a DER SEQUENCE, tag 0x30, around the certificates; here it holds just the one.
    EXPECT_EQ(unb64(r["CERT_CHAIN"]), der::tlv(0x30, stringToBytes(ids().sha256.der)));
    EXPECT_EQ(r["CERT_SUBJECT"],
              "UID=MST:0101234567,O=Quilla Test,CN=Nguy\xE1\xBB\x85n V\xC4\x83n A");
    // The test certificate names itself as issuer.
    EXPECT_EQ(r["CERT_ISSUER"], r["CERT_SUBJECT"]);
    // Valid from yesterday for 365 days (UTC dates).
    auto day = [](std::chrono::system_clock::time_point t) {
        std::time_t tt = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char b[16];
        std::strftime(b, sizeof b, "%d/%m/%Y", &tm);
        return std::string(b);
    };
    auto now = std::chrono::system_clock::now();
    std::string from = r["NGAY_HLUC"], to = r["NGAY_HHAN"];
    // Two dates are accepted because midnight UTC may pass between making the certificate and this
    // check. Made on day D, it starts on D-1: that is now - 24h on day D and now - 48h on the day
    // after. The end date shifts in the same way, from 365 to 364 days ahead.
    EXPECT_TRUE(from == day(now - 24h) || from == day(now - 48h)) << from;
    EXPECT_TRUE(to == day(now + 365 * 24h) || to == day(now + 364 * 24h)) << to;
    EXPECT_FALSE(r.contains("SIGNED_CONTENT"));
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(token->digests.empty());
    // Keys come out in byte order.
    std::string text = writeJsonCompact(r);
    // "CERT" is a prefix of "CERT_CHAIN" and sorts before it and before "CODE", so it opens the
    // reply.
    EXPECT_TRUE(text.starts_with("{\"CERT\":")) << text;
}

TEST_F(ESignerRequest, PlanningFailuresNeverReachTheToken) {
    listed = {identity(ids().sha256, 1)};
    // The three refusals are a value that is not Base64, a declaration without its path, and an
    // unknown command.
    for (const Json& request :
         {Json{{"CODE", "CER_001"}, {"BASE64_VALUE", "###"}},
          Json{{"CODE", "NTDT_CER_001"}, {"BASE64_VALUE", b64("x")}}, Json{{"CODE", "UNKNOWN"}}}) {
        Json r = run(request);
        EXPECT_EQ(r["SUCCESS"], "FALSE") << r.dump();
    }
    // A usable identity is listed, so these zeros come from the refusal itself: planning is over
    // before the first listing.
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(token->digests.empty());
}

TEST_F(ESignerRequest, ListFailuresFiltersAndThePicker) {
    listError = "Có nhiều USB; chọn thiết bị ở đầu ứng dụng trước khi ký";
    Json request = {{"CODE", "ONLINE_XML_CER_001"}, {"BASE64_VALUE", b64("data")}};
    EXPECT_EQ(run(request)["ERROR"], *listError);
    listError.reset();

    listed = {identity(ids().expired, 1), identity(ids().future, 2)};
    // Both certificates are outside their validity, so no row is left and the picker is not
    // opened.
    EXPECT_EQ(run(request)["ERROR"], kESNoCertificate);
    EXPECT_EQ(pickerRuns, 0);

    // Two pass: the picker chooses the second, which signs.
    listed = {identity(ids().sha256, 1), identity(ids().expired, 2), identity(ids().second, 3)};
    // The index counts the filtered rows. The expired certificate is gone, so row 1 is second,
    // although position 1 of the full listing is the expired one.
    pickerAnswer = int64_t{1};
    Json r = run(request);
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    EXPECT_EQ(pickerRows, 2u);
    EXPECT_EQ(unb64(r["CERT"]), stringToBytes(ids().second.der));
    EXPECT_TRUE(verifies(ids().second.der, EVP_sha256(), "data", unb64(r["SIGNED_CONTENT"])));

    // The tax-code filter leaves one: no picker.
    request["CHECK_TIN"] = "true";
    // The expired certificate has this tax code too, but its dates already rule it out, so second
    // stands alone and the count of picker runs stays at 1.
    request["TIN_VALID"] = "0309999999";
    r = run(request);
    EXPECT_EQ(r["SUCCESS"], "TRUE");
    EXPECT_EQ(pickerRuns, 1);

    // Without the filter two rows pass again, so the picker is back and its answer matters.
    request.erase("CHECK_TIN");
    pickerAnswer = fail("Đã hủy chọn chứng thư");
    EXPECT_EQ(run(request)["ERROR"], "Đã hủy chọn chứng thư");
    // Two rows are shown, so 2 is the first index past the end and -1 lies before the start. Both
    // are answered as a cancelled choice and must not be used as an index.
    for (int64_t outside : {int64_t{2}, int64_t{-1}}) {
        pickerAnswer = outside;
        EXPECT_EQ(run(request)["ERROR"], kESChoiceCancelled);
    }
    EXPECT_EQ(prompts.size(), 2u);  // only the two runs that signed
}

TEST_F(ESignerRequest, ThePromptShowsTheSubjectTaxCodePurposeAndMode) {
    listed = {identity(ids().sha256, 1)};
    std::string item = b64("x");
    // TIN_VALID reaches the prompt as sent, with its leading blank; CHECK_TIN is absent, so it
    // filters nothing here. Two items in the list are announced as two documents.
    run({{"CODE", "online_submit_signing_001"},
         {"BASE64_VALUE", item + "," + item},
         {"TIN_VALID", " 0101234567"}});
    // For a path under LAY_LAI_MAT_KHAU the purpose is a sentence about recovering the password,
    // in place of the command and the document count.
    run({{"CODE", "NTDT_CER_001"},
         {"BASE64_VALUE", b64("<LAY_LAI_MAT_KHAU><X>1</X></LAY_LAI_MAT_KHAU>")},
         {"GDT_SIGN_PATH", "/LAY_LAI_MAT_KHAU/X"}});
    Bytes file = stringToBytes("doc");
    // A file request has no items in its value and is announced as one document.
    run({{"CODE", "OFFLINE_SIGN_002"}}, &file, false);
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0][0], "Nguy\xE1\xBB\x85n V\xC4\x83n A");
    EXPECT_EQ(prompts[0][1], " 0101234567");
    EXPECT_EQ(prompts[0][2], "Thuế điện tử · ONLINE_SUBMIT_SIGNING_001 · 2 tài liệu");
    EXPECT_EQ(prompts[0][3], "local");
    EXPECT_EQ(prompts[1][2], "Thuế điện tử · Xác nhận lấy lại mật khẩu đăng ký");
    EXPECT_EQ(prompts[2][2], "Thuế điện tử · OFFLINE_SIGN_002 · 1 tài liệu");
}

TEST_F(ESignerRequest, PromptFailuresAndAChangedIdentityAreAnsweredWithoutSigning) {
    listed = {identity(ids().sha256, 1)};
    Json request = {{"CODE", "CER_001"}, {"BASE64_VALUE", b64("x")}};
    promptError = "Người dùng đã hủy nhập mã PIN.";
    Json r = run(request);
    // The user's refusal is answered with the prompt's own text, in both ERROR and MESSAGE.
    EXPECT_EQ(r["ERROR"], *promptError);
    EXPECT_EQ(r["MESSAGE"], *promptError);
    EXPECT_EQ(r["SIGNED_CONTENT"], "");
    promptError.reset();

    // The token was swapped while the user typed the PIN.
    for (auto change :
         {+[](vnptIdentity& v) { v.token.SerialNumber = "S-2"; },
          +[](vnptIdentity& v) { v.slot = 9; }, +[](vnptIdentity& v) { v.mode = "online"; }}) {
        // Each pass starts from a fresh copy and changes one thing: the token's serial number, the
        // slot or the mode. Any one of them is enough to refuse the signing, even with the same
        // certificate.
        relisted = listed;
        change(relisted->front());
        listings = 0;
        EXPECT_EQ(run(request)["ERROR"], kESIdentityChanged);
    }
    // Here the token data, slot and mode stay the same and the certificate differs, which must be
    // refused too.
    relisted = std::vector<vnptIdentity>{identity(ids().second, 2)};
    listings = 0;
    EXPECT_EQ(run(request)["ERROR"], kESIdentityChanged);
    // One cancelled prompt and four changed identities have run, and no digest has reached the
    // token: the comparison comes before the signing, not after it.
    EXPECT_TRUE(token->digests.empty());

    // The same identity listed again signs.
    relisted = listed;
    // Without this reset the first listing would also come from relisted, and the test would no
    // longer compare two separate answers.
    listings = 0;
    EXPECT_EQ(run(request)["SUCCESS"], "TRUE");
    EXPECT_EQ(token->digests.size(), 1u);
}

TEST_F(ESignerRequest, FileRequestsAnswerTheSignatureOrTheSignedPDF) {
    listed = {identity(ids().sha256, 1)};
    Bytes doc = stringToBytes("word document");
    // The reply is a signature over the file's bytes, with the hash of the certificate; the value
    // in BASE64_VALUE plays no part. For such a file SIGNATURE and SIGNED_CONTENT hold the same
    // text.
    Json r = run({{"CODE", "OFFLINE_SIGN_002"}, {"BASE64_VALUE", "ignored"}}, &doc, false);
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    EXPECT_EQ(r["SIGNATURE"], r["SIGNED_CONTENT"]);
    EXPECT_FALSE(r.contains("SIGNED_PDF"));
    EXPECT_TRUE(
        verifies(ids().sha256.der, EVP_sha256(), "word document", unb64(r["SIGNED_CONTENT"])));

    Bytes pdf = stringToBytes(fakePdf("body"));
    r = run({{"CODE", "OFFLINE_SIGN_002"}}, &pdf, true);
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    // A signed PDF carries its signature inside, so SIGNATURE is empty and the whole new document
    // is returned in SIGNED_PDF and SIGNED_CONTENT.
    EXPECT_EQ(r["SIGNATURE"], "");
    EXPECT_EQ(r["SIGNED_PDF"], r["SIGNED_CONTENT"]);
    EXPECT_EQ(bytesToString(unb64(r["SIGNED_PDF"])), fakePdf("body") + "%signed");
    EXPECT_EQ(pdfRuns, 1);
}

// ---------------------------------------------------------------- file session

class ESignerFiles : public ESignerRequest {
  protected:
    // The base SetUp has to run first, because the session takes a copy of the hooks; copied
    // earlier, they would be empty. Replacing a member of hooks afterwards does not reach the
    // session, but changing the fixture's fields does.
    void SetUp() override {
        ESignerRequest::SetUp();
        listed = {identity(ids().sha256, 1)};
        session.hooks = hooks;
        session.tempParent = work.path();
        session.chooser = [this](bool xmlOnly) -> Result<std::string> {
            // The request is noted before the scripted error, so cancelled choices are counted as
            // well.
            xmlOnlyAsked.push_back(xmlOnly);
            if (chooserError) {
                return fail(*chooserError);
            }
            return chosen;
        };
    }

    // Puts a file into the user's folder and has the chooser return it.
    std::string pick(const std::string& name, const std::string& bytes) {
        chosen = files.file(name);
        test::writeFile(chosen, bytes);
        return chosen;
    }

    // Goes through the file session, unlike run(), which calls the bridge directly and knows
    // nothing of a chosen file.
    Json request(const std::string& code, Json extra = Json::object()) {
        Json r = {{"CODE", code}};
        for (auto& [k, v] : extra.items()) {
            r[k] = v;
        }
        return session.handle(r, *svc);
    }

    // The working folders in the session's temporary folder.
    std::vector<std::string> folders() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(work.path())) {
            out.push_back(e.path().string());
        }
        return out;
    }

    // The first folder plays the user's own and the second is where the session makes its copies.
    // Both are declared before the session, so they are destroyed after it.
    test::TempDir files, work;
    esFileSession session;
    std::string chosen;
    std::optional<std::string> chooserError;
    std::vector<bool> xmlOnlyAsked;
};

TEST_F(ESignerFiles, KindsOfChosenFiles) {
    const std::string pdf = "%PDF-1.4\n%%EOF\n";
    const std::string xml = "<a/>";
    struct Case {
        std::string code, name, bytes, want;  // want: the kind code, or the error text
    };
    // The kind follows the extension in any letter case, and a PDF must also begin with "%PDF-";
    // those five bytes are enough. JFU_001 accepts XML and refuses a PDF. XML has its own limit,
    // kESXmlFileMaxBytes, while a .doc of 3 << 20 = 3145728 bytes passes. Both limits are
    // inclusive. A file over kESFileMaxBytes is answered with kESNotRegular, and an empty one with
    // kESEmptyOrLarge.
    const std::vector<Case> cases = {
        {"CHOOSE_FILE", "to khai.PDF", pdf, "1"},
        {"jfu_pluc_001", "a.pdf", pdf, "1"},
        {"JFU_001", "a.pdf", pdf, kESUnsupportedKind},
        {"CHOOSE_FILE", "fake.pdf", "%PDX-1.4 no", kESUnsupportedKind},
        {"CHOOSE_FILE", "short.pdf", "%PDF", kESUnsupportedKind},
        {"CHOOSE_FILE", "header.pdf", "%PDF-", "1"},
        {"CHOOSE_FILE", "phu luc.doc", "word", "7"},
        {"CHOOSE_FILE", "bang.XLS", "excel", "5"},
        {"JFU_001", "tk.xml", xml, "9"},
        {"JFU_001", "tk.Xml", xml, "9"},
        {"CHOOSE_FILE", "tk.xml", xml, "9"},
        {"CHOOSE_FILE", "big.xml", std::string(kESXmlFileMaxBytes + 1, 'x'), kESUnsupportedKind},
        {"CHOOSE_FILE", "edge.xml", std::string(kESXmlFileMaxBytes, 'x'), "9"},
        {"CHOOSE_FILE", "big.doc", std::string(3 << 20, 'x'), "7"},
        {"CHOOSE_FILE", "new.docx", "word", kESUnsupportedKind},
        {"CHOOSE_FILE", "sheet.xlsx", "excel", kESUnsupportedKind},
        {"CHOOSE_FILE", "noextension", "data", kESUnsupportedKind},
        {"CHOOSE_FILE", "empty.doc", "", kESEmptyOrLarge},
        {"CHOOSE_FILE", "exact.doc", std::string(kESFileMaxBytes, 'x'), "7"},
        {"CHOOSE_FILE", "over.doc", std::string(kESFileMaxBytes + 1, 'x'), kESNotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.name);
        pick(c.name, c.bytes);
        Json r = request(c.code);
        // A row that expects an error still fails if the choice succeeds, because its error text
        // is then compared with a kind code.
        if (r["SUCCESS"] == "TRUE") {
            EXPECT_EQ(r["TKHAI_FORMAT"], c.want);
            EXPECT_EQ(r["FILE_NAME"], c.name);
            // The path in the reply leads to the session's copy, which must hold the same bytes as
            // the chosen file.
            EXPECT_EQ(test::readFile(r["FULL_PATH_URL"]), c.bytes);
        } else {
            EXPECT_EQ(r["ERROR"], c.want);
        }
        std::filesystem::remove(chosen);
    }
    // Only JFU_001 asks for XML files alone.
    ASSERT_EQ(xmlOnlyAsked.size(), cases.size());
    // The sizes are equal, so the chooser ran once for each row and position i belongs to row i.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(xmlOnlyAsked[i], cases[i].code == "JFU_001") << i;
    }
}

TEST_F(ESignerFiles, SpecialFilesAreRefusedWithoutFollowingOrBlocking) {
    pick("real.doc", "word");
    // Opening a FIFO for reading normally waits until someone writes. Nobody does here, so a plain
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(files.file("pipe.doc").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(files.file("real.doc").c_str(), files.file("link.doc").c_str()), 0);
    ASSERT_EQ(::mkdir(files.file("folder.doc").c_str(), 0700), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {files.file("pipe.doc"), kESNotRegular},    // opening it must not wait for a writer
        {files.file("link.doc"), kESNotRegular},    // even to a regular file
        {files.file("folder.doc"), kESNotRegular},  //
        {"/dev/null", kESNotRegular},               // a device
        {files.file("missing.doc"), kESCannotOpen},
        {"", kESCannotOpen},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        chosen = path;
        Json r = request("CHOOSE_FILE");
        EXPECT_EQ(r["SUCCESS"], "FALSE");
        EXPECT_EQ(r["ERROR"], want);
    }
    // A refused choice must not leave even an empty working folder.
    EXPECT_TRUE(folders().empty());
}

TEST_F(ESignerFiles, ThePrivateWorkingCopyIsReplacedAndRemoved) {
    pick("first.doc", "one");
    Json first = request("CHOOSE_FILE");
    ASSERT_EQ(first["SUCCESS"], "TRUE") << first.dump();
    std::string copy = first["FULL_PATH_URL"];
    std::string folder = std::filesystem::path(copy).parent_path().string();
    EXPECT_EQ(folder, session.workingFolder());
    EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("quilla-esigner-"));
    EXPECT_EQ(std::filesystem::path(copy).filename(), "first.doc");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well as the permissions, so the folder's
    // mode must be exactly 0700 and the copy's exactly 0600, whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A failed choice leaves the copy; it can still be signed.
    chooserError = kESChooserCancelled;
    // The chooser fails here; in the next request it succeeds but names a file that is missing.
    // Neither may touch the copy made before.
    EXPECT_EQ(request("CHOOSE_FILE")["ERROR"], kESChooserCancelled);
    chooserError.reset();
    chosen = files.file("missing.doc");
    EXPECT_EQ(request("CHOOSE_FILE")["ERROR"], kESCannotOpen);
    EXPECT_EQ(folders(), std::vector<std::string>{folder});
    EXPECT_EQ(request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", copy}, {"LOAI_HSO", "2"}})["SUCCESS"],
              "TRUE");

    // A new choice replaces the folder; the old path can no longer be signed.
    pick("second.xls", "two");
    Json second = request("CHOOSE_FILE");
    ASSERT_EQ(second["SUCCESS"], "TRUE");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(folders().size(), 1u);
    // The path was valid a moment ago, but the session accepts its present copy and no earlier
    // one.
    EXPECT_EQ(request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", copy}, {"LOAI_HSO", "2"}})["ERROR"],
              kESChooseAgain);

    // Closing removes the folder and forgets the copy, so the path that was valid until now is
    // refused as well.
    session.close();
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(session.workingFolder().empty());
    EXPECT_EQ(request("OFFLINE_SIGN_002",
                      {{"URL_FILE_NAME", second["FULL_PATH_URL"]}, {"LOAI_HSO", "2"}})["ERROR"],
              kESChooseAgain);
}

TEST_F(ESignerFiles, SigningTheCopy) {
    const std::string declaration = fakePdf("declaration");
    pick("to khai.pdf", declaration);
    Json chosenPdf = request("CHOOSE_FILE");
    std::string pdfCopy = chosenPdf["FULL_PATH_URL"];
    // The session signs the copy it made itself; any other path in the request is answered with a
    // demand to choose again.
    EXPECT_EQ(request("OFFLINE_SIGN_002",
                      {{"URL_FILE_NAME", "/tmp/other.pdf"}, {"LOAI_HSO", "1"}})["ERROR"],
              kESChooseAgain);
    // LOAI_HSO has to fit the kind of the copy: "1" goes with a PDF and "2" with a Word or Excel
    // file. A mismatch is refused even though the path is right.
    EXPECT_EQ(request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", pdfCopy}, {"LOAI_HSO", "2"}})["ERROR"],
              kESSignableKinds);

    // Signed twice: the second signing starts from the first one's output,
    // which also replaced the copy on the disk.
    for (const std::string& want : {declaration + "%signed", declaration + "%signed%signed"}) {
        Json r = request("offline_sign_002", {{"URL_FILE_NAME", pdfCopy}, {"LOAI_HSO", "1"}});
        ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
        EXPECT_EQ(bytesToString(unb64(r["SIGNED_PDF"])), want);
        EXPECT_EQ(test::readFile(pdfCopy), want);
        struct stat st {};
        ASSERT_EQ(::stat(pdfCopy.c_str(), &st), 0);
        // The signed PDF is written back to the copy, and that must not loosen its mode.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // XML copies are not signed in this flow (Office OOXML files cannot even be chosen).
    pick("tk.xml", "<a/>");
    std::string xmlCopy = request("CHOOSE_FILE")["FULL_PATH_URL"];
    // Neither value of LOAI_HSO opens a way to sign an XML copy.
    for (const char* kind : {"1", "2"}) {
        EXPECT_EQ(
            request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", xmlCopy}, {"LOAI_HSO", kind}})["ERROR"],
            kESSignableKinds);
    }
    pick("phu luc.doc", "word bytes");
    std::string docCopy = request("CHOOSE_FILE")["FULL_PATH_URL"];
    EXPECT_EQ(request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", docCopy}, {"LOAI_HSO", "1"}})["ERROR"],
              kESSignableKinds);
    Json r = request("OFFLINE_SIGN_002", {{"URL_FILE_NAME", docCopy}, {"LOAI_HSO", "2"}});
    ASSERT_EQ(r["SUCCESS"], "TRUE") << r.dump();
    EXPECT_EQ(r["SIGNATURE"], r["SIGNED_CONTENT"]);
    EXPECT_TRUE(verifies(ids().sha256.der, EVP_sha256(), "word bytes", unb64(r["SIGNATURE"])));
    EXPECT_EQ(test::readFile(docCopy), "word bytes");  // a detached signature leaves the file

    // Every other command goes on to the bridge's commands.
    EXPECT_EQ(request("CHECK_VERSION")["RESULT"], "SUCC");
    EXPECT_EQ(request("CER_002")["HEX_SERIAL"], "A1B2C3D");
}

}  // namespace
}  // namespace quilla
