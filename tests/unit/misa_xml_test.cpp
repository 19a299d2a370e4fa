// The e-invoice signature of the MISA and VNPT-CA bridges, made with a fixed
// software key: golden bytes at a fixed clock, the choice of the reference
// element and of the insertion point, escaping, and what is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <regex>

#include "bridges/common/invoice_xml.hpp"
#include "service/xml/tree.hpp"
#include "support/codec.hpp"
#include "support/digest.hpp"
#include "support/env.hpp"
#include "support/helpers.hpp"
#include "support/software_signer.hpp"
#include "token/reader.hpp"

namespace quilla {
namespace {

std::string dataFile(const std::string& name) {
    return std::string(QUILLA_TESTS_DIR) + "/unit/data/misa/" + name;
}

// Signs with a key from a file at a fixed instant, so the output can be compared byte for byte.
// The zone is fixed as well, because SigningTime is written in local time without an offset. Each
// test gets a new fixture, so the signer's call count starts afresh.
class MisaXml : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("TZ", "Asia/Ho_Chi_Minh");
        ::tzset();
    }
    void TearDown() override {
        env_.unset("TZ");
        ::tzset();
    }
    // 2025-01-31 08:05:09 in UTC+7.
    static TimePoint fixedTime() {
        using namespace std::chrono;
        // sys_days counts from midnight UTC, so 01:05:09 is added here to reach 08:05:09 in the
        // fixture's zone.
        return sys_days{year{2025} / 1 / 31} + hours{1} + minutes{5} + seconds{9};
    }

    test::SoftwareSigner signer{dataFile("golden_key.pem"), dataFile("golden_cert.pem")};

    Result<std::string> sign(const std::string& doc) {
        return signMISAXMLInternal(doc, signer, signer.Certificate(), fixedTime());
    }

  private:
    test::EnvGuard env_;
};

// The first element named `name` of a document (depth first).
xmlNode element(xmlNode root, std::string_view name) {
    return findNodeByName(root, name);
}

std::string attr(xmlNode n, std::string_view local) {
    for (const xmlAttr& a : n.attrs()) {
        if (a.Name.Local == local) {
            return std::string(a.Value);
        }
    }
    return "<none>";
}

// Joins only the text directly under the node. Text inside child elements is left out.
std::string text(xmlNode n) {
    std::string out;
    for (xmlNode c : n.children()) {
        if (c.isText()) {
            out += c.text();
        }
    }
    return out;
}

// Checks a signed document on its own terms: the SignedInfo as it stands in
// the document verifies with the certificate, the data digest is over the
// referenced element (or the document's root) and the Object digest over the
// Object. Returns the data reference URI.
std::string checkSignature(const std::string& signedDoc, const std::string& original, X509* cert) {
    auto tree = parseXMLToDOM(signedDoc);
    // The function returns a value, so the fatal ASSERT macros cannot be used. A failure is
    // recorded and the function then returns early.
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().text());
    if (!tree) {
        return "";
    }
    xmlNode sig = element(tree->root(), "Signature");
    EXPECT_TRUE(sig);
    if (!sig) {
        return "";
    }
    xmlNode signedInfo = element(sig, "SignedInfo");
    std::string canonical;
    // The signature covers the canonical form of SignedInfo, not its bytes as written, so that
    // form is rebuilt from the parsed output before it is hashed.
    c14nSerialize(signedInfo, canonical, {});
    auto value = base64Decode(text(element(sig, "SignatureValue")));
    EXPECT_TRUE(value);
    EXPECT_TRUE(verifyDigestSignature(X509_get0_pubkey(cert), sha256(canonical), *value));

    std::vector<xmlNode> refs;
    // Text between the elements is skipped. The order of the references matters below: the first
    // is for the data, the second for the Object.
    for (xmlNode c : signedInfo.children()) {
        if (!c.isText() && c.name().Local == "Reference") {
            refs.push_back(c);
        }
    }
    EXPECT_EQ(refs.size(), 2u);
    std::string uri = attr(refs[0], "URI");
    // The data digest is computed from the unsigned input. In the signed document the root already
    // contains the Signature, so a reference to the whole document would not give the same digest
    // there.
    auto originalTree = parseXMLToDOM(original);
    xmlNode data = originalTree->root();
    // The leading "#" is cut off and the four spellings are tried in turn. The first one that
    // finds an element is kept.
    if (!uri.empty()) {
        data = {};
        for (const char* name : {"Id", "ID", "id", "iD"}) {
            if (!data) {
                data = findNodeByAttr(originalTree->root(), name, uri.substr(1));
            }
        }
    }
    if (!data) {
        ADD_FAILURE() << "no element with the id of " << uri;
        return uri;
    }
    std::string dataCanonical;
    c14nSerialize(data, dataCanonical, {});
    EXPECT_EQ(text(element(refs[0], "DigestValue")), base64Encode(sha256(dataCanonical)));
    EXPECT_EQ(attr(refs[1], "URI"), "#SigningTime");
    std::string objectCanonical;
    // The Object exists only in the signed document, so it is taken from there and not from the
    // input.
    c14nSerialize(element(sig, "Object"), objectCanonical, {});
    EXPECT_EQ(text(element(refs[1], "DigestValue")), base64Encode(sha256(objectCanonical)));
    return uri;
}

