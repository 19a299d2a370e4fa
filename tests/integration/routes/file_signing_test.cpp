// The file-signing route's work without the HTTP server: both XML kinds
// checked by xmlsec1, the text trailer by openssl, every refusal made before
// the token is asked to sign, and the certificate list rows. The token is a
// software key behind the token service's own identity list.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/file_routes.hpp"
#include "service/xml/file_signature.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/helpers.hpp"
#include "support/pdf_samples.hpp"
#include "support/signature_checks.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"
#include "token/records.hpp"
#include "token/signing_identities.hpp"

namespace quilla::test {
namespace {

constexpr const char* kPin = "123456";

const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HDon>\n  <DLHDon Id=\"_INV-7\"><TTChung><PBan>2.0.1</PBan></TTChung>"
    "<NDHDon><NBan><Ten>C\xC3\xB4ng ty A &amp; B</Ten></NBan></NDHDon></DLHDon>\n"
    "  <DLQRCode/>\n  <DSCKS><NBan /><NMua /></DSCKS>\n</HDon>\n";

// The token as the signing identities reach it: a software key that checks
// the PIN and counts its signatures.
class SoftwareToken : public TokenAccess {
  public:
    explicit SoftwareToken(const TestIdentity& id) : key_(id.keyPem, id.certPem) {}
    Result<std::vector<TokenInfo>> ListTokens() override { return fail("not here"); }
    Result<std::vector<CertificateInfo>> ListCertificates(uint64_t) override {
        return fail("not here");
    }
    Result<Bytes> SignHash(uint64_t, const std::string& pin, const Bytes&,
                           const Bytes& digest) override {
        ++signatures;
        if (pin != kPin) {
            return fail("CKR_PIN_INCORRECT");
        }
        return key_.Sign(digest);
    }
    Result<Bytes> SignRawData(uint64_t slot, const std::string& pin, const Bytes& id,
                              const Bytes& data) override {
        return SignHash(slot, pin, id, sha256(bytesToString(data)));
    }
    int signatures = 0;

  private:
    SoftwareSigner key_;
};

class OneTokenRouter : public LocalTokenRouter {
  public:
    OneTokenRouter(TokenInfo token, std::vector<CertificateInfo> certs,
                   std::shared_ptr<TokenAccess> access)
        : token_(std::move(token)), certs_(std::move(certs)), access_(std::move(access)) {}
    Result<std::vector<TokenInfo>> ScanTokens() override { return std::vector<TokenInfo>{token_}; }
    bool scanYielded(const Error&) const override { return false; }
    std::vector<CertificateInfo> scannedCertificates(uint64_t) override { return certs_; }
    void Close() override {}
    std::shared_ptr<TokenAccess> access() override { return access_; }

  private:
    TokenInfo token_;
    std::vector<CertificateInfo> certs_;
    std::shared_ptr<TokenAccess> access_;
};

class FileSigning : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        IdentityOptions o;
        o.subject = {{"CN", "Nguy\xE1\xBB\x85n V\xC4\x83n A"},
                     {"O", "Quilla Test"},
                     {"O", "Chi nh\xC3\xA1nh"},
                     {"OU", "K\xE1\xBA\xBF to\xC3\xA1n"},
                     {"emailAddress", "subject@example.vn"}};
        o.subjectAltName = "email:a@example.vn,email:b@example.vn";
        o.serialHex = "00C0FFEE";
        signer_ = new TestIdentity(makeIdentity(keys_->path(), "signer", o));
        IdentityOptions plain;
        plain.subject = {{"CN", "Second"}, {"emailAddress", "second@example.vn"}};
        second_ = new TestIdentity(makeIdentity(keys_->path(), "second", plain));
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete second_;
        delete keys_;
    }

