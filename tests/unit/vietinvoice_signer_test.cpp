#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>

#include "service/vietinvoice_signer.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"

namespace quilla {
namespace {

TEST(InsertSignature, TextSearchRules) {
    struct Case {
        const char* name;
        std::string doc, path, expected;
    };
    const Case cases[] = {
        {"short form with a blank under the parent", "<HDon><DSCKS><NBan /><NMua /></DSCKS></HDon>",
         "/HDon/DSCKS/NBan", "<HDon><DSCKS><NBan>SIG</NBan><NMua /></DSCKS></HDon>"},
        {"short form without a blank", "<DSCKS><NBan/></DSCKS>", "/HDon/DSCKS/NBan",
         "<DSCKS><NBan>SIG</NBan></DSCKS>"},
        {"element with content gets the signature before its end tag",
         "<DSCKS><NBan><Old/></NBan></DSCKS>", "/HDon/DSCKS/NBan",
         "<DSCKS><NBan><Old/>SIG</NBan></DSCKS>"},
        {"the last parent start tag counts",
         "<A><DSCKS><NBan /></DSCKS></A><B><DSCKS><NBan /></DSCKS></B>", "/HDon/DSCKS/NBan",
         "<A><DSCKS><NBan /></DSCKS></A><B><DSCKS><NBan>SIG</NBan></DSCKS></B>"},
        {"a parent tag with attributes is not found; the last target in the document is taken",
         "<DSCKS a=\"1\"><NBan /></DSCKS><X><NBan /></X>", "/HDon/DSCKS/NBan",
         "<DSCKS a=\"1\"><NBan /></DSCKS><X><NBan>SIG</NBan></X>"},
        {"the search after the parent is not bounded by its end tag",
         "<DSCKS></DSCKS><NBan /><NBan />", "/HDon/DSCKS/NBan",
         "<DSCKS></DSCKS><NBan>SIG</NBan><NBan />"},
        {"after the parent an empty form wins over an earlier end tag",
         "<DSCKS><NBan>x</NBan><NBan /></DSCKS>", "/HDon/DSCKS/NBan",
         "<DSCKS><NBan>x</NBan><NBan>SIG</NBan></DSCKS>"},
        {"nothing after the parent: the whole document, last match",
         "<NBan /><NBan>y</NBan><DSCKS></DSCKS>", "/HDon/DSCKS/NBan",
         "<NBan>SIG</NBan><NBan>y</NBan><DSCKS></DSCKS>"},
        {"one segment and surrounding slashes", "<a><NBan></NBan></a>", "//NBan/",
         "<a><NBan>SIG</NBan></a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = insertSignatureIntoXML(c.doc, c.path, "SIG");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.expected);
    }
    for (const std::string path : {"", "/", "/HDon/DSCKS/NNhan"}) {
        auto r = insertSignatureIntoXML("<DSCKS><NBan /></DSCKS>", path, "SIG");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "target node '" + path + "' not found for signature insertion");
    }
}

TEST(SubjectName, OrderAndSelection) {
    test::TempDir dir;
    test::IdentityOptions o;
    o.subject = {{"UID", "MST:0101"}, {"CN", "First"},
                 {"O", "Org 1"},      {"UID", "CMND:02"},
                 {"OU", "Unit"},      {"O", "Org 2"},
                 {"C", "VN"},         {"ST", "H\xC3\xA0 N\xE1\xBB\x99i"},
                 {"L", "Ba Dinh"},    {"CN", "Last, & <x>"}};
    auto id = test::makeIdentity(dir.path(), "subject", o);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(id.der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(id.der.size())), &X509_free);
    ASSERT_TRUE(cert);
    EXPECT_EQ(buildX509SubjectName(cert.get()),
              "OID.0.9.2342.19200300.100.1.1=MST:0101, OID.0.9.2342.19200300.100.1.1=CMND:02, "
              "CN=Last, & <x>, O=Org 1, O=Org 2, S=H\xC3\xA0 N\xE1\xBB\x99i, C=VN");
}

TEST(TemplateEscapes, MarkupOnlyIsEscaped) {
    EXPECT_EQ(xmlEscapeText("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
    EXPECT_EQ(xmlEscapeAttr("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d&quot;e'");
    EXPECT_EQ(xmlEscapeAttr("SignatureId-NBan-K24TAA-00000123"),
              "SignatureId-NBan-K24TAA-00000123");
}

}  // namespace
}  // namespace quilla