TEST_F(MisaXml, GoldenBytes) {
    std::string input = test::readFile(dataFile("invoice.xml"));
    auto out = sign(input);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, test::readFile(dataFile("invoice.signed.xml")));
    EXPECT_EQ(checkSignature(*out, input, signer.Certificate()), "#K25TAA-0000123");
    // One document costs one use of the private key, although it holds two digests.
    EXPECT_EQ(signer.signCalls(), 1);
}

TEST_F(MisaXml, ReferenceAndInsertionPoint) {
    struct Case {
        const char* name;
        std::string doc;
        std::string uri;
        std::string inserted;  // the text the signature follows
    };
    // Two separate choices are tested. The reference follows the element tree: the Id of the data
    // element, then the next element that has a non-empty one, then the whole document. The
    // insertion point follows a search of the raw text for "<TKhai" or "<DLTKhai", so even a
    // comment or CDATA section turns it from NBan to NNT while the reference stays on DLHDon. In
    // the last case NNT stands outside DSCKS and is still used. A self-closed target is opened to
    // take the signature.
    const Case cases[] = {
        {"tax declaration: DLTKhai's Id, into NNT",
         "<TKhai Id=\"tk\"><DLTKhai Id=\"dl\"><A>1</A></DLTKhai><DSCKS><NNT /></DSCKS></TKhai>",
         "#dl", "<NNT><Signature Id=\"seller\""},
        {"invoice: DLHDon's Id, into NBan",
         "<HDon><DLHDon Id=\"inv1\"><A>1</A></DLHDon><DSCKS><NBan /><NMua /></DSCKS></HDon>",
         "#inv1", "<NBan><Signature Id=\"seller\""},
        {"DLHDon without Id: HDon's",
         "<HDon Id=\"h1\"><DLHDon><A/></DLHDon><DSCKS><NBan/></DSCKS></HDon>", "#h1",
         "<NBan><Signature"},
        {"names and Id in any letter case",
         "<HDon><dlhdon ID=\"x9\"><A/></dlhdon><DSCKS><NBan></NBan></DSCKS></HDon>", "#x9",
         "<NBan><Signature"},
        {"an empty Id is passed over: the next element with one",
         "<Root><DLHDon Id=\"\"><B id=\"\"/><C iD=\"c1\"/></DLHDon><DSCKS><NBan/></DSCKS></Root>",
         "#c1", "<NBan><Signature"},
        {"no data element and no Id: the whole document",
         "<Root><A>1</A><DSCKS><NBan/></DSCKS></Root>", "", "<NBan><Signature"},
        {"<TKhai in a comment still means a declaration",
         "<!-- <TKhai --><HDon><DLHDon Id=\"a\"/><DSCKS><NNT/><NBan/></DSCKS></HDon>", "#a",
         "<NNT><Signature"},
        {"<DLTKhai in a text value too",
         "<HDon><DLHDon Id=\"a\"><X><![CDATA[<DLTKhai]]></X></DLHDon><DSCKS><NBan/></DSCKS>"
         "<NNT/></HDon>",
         "#a", "<NNT><Signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = sign(c.doc);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(checkSignature(*out, c.doc, signer.Certificate()), c.uri);
        EXPECT_NE(out->find(c.inserted), std::string::npos) << *out;
    }
    // The whole document: the digest is over the root as written.
    auto out = sign("<Root><A>1</A><DSCKS><NBan/></DSCKS></Root>");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("<Reference URI=\"\"><Transforms>"), std::string::npos);
    // Canonical form writes the empty NBan with a start and an end tag, so the hashed text differs
    // from the input text. The signature itself is not part of it.
    EXPECT_NE(out->find("<DigestValue>" +
                        base64Encode(sha256("<Root><A>1</A><DSCKS><NBan></NBan></DSCKS></Root>")) +
                        "</DigestValue>"),
              std::string::npos);
}