    void SetUp() override {
        // The e-invoice signature writes its diagnostics below the working folder.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(work_.path());
        useCertificates({certificate(*signer_, 1)});
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    static CertificateInfo certificate(const TestIdentity& id, uint8_t tag) {
        auto c = certificateInfoFromDer(stringToBytes(id.der));
        EXPECT_TRUE(c);
        c->ID = {tag};
        return *c;
    }

    // A token service whose one token holds `certs`, refreshed once.
    void useCertificates(std::vector<CertificateInfo> certs) {
        token_ = std::make_shared<SoftwareToken>(*signer_);
        TokenInfo t{.NativeSlot = 0,
                    .SlotID = 7,
                    .Label = "Quilla Test",
                    .Manufacturer = "SoftHSM",
                    .Model = "x",
                    .SerialNumber = "SER-1",
                    .DriverPath = "/usr/lib/x.so"};
        TokenServiceHooks hooks;
        hooks.newTokenReader =
            [=, this](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
            return std::make_shared<OneTokenRouter>(t, certs, token_);
        };
        hooks.signingMode = [] { return SigningModeView{}; };
        svc_ = std::make_shared<TokenService>("/usr/lib/x.so", hooks);
        ASSERT_TRUE(svc_->updateHardwareStatus());
    }

    SignFileResponse sign(const std::string& name, const std::string& data, Json extra = {}) {
        Json body = {{"fileName", name}, {"fileData", base64Encode(data)}, {"pin", kPin}};
        for (auto& [k, v] : extra.items()) {
            body[k] = v;
        }
        return signUploadedFile(*svc_, writeJson(body));
    }
    static std::string decoded(const SignFileResponse& r) {
        auto b = base64Decode(r.SignedData);
        EXPECT_TRUE(b) << r.SignedData.substr(0, 80);
        return b ? bytesToString(*b) : std::string();
    }

    TempDir work_;
    std::filesystem::path old_;
    std::shared_ptr<SoftwareToken> token_;
    std::shared_ptr<TokenService> svc_;
    static TempDir* keys_;
    static TestIdentity* signer_;
    static TestIdentity* second_;
};
TempDir* FileSigning::keys_ = nullptr;
TestIdentity* FileSigning::signer_ = nullptr;
TestIdentity* FileSigning::second_ = nullptr;

TEST_F(FileSigning, AnyXmlGetsAnEnvelopedSignatureThatXmlsecAccepts) {
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"prefixes, comments and a processing instruction",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?style x?>\n<!-- top -->\n"
         "<doc xmlns:x=\"urn:x\"><!-- c --><x:a b=\"1\" x:c='2'>text &amp; more</x:a>\n"
         "<e/></doc>\n<!-- after -->\n"},
        {"a default namespace", "<r xmlns=\"urn:r\"><a>1</a><b xmlns=\"\">2</b></r>"},
        {"CDATA, references and Vietnamese text",
         "<hoso><![CDATA[<not markup> & ]]><t q=\"&quot;&#x41;\">Ti\xE1\xBB\x81n &#8364;</t>"
         "\r\n</hoso>"},
        {"an empty root", "<empty/>"},
        {"an invoice root without the signature list",
         "<HDon><DLHDon Id=\"_X\"><a>1</a></DLHDon></HDon>"},
    };
    for (const auto& [name, doc] : documents) {
        SCOPED_TRACE(name);
        auto prepared = prepareXmlFile(doc);
        ASSERT_TRUE(prepared) << prepared.error().text();
        EXPECT_EQ(prepared->kind, XmlFileKind::Enveloped);
        SoftwareSigner signer(signer_->keyPem, signer_->certPem);
        auto signedXml = signXmlFile(doc, *prepared, signer, signer.Certificate());
        ASSERT_TRUE(signedXml) << signedXml.error().text();
        EXPECT_EQ(signer.signCalls(), 1);
        auto ok = xmlsecVerify(*signedXml, signer_->certPem);
        EXPECT_EQ(ok.exitCode, 0) << ok.err << "\n" << *signedXml;
        // The signature is the root's last child; the document around it stays.
        size_t at = signedXml->find("<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(xmlDeclarationOf(*signedXml), xmlDeclarationOf(doc));
        std::string tail = signedXml->substr(signedXml->find("</Signature>", at) + 12);
        EXPECT_TRUE(tail.starts_with("</")) << tail;

        // Any change to the signed content breaks it.
        std::string tampered = *signedXml;
        size_t gt = tampered.find('>', xmlDeclarationOf(tampered).size());
        tampered.insert(gt + 1, "<added/>");
        EXPECT_NE(xmlsecVerify(tampered, signer_->certPem).exitCode, 0) << tampered;
    }
}

