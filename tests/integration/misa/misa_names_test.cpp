// Name texts of certificates made by `openssl req`, and the e-invoice
// signature of the MISA bridge checked by xmlsec1: the pinned golden bytes,
// markup in ids and subject names, and the one layout standard tools refuse.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <time.h>

#include "bridges/common/invoice_xml.hpp"
#include "bridges/misa/commands.hpp"
#include "support/codec.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/software_signer.hpp"
#include "support/x509_fields.hpp"

namespace quilla::test {
namespace {

std::string dataFile(const std::string& name) {
    return std::string(QUILLA_TESTS_DIR) + "/unit/data/misa/" + name;
}

// The DER of a value as the name text writes it, in hex.
std::string derHex(uint8_t tag, const std::string& text) {
    Bytes b{tag, static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return hexLower(b);
}

TEST(MisaNameText, CertificatesMadeByOpensslReq) {
    TempDir dir;
    std::string key = dir.file("k.pem");
    ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:1024", "-out", key})
                  .exitCode,
              0);
    struct Case {
        const char* name;
        std::string subj;  // as openssl req -subj takes it
        std::string text;
    };
    const Case cases[] = {
        {"plain", "/CN=Nguyễn Văn A/O=Quilla/C=VN", "CN=Nguyễn Văn A,O=Quilla,C=VN"},
        {"the nine named types in their order",
         "/C=VN/ST=Hà Nội/L=Cầu Giấy/street=1 Trần Duy Hưng/postalCode=100000/O=Org/OU=Unit/"
         "CN=Name/serialNumber=CMND:0123",
         "SERIALNUMBER=CMND:0123,CN=Name,OU=Unit,O=Org,POSTALCODE=100000,STREET=1 Trần Duy "
         "Hưng,L=Cầu Giấy,ST=Hà Nội,C=VN"},
        {"multi-valued RDNs, two O and two CN values",
         "/O=Org A+OU=Unit 1/CN=First/O=Org B/CN=Second+OU=Unit 2",
         "CN=Second,OU=Unit 1+OU=Unit 2,O=Org A+O=Org B"},
        {"user id, e-mail and title: the last first, as DER in hex",
         "/UID=MST:0101234567/CN=Công ty/emailAddress=ke.toan@congty.vn/title=Giám đốc",
         "CN=Công ty,2.5.4.12=#" + derHex(0x0c, "Giám đốc") + ",1.2.840.113549.1.9.1=#" +
             derHex(0x0c, "ke.toan@congty.vn") + ",0.9.2342.19200300.100.1.1=#" +
             derHex(0x13, "MST:0101234567")},
        {"special characters", "/CN=a,b\\+c\"d\\\\e<f>g;h/O=x#y z",
         "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h,O=x#y z"},
        {"a leading number sign and leading or trailing blanks", "/CN=# lead/O= both /OU=tail ",
         "CN=\\# lead,OU=tail\\ ,O=\\ both\\ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pem = dir.file("c.pem");
        auto r = runCommand({"openssl", "req", "-new", "-x509", "-key", key, "-days", "1", "-utf8",
                             "-multivalue-rdn", "-subj", c.subj, "-out", pem});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto der = runCommand({"openssl", "x509", "-in", pem, "-outform", "DER"});
        X509Ptr cert = parseCertificateDer(stringToBytes(der.out));
        ASSERT_TRUE(cert);
        EXPECT_EQ(misaNameText(X509_get_subject_name(cert.get())), c.text);
        EXPECT_EQ(misaNameText(X509_get_issuer_name(cert.get())), c.text);  // self-signed
    }
}

class MisaXmlsec : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("TZ", "Asia/Ho_Chi_Minh");
        ::tzset();
    }
    void TearDown() override {
        env.unset("TZ");
        ::tzset();
    }
    int verify(const std::string& xml, const std::vector<std::string>& extra) {
        writeFile(dir.file("signed.xml"), xml);
        std::vector<std::string> argv{"xmlsec1", "--verify", "--pubkey-cert-pem",
                                      dataFile("golden_cert.pem")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(dir.file("signed.xml"));
        auto r = runCommand(argv);
        lastError = r.err;
        return r.exitCode;
    }
    EnvGuard env;
    TempDir dir;
    std::string lastError;
    SoftwareSigner signer{dataFile("golden_key.pem"), dataFile("golden_cert.pem")};
};

TEST_F(MisaXmlsec, TheGoldenBytesVerify) {
    EXPECT_EQ(verify(readFile(dataFile("invoice.signed.xml")), {"--id-attr:Id", "DLHDon"}), 0)
        << lastError;
}

TEST_F(MisaXmlsec, MarkupInTheIdStillVerifies) {
    // The certificate's subject holds "&" and "<" too (see golden_cert.pem).
    std::string doc =
        "<HDon><DLHDon Id=\"a&amp;b&quot;c\"><X>1</X></DLHDon><DSCKS><NBan/></DSCKS></HDon>";
    auto out = signMISAXMLInternal(doc, signer, signer.Certificate());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(verify(*out, {"--id-attr:Id", "DLHDon"}), 0) << lastError;
    // The whole document when nothing carries an Id.
    out = signMISAXMLInternal("<Root><A>1</A><DSCKS><NBan/></DSCKS></Root>", signer,
                              signer.Certificate());
    ASSERT_TRUE(out);
    EXPECT_EQ(verify(*out, {}), 0) << lastError;
}

// Declarations made above the signed element are not part of its canonical
// form here, so a document whose signed element uses a prefix declared on its
// parent does not verify with standard tools. Kept as the signature format
// says; the README lists it.
TEST_F(MisaXmlsec, APrefixDeclaredAboveTheSignedElementDoesNotVerify) {
    std::string doc =
        "<HDon xmlns:inv=\"urn:invoice\"><inv:DLHDon Id=\"d1\"><inv:X>1</inv:X></inv:DLHDon>"
        "<DSCKS><NBan/></DSCKS></HDon>";
    auto out = signMISAXMLInternal(doc, signer, signer.Certificate());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(verify(*out, {"--id-attr:Id", "urn:invoice:DLHDon"}), 0);
    // So does one that declares a prefix on its root, used or not.
    out = signMISAXMLInternal(
        "<HDon xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><DLHDon Id=\"d1\"><X>1</X>"
        "</DLHDon><DSCKS><NBan/></DSCKS></HDon>",
        signer, signer.Certificate());
    ASSERT_TRUE(out);
    EXPECT_NE(verify(*out, {"--id-attr:Id", "DLHDon"}), 0);
    // Without the prefix the same content verifies.
    out = signMISAXMLInternal(
        "<HDon><DLHDon Id=\"d1\"><X>1</X></DLHDon><DSCKS><NBan/></DSCKS></HDon>", signer,
        signer.Certificate());
    ASSERT_TRUE(out);
    EXPECT_EQ(verify(*out, {"--id-attr:Id", "DLHDon"}), 0) << lastError;
}

}  // namespace
}  // namespace quilla::test