TEST_F(MisaXml, MarkupInValuesIsEscaped) {
    test::TempDir dir;
    // The parser turns this Id into a&b"c<. Copied into the URI without escaping, the quote would
    // end the attribute early and the "&" would make the output malformed.
    std::string doc =
        "<HDon><DLHDon Id=\"a&amp;b&quot;c&lt;\"><A/></DLHDon><DSCKS><NBan/></DSCKS></HDon>";
    auto out = sign(doc);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(out->find("URI=\"#a&amp;b&quot;c&lt;\""), std::string::npos);
    // The certificate's subject holds "&" and "<": written escaped.
    EXPECT_NE(out->find("CN=Công ty TNHH Mẫu &amp; Co, O=Mẫu &lt;Test&gt;, C=VN"),
              std::string::npos);
    // The URI returned here has been parsed again, so it shows the plain characters and must lead
    // back to the same element.
    EXPECT_EQ(checkSignature(*out, doc, signer.Certificate()), "#a&b\"c<");
}

TEST_F(MisaXml, TwoSigningsDifferInTimeObjectDigestAndValueOnly) {
    std::string doc = test::readFile(dataFile("invoice.xml"));
    auto first = signMISAXMLInternal(doc, signer, signer.Certificate(), fixedTime());
    auto second = signMISAXMLInternal(doc, signer, signer.Certificate(),
                                      fixedTime() + std::chrono::seconds(1));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_NE(first->find("<SigningTime xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
                          "2025-01-31T08:05:09</SigningTime>"),
              std::string::npos);
    EXPECT_NE(second->find(">2025-01-31T08:05:10</SigningTime>"), std::string::npos);
    // Blanks out the parts that may differ, so that the comparison proves the rest equal. The
    // first DigestValue is left in place on purpose: the data did not change, so its digest must
    // not either.
    auto blank = [](std::string s) {
        s = std::regex_replace(s, std::regex("2025-01-31T08:05:(09|10)"), "T");
        s = std::regex_replace(s, std::regex("<SignatureValue>[^<]*<"), "<SignatureValue><");
        // The second DigestValue is the Object's.
        size_t at = s.find("<DigestValue>", s.find("<DigestValue>") + 1);
        // 13 is the length of "<DigestValue>", so the value runs from at + 13 to the next "<".
        size_t end = s.find('<', at + 13);
        return s.erase(at + 13, end - at - 13);
    };
    EXPECT_EQ(blank(*first), blank(*second));
}

TEST_F(MisaXml, Refusals) {
    // error is the start of the expected message, and signCalls tells how far the work got before
    // it was refused.
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
        int signCalls;
    };
    // Text that does not parse is refused before the key is used. A missing insertion point is
    // noticed only after signing, hence the count of 1 for those cases.
    const Case cases[] = {
        {"empty text", "", "parse XML failed: the document has no element", 0},
        {"a comment only", "<!-- x -->", "parse XML failed: the document has no element", 0},
        {"not well-formed", "<HDon><DLHDon></HDon>", "parse XML failed: ", 0},
        {"no place for the signature", "<HDon><DLHDon Id=\"a\"/></HDon>",
         "target node '/HDon/DSCKS/NBan' not found for signature insertion", 1},
        {"no place in a declaration", "<TKhai><DLTKhai Id=\"a\"/><DSCKS><NBan/></DSCKS></TKhai>",
         "target node '/TKhai/DSCKS/NNT' not found for signature insertion", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new signer for each case, since the call count of a shared one would add up over the
        // loop.
        test::SoftwareSigner s(dataFile("golden_key.pem"), dataFile("golden_cert.pem"));
        auto out = signMISAXMLInternal(c.doc, s, s.Certificate(), fixedTime());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text().rfind(c.error, 0), 0u) << out.error().text();
        EXPECT_EQ(s.signCalls(), c.signCalls);
    }

    std::string doc = "<HDon><DLHDon Id=\"a\"/><DSCKS><NBan/></DSCKS></HDon>";
    // This document would sign without trouble, so the failure comes from the signer alone. Its
    // text must survive behind the prefix, so that the caller can still see that the PIN was the
    // cause.
    signer.failWith("sign: CKR_PIN_INCORRECT (0xA0)");
    auto out = sign(doc);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "RSA sign failed: sign: CKR_PIN_INCORRECT (0xA0)");

    // A signature by another key never leaves.
    test::SoftwareSigner wrong(dataFile("other_key.pem"), dataFile("golden_cert.pem"));
    // This key signs without an error, but its signature does not verify with the certificate it
    // is paired with, so no document is returned.
    out = signMISAXMLInternal(doc, wrong, wrong.Certificate(), fixedTime());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text().rfind(
                  "RSA sign failed: the signature does not match the certificate: ", 0),
              0u)
        << out.error().text();
}

}  // namespace
}  // namespace quilla