TEST_F(FileSigning, AnInvoiceGetsTheSellersSignature) {
    auto prepared = prepareXmlFile(kInvoice);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->kind, XmlFileKind::EInvoice);
    EXPECT_EQ(prepared->invoiceId, "INV-7");
    SoftwareSigner signer(signer_->keyPem, signer_->certPem);
    auto signedXml = signXmlFile(kInvoice, *prepared, signer, signer.Certificate());
    ASSERT_TRUE(signedXml) << signedXml.error().text();
    EXPECT_NE(signedXml->find("<DSCKS><NBan><Signature Id=\"SignatureId-NBan-INV-7\""),
              std::string::npos);
    auto ok = xmlsecVerify(*signedXml, signer_->certPem, {"--id-attr:Id", "DLHDon"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST_F(FileSigning, XmlThatCannotBeSignedIsRefusedBeforeSigning) {
    std::string deep;
    for (int i = 0; i < 300; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 300; ++i) {
        deep += "</a>";
    }
    std::string manyAttributes = "<a";
    for (int i = 0; i < 1001; ++i) {
        manyAttributes += " a" + std::to_string(i) + "=\"1\"";
    }
    manyAttributes += "/>";
    std::string twice = kInvoice;
    twice.replace(twice.find("<DLQRCode/>"), 11, "<X Id=\"_INV-7\"/>");
    std::string attributeOnSlot = kInvoice;
    attributeOnSlot.replace(attributeOnSlot.find("<NBan />"), 8, "<NBan a=\"1\"/>");
    std::string noSellerSlot = attributeOnSlot;
    noSellerSlot.replace(noSellerSlot.find("</NBan></NDHDon>"), 7, "</NBan >");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<a><b></a>", "line 1: Opening and ending tag mismatch: b line 1 and a"},
        {"<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
         "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>"
         "<lolz>&lol2;</lolz>",
         "a document type declaration (DOCTYPE) is not accepted"},
        {"<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r/>",
         "a document type declaration (DOCTYPE) is not accepted"},
        {deep, "line 1: elements are nested deeper than 256 levels"},
        {manyAttributes, "a tag has more than 1000 attributes"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>x</r>",
         "the document must be encoded in UTF-8, not ISO-8859-1"},
        {"<r>\xE9t\xE9</r>", "the document is not UTF-8 text"},
        {"", "line 1: Document is empty"},
        {twice, "more than one element has Id='_INV-7'"},
        // The text search would put the signature into the seller's data.
        {attributeOnSlot, "the signature would not be placed in /HDon/DSCKS/NBan"},
        {noSellerSlot, "target node '/HDon/DSCKS/NBan' not found for signature insertion"},
    };
    for (const auto& [doc, error] : cases) {
        SCOPED_TRACE(error);
        auto prepared = prepareXmlFile(doc);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().text(), error);
    }
    // Through the route: the XML prefix, and no signature asked of the token.
    auto r = sign("bomb.xml", cases[1].first);
    EXPECT_EQ(r.Error, "Không ký được cấu trúc XML này: " + cases[1].second);
    EXPECT_EQ(token_->signatures, 0);
}

TEST_F(FileSigning, EachKindThroughTheRoute) {
    auto xml = sign("Invoice.xml", kInvoice);
    ASSERT_TRUE(xml.Success) << xml.Error;
    EXPECT_EQ(xml.FileName, "Invoice_signed.xml");
    EXPECT_EQ(xml.Message,
              "Đã ký số thành công tệp Invoice.xml bằng chứng thư Nguy\xE1\xBB\x85n V\xC4\x83n A");
    EXPECT_EQ(xmlsecVerify(decoded(xml), signer_->certPem, {"--id-attr:Id", "DLHDon"}).exitCode, 0);

    auto upper = sign("NOTE.XML", "<note>x</note>");
    ASSERT_TRUE(upper.Success) << upper.Error;
    EXPECT_EQ(upper.FileName, "NOTE.XML_signed.xml");
    EXPECT_EQ(xmlsecVerify(decoded(upper), signer_->certPem).exitCode, 0);

    auto pdf = sign("Report.PDF", makeSamplePdf());
    ASSERT_TRUE(pdf.Success) << pdf.Error;
    EXPECT_EQ(pdf.FileName, "Report_signed.pdf");
    PdfCheck check = checkSignedPdf(decoded(pdf));
    EXPECT_EQ(check.validSignatures, 1) << check.report;
    EXPECT_TRUE(check.wholeDocument) << check.report;
    EXPECT_TRUE(check.qpdfClean) << check.report;

    std::string text = "hợp đồng\nline two\n";
    auto txt = sign("a.txt", text);
    ASSERT_TRUE(txt.Success) << txt.Error;
    EXPECT_EQ(txt.FileName, "a_signed.txt");
    std::string out = decoded(txt);
    ASSERT_TRUE(out.starts_with(text));
    std::string trailer = out.substr(text.size());
    const std::string head =
        "\n% === QUILLA SIGN DIGITAL SIGNATURE ===\n% Signer: Nguy\xE1\xBB\x85n "
        "V\xC4\x83n A\n% Serial: C0FFEE\n% Signature: ";
    ASSERT_TRUE(trailer.starts_with(head)) << trailer;
    ASSERT_TRUE(trailer.ends_with("\n"));
    auto signature = base64Decode(trailer.substr(head.size(), trailer.size() - head.size() - 1));
    ASSERT_TRUE(signature);
    auto verified = opensslVerifySha256(text, *signature, signer_->certPem);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_EQ(token_->signatures, 4);
}

