// The e-invoice and tax-declaration XML signatures checked by independent
// tools: xmlsec1 verifies every signed document, xmllint's canonical form
// agrees with ours where the two forms are the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "bridges/esigner/xml.hpp"
#include "service/vietinvoice_signer.hpp"
#include "service/xml/libxml2.hpp"
#include "service/xml/tree.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "support/software_signer.hpp"

namespace quilla {
namespace {

using test::CommandResult;
using test::readFile;
using test::runCommand;
using test::SoftwareSigner;
using test::TempDir;
using test::TestIdentity;
using test::writeFile;

// Its raw bytes differ from their canonical form in several ways: CRLF line ends, a single-quoted
// attribute and empty elements. A signature over the raw text would therefore not verify. Seller
// data also sits in an NBan, but "<NBan />" with the space occurs once, under DSCKS, and the tests
// search for it. The \x61 is a plain "a": written as a letter it would be read as part of the hex
// escape before it.
const std::string kInvoice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<HDon>\r\n  <DLHDon Id=\"_INV-0001\">\r\n"
    "    <TTChung><PBan>2.0.1</PBan><THDon>H\xC3\xB3\x61 \xC4\x91\xC6\xA1n gi\xC3\xA1 "
    "tr\xE1\xBB\x8B "
    "gia t\xC4\x83ng</THDon><KHMSHDon>1</KHMSHDon></TTChung>\r\n"
    "    <NDHDon><NBan><Ten>C\xC3\xB4ng ty A &amp; B &lt;HN&gt;</Ten><MST>0101234567</MST></NBan>"
    "<DSHHDVu><HHDVu TChat=\"1\" STT='1'><THHDVu>B\xC3\xBAt bi</THHDVu><SLuong>10</SLuong>"
    "<Empty/></HHDVu></DSHHDVu></NDHDon>\r\n"
    "  </DLHDon>\r\n  <DLQRCode/>\r\n  <DSCKS><NBan /><NMua /></DSCKS>\r\n</HDon>\r\n";

// Each test works in its own folder: the e-invoice signing writes its
// diagnostics under the working directory.
class XmlSignature : public ::testing::Test {
  protected:
    // The keys are made once for the whole suite, and the tests only read them. The first and
    // third identity use the default options; the third one's key serves as the key that does not
    // match a certificate.
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        test::IdentityOptions sha1;
        sha1.digest = "sha1";
        sha256_ = new TestIdentity(test::makeIdentity(keys_->path(), "sha256"));
        sha1_ = new TestIdentity(test::makeIdentity(keys_->path(), "sha1", sha1));
        other_ = new TestIdentity(test::makeIdentity(keys_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete sha256_;
        delete sha1_;
        delete other_;
        // The folder goes last, because the identities hold paths to key and certificate files
        // inside it.
        delete keys_;
    }
    void SetUp() override {
        old_ = std::filesystem::current_path();
        // The working directory belongs to the whole process, so these tests cannot run side by
        // side in threads of one program.
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        // Diagnostic copies go into the working folder: all written before it changes.
        waitForSignatureDiagnostics();
        // TearDown runs before dir_ is destroyed, so the process has left the folder by then and
        // the next SetUp reads a valid current path.
        std::filesystem::current_path(old_);
    }

    // Signs as the routes do: the diagnostic copies handed over after the
    // signature, and here waited for.
    Result<std::string> signWithCopies(const std::string& doc, SoftwareSigner& signer) {
        SignatureDiagnostics diagnostics;
        auto out = SignVietInvoiceXML(doc, "INV-0001", "/HDon/DSCKS/NBan", signer,
                                      signer.Certificate(), &diagnostics);
        // The fifth copy is the signed document, so the writer needs the result and is called
        // after a success only. For a signature that fails, the signing call sees to the copies
        // itself.
        if (out) {
            writeSignatureDiagnosticsLater(std::move(diagnostics), *out);
            waitForSignatureDiagnostics();
        }
        return out;
    }

    // The public key comes from the certificate given here and not from the one inside the
    // document. The result is returned unchecked because several callers expect the verification
    // to fail. Each call writes over the same file, and extra options go before its name.
    CommandResult xmlsecVerify(const std::string& xml, const TestIdentity& id,
                               const std::vector<std::string>& extra = {}) {
        std::string path = dir_.file("verify.xml");
        writeFile(path, xml);
        std::vector<std::string> argv{"xmlsec1", "--verify", "--pubkey-cert-pem", id.certPem};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(path);
        return runCommand(argv);
    }

    TempDir dir_;
    std::filesystem::path old_;
    static TempDir* keys_;
    static TestIdentity* sha256_;
    static TestIdentity* sha1_;
    static TestIdentity* other_;
};
TempDir* XmlSignature::keys_ = nullptr;
TestIdentity* XmlSignature::sha256_ = nullptr;
TestIdentity* XmlSignature::sha1_ = nullptr;
TestIdentity* XmlSignature::other_ = nullptr;

// Without a DTD an attribute called Id is an ordinary attribute to xmlsec1. This option declares
// it as the identifier of DLHDon, so that a reference to that element can be resolved.
const std::vector<std::string> kInvoiceIdAttr{"--id-attr:Id", "DLHDon"};

TEST_F(XmlSignature, EInvoiceVerifiesWithXmlsecAndTamperingFails) {
    for (const TestIdentity* id : {sha256_, sha1_}) {
        SCOPED_TRACE(id->certPem);
        SoftwareSigner signer(id->keyPem, id->certPem);
        auto signedXml = SignVietInvoiceXML(kInvoice, "INV-0001", "/HDon/DSCKS/NBan", signer,
                                            signer.Certificate());
        ASSERT_TRUE(signedXml) << signedXml.error().text();
        // One signature on the token for one document; a second call would mean the token is used
        // more often than needed.
        EXPECT_EQ(signer.signCalls(), 1);

        // Only the NBan element under DSCKS changed.
        size_t at = kInvoice.find("<NBan />");
        // Everything before the placeholder, and below everything after its eight characters, must
        // equal the input byte for byte, CRLF included. The document has to be edited as text;
        // writing it out again from a parsed tree would change it.
        ASSERT_TRUE(signedXml->starts_with(kInvoice.substr(0, at) +
                                           "<NBan><Signature Id=\"SignatureId-NBan-INV-0001\" "
                                           "xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"));
        EXPECT_TRUE(signedXml->ends_with("</Signature></NBan>" + kInvoice.substr(at + 8)));
        EXPECT_TRUE(std::regex_search(
            *signedXml, std::regex("<SigningTime>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]"
                                   "{2}</SigningTime>")));

        auto ok = xmlsecVerify(*signedXml, *id, kInvoiceIdAttr);
        EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
        EXPECT_NE(ok.err.find("OK"), std::string::npos) << ok.err;

        std::string tampered = *signedXml;
        // Both strings have 11 characters and the edit changes a single digit of the quantity, so
        // the document stays well formed and the refusal comes from the digest.
        tampered.replace(tampered.find("<SLuong>10<"), 11, "<SLuong>11<");
        auto bad = xmlsecVerify(tampered, *id, kInvoiceIdAttr);
        EXPECT_NE(bad.exitCode, 0) << bad.err;

        std::string lateTime = *signedXml;
        size_t t = lateTime.find("</SigningTime>");
        // Changes the last digit of the seconds, 0 to 1 or any other to 0. It is still a valid
        // time, so a refusal shows that the signing time is covered by the signature too.
        lateTime[t - 1] = lateTime[t - 1] == '0' ? '1' : '0';
        EXPECT_NE(xmlsecVerify(lateTime, *id, kInvoiceIdAttr).exitCode, 0);
    }
}

TEST_F(XmlSignature, EInvoiceAppendsToAnElementWithContent) {
    std::string doc = kInvoice;
    // The target now has a child, so it cannot simply be replaced: the signature has to follow the
    // content that is there.
    doc.replace(doc.find("<NBan />"), 8, "<NBan><Old>x</Old></NBan>");
    SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
    auto signedXml =
        SignVietInvoiceXML(doc, "INV-0001", "/HDon/DSCKS/NBan", signer, signer.Certificate());
    ASSERT_TRUE(signedXml) << signedXml.error().text();
    EXPECT_NE(signedXml->find("<NBan><Old>x</Old><Signature "), std::string::npos);
    EXPECT_EQ(xmlsecVerify(*signedXml, *sha256_, kInvoiceIdAttr).exitCode, 0);
}

TEST_F(XmlSignature, EInvoiceMarkupInTheIdIsEscaped) {
    std::string doc = kInvoice;
    doc.replace(doc.find("_INV-0001"), 9, "_A&amp;B\"&lt;");
    // The edit above leaves a raw double quote inside an attribute written with double quotes,
    // which is not well formed. Single quotes around it repair that; the 15 characters replaced
    // include both old quotes.
    doc.replace(doc.find("\"_A&amp;B\"&lt;\""), 15, "'_A&amp;B\"&lt;'");
    SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
    // The id is passed as plain characters. The signer has to put "_" in front and compare it with
    // the attribute's parsed value, not with its escaped text.
    auto signedXml =
        SignVietInvoiceXML(doc, "A&B\"<", "/HDon/DSCKS/NBan", signer, signer.Certificate());
    ASSERT_TRUE(signedXml) << signedXml.error().text();
    // In the output the attribute stands in double quotes, so the quote in the id has to become
    // &quot; as well.
    EXPECT_NE(signedXml->find("Id=\"SignatureId-NBan-A&amp;B&quot;&lt;\""), std::string::npos);
    auto parsed = parseXMLToDOM(*signedXml);
    ASSERT_TRUE(parsed) << parsed.error().text();
}

TEST_F(XmlSignature, EInvoiceRefusalsSignNothing) {
    struct Case {
        std::string doc, id, path, error;
        // How many signatures the token has made when the error comes back: 0 for errors in the
        // document or the id, 1 for a bad target path.
        int calls;
    };
    // The order of the signer's steps shows in the counts: parsing and the search for the id come
    // first, while the insertion target is looked up after the token has signed. Ids match by
    // case, and an empty document is reported as lacking the id, not as a syntax error.
    const Case cases[] = {
        {"<HDon><DLHDon Id=\"_1\"></HDon>", "1", "/HDon/DSCKS/NBan",
         "parse XML failed: XML syntax error on line 1: element <DLHDon> closed by </HDon>", 0},
        {"<?xml version=\"1.0\" encoding=\"windows-1258\"?><HDon/>", "1", "/HDon/DSCKS/NBan",
         "parse XML failed: XML syntax error on line 1: unsupported encoding windows-1258 (only "
         "UTF-8 is read)",
         0},
        {kInvoice, "inv-0001", "/HDon/DSCKS/NBan", "element with Id='_inv-0001' not found in XML",
         0},
        {"", "1", "/HDon/DSCKS/NBan", "element with Id='_1' not found in XML", 0},
        {kInvoice, "INV-0001", "", "target node '' not found for signature insertion", 1},
        {kInvoice, "INV-0001", "/HDon/DSCKS/NNhan",
         "target node '/HDon/DSCKS/NNhan' not found for signature insertion", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
        auto r = SignVietInvoiceXML(c.doc, c.id, c.path, signer, signer.Certificate());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(signer.signCalls(), c.calls);
    }
    SoftwareSigner failing(sha256_->keyPem, sha256_->certPem);
    // The token's own message must reach the caller behind the signer's prefix.
    failing.failWith("CKR_PIN_INCORRECT");
    auto r = SignVietInvoiceXML(kInvoice, "INV-0001", "/HDon/DSCKS/NBan", failing,
                                failing.Certificate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "RSA sign failed: CKR_PIN_INCORRECT");
}

TEST_F(XmlSignature, EInvoiceDiagnosticsArePrivateAndNeverFollowLinks) {
    SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
    // Without a request for them a signature leaves no copies.
    ASSERT_TRUE(
        SignVietInvoiceXML(kInvoice, "INV-0001", "/HDon/DSCKS/NBan", signer, signer.Certificate()));
    // Waits although nothing is expected, so that a copy written late would be there to be seen by
    // the check.
    waitForSignatureDiagnostics();
    EXPECT_FALSE(std::filesystem::exists("debug_sign"));

    ASSERT_TRUE(signWithCopies(kInvoice, signer));
    struct stat st {};
    // lstat describes the name itself and does not follow a link, so a link in place of the folder
    // could not pass with its target's mode. The mask 07777 takes in the set-id and sticky bits
    // besides the permissions.
    ASSERT_EQ(::lstat("debug_sign", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* name :
         {"01_input_raw.xml", "02_canonical_dlhdon.xml", "03_canonical_signedinfo.xml",
          "04_signature_element.xml", "05_final_signed.xml"}) {
        std::string path = std::string("debug_sign/") + name;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }

    // A planted link in the folder is not written through.
    std::string victim = dir_.file("victim.txt");
    writeFile(victim, "keep");
    // The copy from the run above holds the name, and a link cannot be created over an existing
    // file.
    std::filesystem::remove("debug_sign/01_input_raw.xml");
    std::filesystem::create_symlink(victim, "debug_sign/01_input_raw.xml");
    ASSERT_TRUE(signWithCopies(kInvoice, signer));
    // The signature above succeeded, so a copy that could not be placed does not stop the signing,
    // and the link's target kept its content.
    EXPECT_EQ(readFile(victim), "keep");

    // Nor is a folder that is a link; signing still succeeds.
    TempDir elsewhere;
    // The real folder has to go first, so that the link can take its name.
    std::filesystem::remove_all("debug_sign");
    std::filesystem::create_directory_symlink(elsewhere.path(), "debug_sign");
    ASSERT_TRUE(signWithCopies(kInvoice, signer));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(XmlSignature, EInvoiceDiagnosticsOfASignatureThatFailedEndWhereItEnded) {
    struct Case {
        std::string path, failure;
        std::vector<std::string> written;
    };
    // A copy exists for each stage that was reached. With a failing token the SignedInfo is ready
    // but no signature element; with an unknown target path the element is built too, and what
    // lacks is the final document.
    const Case cases[] = {
        {"/HDon/DSCKS/NBan",
         "CKR_PIN_INCORRECT",
         {"01_input_raw.xml", "02_canonical_dlhdon.xml", "03_canonical_signedinfo.xml"}},
        {"/HDon/DSCKS/NNhan",
         "",
         {"01_input_raw.xml", "02_canonical_dlhdon.xml", "03_canonical_signedinfo.xml",
          "04_signature_element.xml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.failure);
        // Copies left by the case before would be counted as written by this one.
        std::filesystem::remove_all("debug_sign");
        SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
        if (!c.failure.empty()) {
            signer.failWith(c.failure);
        }
        SignatureDiagnostics diagnostics;
        // The diagnostics are not handed to the writer here, unlike in signWithCopies: on a
        // failure the signing call does that, and the wait below is enough.
        ASSERT_FALSE(SignVietInvoiceXML(kInvoice, "INV-0001", c.path, signer, signer.Certificate(),
                                        &diagnostics));
        waitForSignatureDiagnostics();
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator("debug_sign")) {
            written.push_back(entry.path().filename().string());
        }
        // A folder is listed in no particular order; the expected names above are in sorted order.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(readFile("debug_sign/01_input_raw.xml"), kInvoice);
        auto tree = parseXMLToDOM(kInvoice);
        std::string data;
        // The expected bytes are worked out from the unsigned invoice: the canonical form of the
        // element whose Id is "_" followed by the invoice id.
        c14nSerialize(findNodeByAttr(tree->root(), "Id", "_INV-0001"), data, {});
        EXPECT_EQ(readFile("debug_sign/02_canonical_dlhdon.xml"), data);
    }
}

TEST_F(XmlSignature, EInvoiceDiagnosticsHoldTheSignaturesParts) {
    // The signature replaces an empty NBan (either form) or goes before its end tag.
    std::string withContent = kInvoice;
    withContent.replace(withContent.find("<NBan />"), 8, "<NBan><Old>x</Old></NBan>");
    std::string tight = kInvoice;
    // The same empty element without the space, so a signer that looked for "<NBan />" as text
    // would miss it.
    tight.replace(tight.find("<NBan />"), 8, "<NBan/>");
    // Here the signature goes into the signed data itself.
    std::string inside = "<HDon><DLHDon Id=\"_INV-0001\">x<DSCKS><NBan /></DSCKS></DLHDon></HDon>";
    SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
    for (const std::string& doc : {kInvoice, withContent, tight, inside}) {
        SCOPED_TRACE(doc);
        auto signedXml = signWithCopies(doc, signer);
        ASSERT_TRUE(signedXml) << signedXml.error().text();
        EXPECT_EQ(readFile("debug_sign/01_input_raw.xml"), doc);
        EXPECT_EQ(readFile("debug_sign/05_final_signed.xml"), *signedXml);

        // Parsed from the document before signing. For the last one, where the signature lands
        // inside DLHDon, the digest must therefore be over the element as it was without the
        // signature.
        auto tree = parseXMLToDOM(doc);
        ASSERT_TRUE(tree && *tree);
        std::string data;
        c14nSerialize(findNodeByAttr(tree->root(), "Id", "_INV-0001"), data, {});
        EXPECT_EQ(readFile("debug_sign/02_canonical_dlhdon.xml"), data);
        std::string signature = readFile("debug_sign/04_signature_element.xml");
        EXPECT_TRUE(signature.starts_with("<Signature Id=\"SignatureId-NBan-INV-0001\""));
        // The copy has to be the very text that was inserted, not another way of writing the same
        // element.
        EXPECT_NE(signedXml->find(signature), std::string::npos);
        std::string signedInfo = readFile("debug_sign/03_canonical_signedinfo.xml");
        // In canonical form SignedInfo carries the namespace it inherits from Signature, and an
        // empty element is written as a start and an end tag. These are the bytes the token's
        // signature is over, so the form matters to the letter.
        EXPECT_TRUE(signedInfo.starts_with(
            "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><CanonicalizationMethod "
            "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></"
            "CanonicalizationMethod>"))
            << signedInfo;
        // Ties this copy to the second one: the digest named in SignedInfo is the SHA-256 of the
        // canonical DLHDon.
        EXPECT_NE(signedInfo.find(base64Encode(sha256(data))), std::string::npos);
    }
}

TEST_F(XmlSignature, CanonicalFormAgreesWithXmllint) {
    // Each document exercises other rules: attributes sorted by name and the escapes of text and
    // attribute values; a default namespace that is switched off again and CRLF read as LF; the
    // invoice itself; and a carriage return given as a reference, with CDATA turned into escaped
    // text. None has a comment or instruction outside its root, since c14nSerialize gets the root
    // element while xmllint writes the whole document.
    const std::string docs[] = {
        "<a><b x=\"1\" a=\"2\">t &amp; &lt; &gt; \"q\" 'a'</b><c/><d a=\"&quot;&amp;&lt;\"/></a>",
        "<r xmlns=\"urn:x\"><c xmlns=\"\"><d/></c><e>x\r\ny</e></r>",
        kInvoice.substr(kInvoice.find("<HDon>")),
        "<a>&#xD;<![CDATA[<>&]]>\xE1\xBB\x87</a>",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        auto root = parseXMLToDOM(doc);
        ASSERT_TRUE(root && *root);
        std::string ours;
        c14nSerialize(root->root(), ours, {});
        writeFile(dir_.file("in.xml"), doc);
        auto lint = runCommand({"xmllint", "--c14n", dir_.file("in.xml")});
        ASSERT_EQ(lint.exitCode, 0) << lint.err;
        EXPECT_EQ(ours, lint.out);
    }
}

// Tax declarations.

const std::string kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HSoThueDTu>\n  <HSoKhaiThue id=\"ID_1\">\n"
    "    <TTinChung><MST>0101234567</MST><Ten note=\"a\tb\nc\">C\xC3\xB4ng ty &amp; Con</Ten>"
    "<Trong/></TTinChung>\n    <CTieuTKhaiChinh><ct22>1000</ct22></CTieuTKhaiChinh>\n"
    "  </HSoKhaiThue>\n</HSoThueDTu>\n";
const std::string kDeclarationPath = "/HSoThueDTu/HSoKhaiThue";

// Returns what stands between the first opening text and the next closing text. Without the
// opening text it returns an empty string; without the closing one the count becomes larger than
// the string and substr gives everything to the end.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
    size_t a = s.find(open);
    if (a == std::string::npos) {
        return "";
    }
    a += open.size();
    return s.substr(a, s.find(close, a) - a);
}

TEST_F(XmlSignature, TaxDeclarationVerifiesWithXmlsecAndTamperingFails) {
    // The hash follows the certificate: one signed with SHA-1 must give SHA-1 for the signature as
    // well as the digests, and a SHA-256 one SHA-256.
    struct Case {
        const TestIdentity* id;
        const char* signatureMethod;
        const char* digestMethod;
        size_t digestLength;
    };
    const Case cases[] = {
        {sha256_, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         "http://www.w3.org/2001/04/xmlenc#sha256", 32},
        {sha1_, "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
         "http://www.w3.org/2000/09/xmldsig#sha1", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signatureMethod);
        SoftwareSigner signer(c.id->keyPem, c.id->certPem);
        auto signedXml = signESignerXML(kDeclaration, kDeclarationPath, signer.Certificate(),
                                        signer, std::chrono::system_clock::now());
        ASSERT_TRUE(signedXml) << signedXml.error().text();
        EXPECT_EQ(signer.signCalls(), 1);
        EXPECT_TRUE(
            signedXml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HSoThueDTu>"));
        EXPECT_NE(signedXml->find("<SignatureMethod Algorithm=\"" + std::string(c.signatureMethod) +
                                  "\"/>"),
                  std::string::npos);
        EXPECT_NE(
            signedXml->find("<DigestMethod Algorithm=\"" + std::string(c.digestMethod) + "\"/>"),
            std::string::npos);
        // The first DigestValue in the document; its decoded length, 32 or 20 bytes, shows which
        // hash was really used, whatever the method attribute says.
        auto d1 = base64Decode(between(*signedXml, "<DigestValue>", "</DigestValue>"));
        ASSERT_TRUE(d1);
        EXPECT_EQ(d1->size(), c.digestLength);
        // AQAB is Base64 for the bytes 01 00 01, the public exponent 65537 without leading zeros.
        EXPECT_NE(signedXml->find("<Exponent>AQAB</Exponent>"), std::string::npos);
        // The input has a raw tab and a raw line break in this attribute. An XML parser reads
        // those as spaces, so the output must write them as references for a verifier to see the
        // same characters.
        EXPECT_NE(signedXml->find("note=\"a&#9;b&#10;c\""), std::string::npos);
        EXPECT_TRUE(std::regex_search(
            *signedXml, std::regex("<DateTimeStamp xmlns=\"\">[0-9]{14}</DateTimeStamp>")));
        // The signature goes in just before the root's end tag, as a sibling after the signed
        // element and not inside it. The white space of the input around it stays as it was.
        EXPECT_NE(signedXml->find("</CTieuTKhaiChinh>\n  </HSoKhaiThue>\n<Signature "),
                  std::string::npos);

        // The signing-time digest is over the property in its place: the
        // signature's namespace on it, the empty default kept on the stamp.
        std::string stamp = between(*signedXml, "<DateTimeStamp xmlns=\"\">", "<");
        std::string c2 =
            "<SignatureProperty xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"TimeSignature\" "
            "Target=\"signatureProperties\"><DateTimeStamp xmlns=\"\">" +
            stamp + "</DateTimeStamp></SignatureProperty>";
        // The inner search finds the reference to the time property and the outer one the next
        // DigestValue after it, which is that reference's own and not the first one in the
        // document.
        size_t second = signedXml->find("<DigestValue>", signedXml->find("#TimeSignature"));
        EXPECT_EQ(between(signedXml->substr(second), "<DigestValue>", "</DigestValue>"),
                  base64Encode(esDigest(
                      c.digestLength == 20 ? ESignerHashKind::Sha1 : ESignerHashKind::Sha256, c2)));

        auto ok = xmlsecVerify(*signedXml, *c.id);
        EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;

        std::string tampered = *signedXml;
        // The amount changes from 1000 to 9000 at equal length, so nothing but signed content
        // differs.
        tampered.replace(tampered.find("<ct22>1000<"), 11, "<ct22>9000<");
        EXPECT_NE(xmlsecVerify(tampered, *c.id).exitCode, 0);
        std::string otherTime = *signedXml;
        size_t t = otherTime.find("</DateTimeStamp>");
        // As for the invoice, one digit of the time changes to another digit, so the refusal shows
        // that the stamp itself is signed.
        otherTime[t - 1] = otherTime[t - 1] == '0' ? '1' : '0';
        EXPECT_NE(xmlsecVerify(otherTime, *c.id).exitCode, 0);
    }
}

TEST_F(XmlSignature, TaxDeclarationSignedAtTheRoot) {
    SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
    std::string doc = "<Root a=\"1\"><X>1</X></Root>";
    auto signedXml = signESignerXML(doc, "/Root", signer.Certificate(), signer,
                                    std::chrono::system_clock::now());
    ASSERT_TRUE(signedXml) << signedXml.error().text();
    // With the root as signed element there is no sibling place left, so the signature becomes its
    // last child.
    EXPECT_TRUE(signedXml->starts_with("<Root a=\"1\"><X>1</X><Signature "));
    // Signed before the signature was added, so a verifier that removes it agrees.
    auto c1 = esCanonical(
        libxml2().xmlDocGetRootElement(parseESignerXML(doc, "/Root").value().doc.get()));
    ASSERT_TRUE(c1);
    // This input is already in canonical form, with double quotes and neither a declaration nor an
    // empty element, so it must come back unchanged.
    EXPECT_EQ(*c1, doc);
}

TEST_F(XmlSignature, TaxDeclarationCommentInsideSignedElementIsDigested) {
    std::string doc = "<R><S><A>1</A><!-- c --></S></R>";
    auto parsed = parseESignerXML(doc, "/R/S");
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto c1 = esCanonical(parsed->signedElement);
    ASSERT_TRUE(c1);
    // Canonical XML can keep or drop comments. Here they are kept, so a comment altered later
    // changes the digest.
    EXPECT_EQ(*c1, "<S><A>1</A><!-- c --></S>");
}

// Puts `depth` nested elements inside S. With R counted as 0 and S as 1, the deepest n is at depth
// + 1: 99 of them reach 100, and 100 reach 101.
std::string nestedDeclaration(size_t depth) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        open += "<n>";
        close += "</n>";
    }
    return "<R><S>" + open + close + "</S></R>";
}

TEST_F(XmlSignature, TaxDeclarationRefusalsSignNothing) {
    const std::string bad = "XML hoặc đường dẫn ký không hợp lệ";
    const std::string ns = "Luồng NTDT này chưa hỗ trợ namespace XML";
    const std::string nsAttr = "Chưa hỗ trợ thuộc tính namespace trong XML NTDT";
    const std::string signedAlready =
        "XML đã có chữ ký hoặc Id trùng; chưa ký chồng trong luồng này";
    const std::string limit = "XML vượt giới hạn";
    std::string manyElements = "<R><S/>";
    // With R and S this makes 30,002 elements in a flat document, so the refusal is for their
    // number and not for depth.
    for (int i = 0; i < 30000; ++i) {
        manyElements += "<e/>";
    }
    manyElements += "</R>";
    std::string manyAttributes = "<R><S";
    // Each name is different, because a repeated attribute would make the document ill formed and
    // give another error.
    for (int i = 0; i < 100000; ++i) {
        manyAttributes += " a" + std::to_string(i) + "=\"\"";
    }
    manyAttributes += "/></R>";
    // The element text has 11 characters, so adding the maximum less 10 gives one byte more than
    // is allowed.
    std::string oversize = "<R><S/></R>" + std::string(kESignerXmlMaxBytes - 10, ' ');

    struct Case {
        std::string doc, path, error;
    };
    // The messages show which check caught a case. A doctype mark is refused even in lower case
    // and inside a comment, where the XML itself is well formed; a lower-case entity mark gets the
    // message for unreadable XML instead. A doubled S at the path and an S elsewhere in the tree
    // have messages of their own. Id "TimeSignature" is refused because the signature brings an
    // element with that Id.
    const std::vector<Case> cases = {
        {"", "/R/S", bad},
        {oversize, "/R/S", bad},
        {"<R><S/></R>", "R/S", bad},
        {"<R><S/></R>", "/R/", bad},
        {"<R><S/></R>", "/R/1S", bad},
        {"<R><S/></R>", "/R//S", bad},
        {"<R><!-- <!doctype x> --><S/></R>", "/R/S", bad},
        {"<!DOCTYPE R><R><S/></R>", "/R/S", bad},
        {"<R><S/></R><!ENTITY", "/R/S", bad},
        {"<!entity x><R><S/></R>", "/R/S", "XML không hợp lệ"},
        {"<R><S></R>", "/R/S", "XML không hợp lệ"},
        {"<R><S>&nbsp;</S></R>", "/R/S", "XML không hợp lệ"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><S/></R>", "/R/S", "XML không hợp lệ"},
        {"<!-- only -->", "/R/S", "XML không hợp lệ"},
        {"<R><S/></R>", "/Q/S", "Không tìm thấy GDT_SIGN_PATH"},
        {"<R><S/></R>", "/R/T", "Không tìm thấy GDT_SIGN_PATH"},
        {"<R><S/></R>", "/R/s", "Không tìm thấy GDT_SIGN_PATH"},
        {"<R><S/><S/></R>", "/R/S", "Đường dẫn ký không duy nhất"},
        {"<R><S/><T><S/></T></R>", "/R/S",
         "Tên phần tử ký xuất hiện nhiều lần; từ chối ký nhầm dữ liệu"},
        {nestedDeclaration(100), "/R/S", limit},
        {nestedDeclaration(300), "/R/S", limit},
        {nestedDeclaration(100000), "/R/S", limit},
        {manyElements, "/R/S", limit},
        {manyAttributes, "/R/S", limit},
        {"<R xmlns=\"urn:x\"><S/></R>", "/R/S", ns},
        {"<R xmlns:p=\"urn:x\"><S/></R>", "/R/S", nsAttr},
        {"<R xmlns:p=\"urn:x\"><p:S/></R>", "/R/S", "Không tìm thấy GDT_SIGN_PATH"},
        {"<R><S xmlns:p=\"urn:x\"/></R>", "/R/S", nsAttr},
        {"<R><S xmlns=\"\"/></R>", "/R/S", nsAttr},
        {"<R><S/><p:T xmlns:p=\"urn:x\"/></R>", "/R/S", ns},
        {"<R><S/><T p:a=\"1\"/></R>", "/R/S", nsAttr},
        {"<R><S/><T xml:lang=\"vi\"/></R>", "/R/S", nsAttr},
        {"<R><S/><Signature/></R>", "/R/S", signedAlready},
        {"<R><S/><T Id=\"TimeSignature\"/></R>", "/R/S", signedAlready},
    };
    for (const auto& c : cases) {
        // Some documents are hundreds of thousands of characters long, so the trace shows the
        // first 80 only.
        SCOPED_TRACE(c.doc.substr(0, 80) + " " + c.path);
        // A new signer for each case, so its call count starts at zero.
        SoftwareSigner signer(sha256_->keyPem, sha256_->certPem);
        auto r = signESignerXML(c.doc, c.path, signer.Certificate(), signer,
                                std::chrono::system_clock::now());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(signer.signCalls(), 0);
    }
}

TEST_F(XmlSignature, TaxDeclarationLimitsAcceptTheirBound) {
    std::string exact = "<R><S/></R>";
    // Filled up to exactly the limit, one byte less than the oversize document that is refused
    // above.
    exact += std::string(kESignerXmlMaxBytes - exact.size(), '\n');
    ASSERT_EQ(exact.size(), kESignerXmlMaxBytes);
    EXPECT_TRUE(parseESignerXML(exact, "/R/S"));
    auto deep = parseESignerXML(nestedDeclaration(99), "/R/S");  // deepest <n> at depth 100
    EXPECT_TRUE(deep) << deep.error().text();
    // Counterpart of the refusal for a taken Id: another value is accepted, and so is the reserved
    // value in an attribute spelled "id", which XML treats as a different name.
    EXPECT_TRUE(parseESignerXML("<R><S/><T Id=\"Other\"/><U id=\"TimeSignature\"/></R>", "/R/S"));
}

TEST_F(XmlSignature, TaxDeclarationCertificateChecks) {
    // A failed ASSERT leaves this lambda only, not the test, so the later steps still run and may
    // then report failures of their own.
    auto run = [&](const std::vector<std::string>& argv) {
        auto r = runCommand(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // An RSA certificate signed with SHA-384, and an EC certificate signed by an RSA authority.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha384", "-nodes", "-subj", "/CN=a",
         "-keyout", dir_.file("k384.pem"), "-out", dir_.file("c384.pem"), "-days", "2"});
    run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         dir_.file("ec.pem")});
    run({"openssl", "req", "-new", "-key", dir_.file("ec.pem"), "-subj", "/CN=ec", "-out",
         dir_.file("ec.csr")});
    // An RSA authority signs the EC key's request with SHA-256. The signature algorithm of the
    // certificate is thus one the signer accepts, and only a check of the key type can refuse it.
    run({"openssl", "x509", "-req", "-in", dir_.file("ec.csr"), "-CA", sha256_->certPem, "-CAkey",
         sha256_->keyPem, "-set_serial", "7", "-sha256", "-days", "2", "-out",
         dir_.file("ec.crt")});
    struct Case {
        std::string key, cert, error;
    };
    const Case cases[] = {
        {dir_.file("k384.pem"), dir_.file("c384.pem"),
         "eSigner XML hỗ trợ chứng thư RSA SHA-256 hoặc SHA-1"},
        {dir_.file("ec.pem"), dir_.file("ec.crt"), "Chứng thư không phải RSA"},
    };
    for (const auto& c : cases) {
        SoftwareSigner signer(c.key, c.cert);
        auto r = signESignerXML(kDeclaration, kDeclarationPath, signer.Certificate(), signer,
                                std::chrono::system_clock::now());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        // Both certificates have to be turned down before the token is asked for a signature.
        EXPECT_EQ(signer.signCalls(), 0);
    }

    // A key that does not belong to the certificate, and a failing token.
    SoftwareSigner wrongKey(other_->keyPem, sha256_->certPem);
    // This signer signs with one key and presents the certificate of another. The token raises no
    // error, so the mismatch can only be found by checking the finished signature against the
    // certificate.
    auto mismatch = signESignerXML(kDeclaration, kDeclarationPath, wrongKey.Certificate(), wrongKey,
                                   std::chrono::system_clock::now());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "Chữ ký USB không khớp chứng thư");
    SoftwareSigner failing(sha256_->keyPem, sha256_->certPem);
    failing.failWith("CKR_PIN_LOCKED");
    auto locked = signESignerXML(kDeclaration, kDeclarationPath, failing.Certificate(), failing,
                                 std::chrono::system_clock::now());
    ASSERT_FALSE(locked);
    // The token's message comes back as it is, unlike in the e-invoice signing, which puts a
    // prefix before it.
    EXPECT_EQ(locked.error().text(), "CKR_PIN_LOCKED");
}

}  // namespace
}  // namespace quilla