TEST_F(FileSigning, ChoosingTheIdentity) {
    useCertificates({certificate(*signer_, 1), certificate(*second_, 2)});
    auto identities = listVNPTIdentities(*svc_);
    ASSERT_TRUE(identities);
    ASSERT_EQ(identities->size(), 2u);
    std::string firstId = fileIdentityID((*identities)[0]);
    std::string hash = sha256Hex(signer_->der);
    std::string upperHash = hash;
    for (char& c : upperHash) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Vui lòng chọn lại chứng thư số"},  // two identities, none named
        {upperHash, "Vui lòng chọn lại chứng thư số"},
        {"selection:00", "Vui lòng chọn lại chứng thư số"},
        {firstId, ""},
        {hash, ""},
    };
    for (const auto& [choice, error] : cases) {
        SCOPED_TRACE(choice);
        auto r = sign("a.txt", "x", {{"certificateSHA256", choice}});
        EXPECT_EQ(r.Error, error);
        EXPECT_EQ(r.Success, error.empty());
    }
    EXPECT_EQ(token_->signatures, 2);
}

TEST_F(FileSigning, BadRequestsAreRefusedWithoutTokenWork) {
    std::string limit(kMaxUploadSize, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "Lỗi định dạng JSON: "},
        {"[]", "Lỗi định dạng JSON: json: the request is not a JSON object"},
        {R"({"fileName":"a.txt","fileData":"eA==","pin":123456})",
         "Lỗi định dạng JSON: json: field pin is not a string"},
        {R"({"fileName":"a.pdf","fileData":"eA==","pin":"1","pdfOptions":{"page":-1}})",
         "Lỗi định dạng JSON: json: field page is not an unsigned integer"},
        {R"({"fileName":"a.txt","fileData":"eA=="})", "Vui lòng cung cấp tệp và mã PIN Token"},
        {R"({"fileData":"eA==","pin":"123456"})", "Vui lòng cung cấp tệp và mã PIN Token"},
        {R"({"fileName":"a.txt","fileData":"","pin":"123456"})",
         "Vui lòng cung cấp tệp và mã PIN Token"},
        {R"({"fileName":"a.txt","fileData":"aGVsbG8","pin":"123456"})",
         "Lỗi giải mã tệp base64: illegal base64 data: length is not a multiple of 4"},
        {R"({"fileName":"a.txt","fileData":"aGVs bG8=","pin":"123456"})",
         "Lỗi giải mã tệp base64: "},
        {R"({"fileName":"a.txt","fileData":"aGVsbG8-","pin":"123456"})",
         "Lỗi giải mã tệp base64: "},
        // A PDF is only checked, not decoded: the same refusals.
        {R"({"fileName":"a.pdf","fileData":"JVBER","pin":"123456"})",
         "Lỗi giải mã tệp base64: illegal base64 data: length is not a multiple of 4"},
        {R"({"fileName":"a.pdf","fileData":"JVBERi0x\r\nLj!=","pin":"123456"})",
         "Lỗi giải mã tệp base64: illegal base64 data at input byte 10"},
        {writeJson(
             {{"fileName", "big.pdf"}, {"fileData", base64Encode(limit + "b")}, {"pin", kPin}}),
         "Tệp quá lớn: tối đa 20 MB"},
        {writeJson({{"fileName", "a.txt"}, {"fileData", base64Encode(limit + "b")}, {"pin", kPin}}),
         "Tệp quá lớn: tối đa 20 MB"},
        {writeJson({{"fileName", "a.pdf"}, {"fileData", base64Encode("not a PDF")}, {"pin", kPin}}),
         "Lỗi ký PDF: PDF: "},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(error);
        auto r = signUploadedFile(*svc_, body);
        EXPECT_FALSE(r.Success);
        if (error.ends_with(": ")) {
            EXPECT_TRUE(r.Error.starts_with(error)) << r.Error;
            EXPECT_GT(r.Error.size(), error.size());
        } else {
            EXPECT_EQ(r.Error, error);
        }
        EXPECT_EQ(r.FileName, "");
        EXPECT_EQ(r.SignedData, "");
        EXPECT_EQ(writeSignFileResponse(r),
                  R"({"success":false,"fileName":"","message":"","error":)" +
                      writeJsonCompact(r.Error) + "}\n");
    }
    EXPECT_EQ(token_->signatures, 0);

    // A file of exactly 20 MiB is signed; its Base64 may come in lines.
    std::string encoded = base64Encode(limit);
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += 76) {
        lines += encoded.substr(i, 76) + "\r\n";
    }
    auto r = signUploadedFile(*svc_,
                              writeJson({{"fileName", "big"}, {"fileData", lines}, {"pin", kPin}}));
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.FileName, "big_signed");

    // A wrong PIN is the token's answer after the kind's prefix.
    r = signUploadedFile(*svc_,
                         writeJson({{"fileName", "a.txt"}, {"fileData", "eA=="}, {"pin", "000"}}));
    EXPECT_EQ(r.Error, "Lỗi ký số tệp từ Token (Kiểm tra mã PIN): CKR_PIN_INCORRECT");
}

TEST_F(FileSigning, OutputNames) {
    EXPECT_EQ(signedPdfName("Report.PDF"), "Report_signed.pdf");
    EXPECT_EQ(signedPdfName("a.pdf"), "a_signed.pdf");
    EXPECT_EQ(signedXmlName("a.xml"), "a_signed.xml");
    EXPECT_EQ(signedXmlName("A.XML"), "A.XML_signed.xml");
    EXPECT_EQ(signedOtherName("contract.docx"), "contract_signed.docx");
    EXPECT_EQ(signedOtherName("archive.tar.gz"), "archive.tar_signed.gz");
    EXPECT_EQ(signedOtherName("notes"), "notes_signed");
}

TEST_F(FileSigning, CertificateRows) {
    CertificateInfo broken = certificate(*second_, 3);
    broken.Raw = {0x30, 0x03, 0x02, 0x01, 0x01};
    useCertificates({certificate(*signer_, 1), certificate(*second_, 2), broken});
    auto identities = listVNPTIdentities(*svc_);
    ASSERT_TRUE(identities);
    Json reply = fileCertificatesReply(*svc_);
    ASSERT_EQ(reply["certificates"].size(), 3u);
    Json first = reply["certificates"][0];
    EXPECT_EQ(
        writeJsonCompact(first),
        writeJsonCompact(Json{{"email", "a@example.vn, b@example.vn"},
                              {"expiry", rfc3339Utc(identities->at(0).cert.NotAfter).substr(0, 10)},
                              {"id", fileIdentityID(identities->at(0))},
                              {"issuer", "Nguy\xE1\xBB\x85n V\xC4\x83n A"},
                              {"organization", "Quilla Test, Chi nh\xC3\xA1nh"},
                              {"subject", "Nguy\xE1\xBB\x85n V\xC4\x83n A"},
                              {"tokenLabel", "Quilla Test"},
                              {"tokenSerial", "SER-1"},
                              {"unit", "K\xE1\xBA\xBF to\xC3\xA1n"}}));
    EXPECT_EQ(reply["certificates"][1]["email"], "second@example.vn");
    EXPECT_EQ(reply["certificates"][1]["organization"], "");
    Json third = reply["certificates"][2];
    EXPECT_FALSE(third.contains("email") || third.contains("organization") ||
                 third.contains("unit"));
    EXPECT_EQ(third["subject"], "Second");
    EXPECT_FALSE(reply.contains("error"));

    useCertificates({});
    EXPECT_EQ(writeJson(fileCertificatesReply(*svc_)),
              "{\"certificates\":[],\"error\":\"Không đọc được chứng thư số trên Token\"}\n");
}

}  // namespace
}  // namespace quilla::test
