// Signing runs of quilla-pdf-helper, the test playing the agent over the pipes.
#include <functional>
#include <regex>

#include <zlib.h>

#include "helper_fixture.hpp"
#include "support/codec.hpp"
#include "support/strings.hpp"

namespace quilla::test {
namespace {

constexpr size_t kMiB = 1024 * 1024;

const std::string kSignerName = "Nguyễn Văn A";

struct SignCase {
    std::string name;
    std::function<std::string()> pdf;
    uint32_t page = 0;
    std::function<Json()> appearance = [] { return Json::object(); };
    std::string expectInUpdate;  // a text that the appended update must hold
};

void PrintTo(const SignCase& c, std::ostream* os) {
    *os << c.name;
}

class SignInputs : public PdfHelperTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignInputs, SignsVerifiablyAndKeepsTheInput) {
    const SignCase& c = GetParam();
    std::string input = c.pdf();
    HelperRun r = run(request(input, c.appearance(), c.page));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    ASSERT_TRUE(r.digestAsked);
    ASSERT_EQ(r.messages.size(), 2u);
    ASSERT_GT(r.pdf.size(), input.size());
    EXPECT_EQ(r.pdf.compare(0, input.size(), input), 0) << "the input must stay unchanged";
    EXPECT_EQ(r.pdf[input.size()], '\n');
    std::string update = r.pdf.substr(input.size());
    EXPECT_NE(update.find(c.expectInUpdate), std::string::npos) << update.substr(0, 3000);
    expectVerifies(r.pdf, 1);

    Json info = inspect(r.pdf);
    ASSERT_EQ(info["signatures"].size(), 1u) << info.dump();
    const Json& s = info["signatures"][0];
    EXPECT_EQ(s["name"], kSignerName);
    EXPECT_EQ(s["serial"], "A1B2C3D");
    EXPECT_TRUE(s["valid"].get<bool>());
    EXPECT_TRUE(s["fullDocument"].get<bool>());
    EXPECT_TRUE(s["certificateCurrent"].get<bool>());
    EXPECT_EQ(s["revisionEnd"], r.pdf.size());
    EXPECT_TRUE(info["covered"].get<bool>());
}

Json visible(double x, double y, double w, double h, const std::string& image = "") {
    Json a = Json::object();
    a["visible"] = true;
    a["x"] = x;
    a["y"] = y;
    a["width"] = w;
    a["height"] = h;
    a["reason"] = "Ký hợp đồng";
    a["location"] = "Hà Nội (HN)";
    a["page"] = 7;  // the agent's own page key: ignored inside the appearance
    if (!image.empty()) {
        a["image"] = base64Encode(image);
    }
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    PdfHelper, SignInputs,
    ::testing::Values(
        SignCase{"ClassicTable", [] { return makeSamplePdf(); }, 0, [] { return Json::object(); },
                 "\nxref\n"},
        SignCase{"ObjectStreams",
                 [] {
                     return PdfHelperTest::qpdfConvert(makeSamplePdf({.pages = 3}),
                                                       {"--object-streams=generate"});
                 },
                 2, [] { return Json::object(); }, "/Type /XRef"},
        SignCase{"AcroFormPresent", [] { return makeSamplePdf({.acroForm = true}); }, 1,
                 [] { return Json::object(); }, "/Fields [6 0 R "},
        SignCase{"PageThreeOfThree", [] { return makeSamplePdf({.pages = 3}); }, 3,
                 [] { return Json::object(); }, "/P 7 0 R"},
        SignCase{"PageZeroIsPageOne", [] { return makeSamplePdf({.pages = 3}); }, 0,
                 [] { return Json::object(); }, "/P 5 0 R"},
        SignCase{"VisibleName", [] { return makeSamplePdf(); }, 1,
                 [] { return visible(50, 60, 220, 50); }, "/FontFile2"},
        SignCase{"VisibleWidth2000", [] { return makeSamplePdf(); }, 1,
                 [] { return visible(0, 0, 2000, 40); }, "/Rect [0 0 2000 40]"},
        SignCase{"VisiblePng", [] { return makeSamplePdf(); }, 1,
                 [] { return visible(300, 700, 120, 60, PdfHelperTest::image("png", 60, 30)); },
                 "/SMask"},
        SignCase{"VisibleJpeg", [] { return makeSamplePdf(); }, 1,
                 [] { return visible(300, 700, 120, 60, PdfHelperTest::image("jpg", 60, 30)); },
                 "/DCTDecode"},
        // A /Size no PDF may reach is not believed: the new objects follow the highest in use.
        SignCase{"TrailerSizeOfTwoToThe31",
                 [] { return makeSamplePdf({.trailerSize = 2147483647}); }, 0,
                 [] { return Json::object(); }, "\n6 0 obj\n<</Type /Sig"},
        SignCase{"TrailerSizeOfFiftyMillion",
                 [] { return makeSamplePdf({.trailerSize = 50000000}); }, 0,
                 [] { return Json::object(); }, "\n6 0 obj\n<</Type /Sig"},
        SignCase{"TrailerSizeAboveTheObjects", [] { return makeSamplePdf({.trailerSize = 1000}); },
                 0, [] { return Json::object(); }, "\n1000 0 obj\n<</Type /Sig"},
        // Documents shaped as real ones: many small objects, or large images.
        SignCase{"ManySmallPages", [] { return makeShapedPdf(PdfShape::Text, kMiB); }, 1,
                 [] { return Json::object(); }, "/P 4 0 R"},
        SignCase{"ManySmallPagesInObjectStreams",
                 [] {
                     return PdfHelperTest::qpdfConvert(makeShapedPdf(PdfShape::Text, kMiB),
                                                       {"--object-streams=generate"});
                 },
                 0, [] { return Json::object(); }, "/Type /XRef"},
        SignCase{"LargeImages", [] { return makeShapedPdf(PdfShape::Scan, 3 * kMiB); }, 2,
                 [] { return visible(100, 100, 200, 50); }, "/FontFile2"},
        SignCase{"InvisibleNegativeX", [] { return makeSamplePdf(); }, 1,
                 [] {
                     Json a = Json::object();
                     a["x"] = -5;
                     a["width"] = 99999;
                     return a;
                 },
                 "/Rect [0 0 0 0]"}),
    [](const auto& p) { return p.param.name; });

// The last of many pages, found through a flat page tree of all of them.
TEST_F(PdfHelperTest, SignsTheLastOfManyPages) {
    const std::string input = makeShapedPdf(PdfShape::Text, 2 * kMiB);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(input, m, std::regex(R"(/Count (\d+))")));
    const int pages = std::stoi(m[1]);
    ASSERT_GT(pages, 200);
    HelperRun r = run(request(input, Json::object(), static_cast<uint32_t>(pages)));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    // Pages are objects 4, 6, 8, ...: the last is 2 + 2 * pages.
    EXPECT_NE(r.pdf.find(strformat("/P %d 0 R", 2 + 2 * pages), input.size()), std::string::npos);
    expectVerifies(r.pdf, 1);
    Json info = inspect(r.pdf);
    EXPECT_TRUE(info["covered"].get<bool>()) << info.dump();
}

TEST_F(PdfHelperTest, VisibleNameIsEmbeddedAsAFontSubset) {
    HelperRun r = run(request(makeSamplePdf(), visible(50, 60, 220, 50)));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    TempDir tmp;
    writeFile(tmp.file("s.pdf"), r.pdf);
    auto fonts = runCommand({"pdffonts", tmp.file("s.pdf")});
    // name, type, encoding, emb, sub, uni
    EXPECT_TRUE(std::regex_search(
        fonts.out, std::regex(R"([A-Z]{6}\+DejaVuSans +CID TrueType +Identity-H +yes +yes +yes)")))
        << fonts.out;
    // The drawn text maps back to the signer's name, Vietnamese letters included.
    EXPECT_NE(r.pdf.find("<FEFF"), std::string::npos);
    EXPECT_NE(r.pdf.find("<0000> <FFFF>"), std::string::npos);
}

TEST_F(PdfHelperTest, SignsAnAlreadySignedDocumentAgain) {
    for (bool objectStreams : {false, true}) {
        SCOPED_TRACE(objectStreams ? "object streams" : "classic table");
        std::string input = makeSamplePdf({.pages = 2});
        if (objectStreams) {
            input = qpdfConvert(input, {"--object-streams=generate"});
        }
        HelperRun first = run(request(input));
        ASSERT_EQ(first.exitCode, 0) << first.error;
        HelperRun second = run(request(first.pdf, visible(20, 20, 150, 40), 2));
        ASSERT_EQ(second.exitCode, 0) << second.error;
        EXPECT_EQ(second.pdf.compare(0, first.pdf.size(), first.pdf), 0);
        EXPECT_NE(second.pdf.find("/T (Signature2)"), std::string::npos);
        expectVerifies(second.pdf, 2);

        Json info = inspect(second.pdf);
        ASSERT_EQ(info["signatures"].size(), 2u) << info.dump();
        EXPECT_EQ(info["signatures"][0]["revisionEnd"], first.pdf.size());
        EXPECT_TRUE(info["signatures"][0]["valid"].get<bool>());
        EXPECT_FALSE(info["signatures"][0]["fullDocument"].get<bool>());
        EXPECT_TRUE(info["signatures"][1]["valid"].get<bool>());
        EXPECT_TRUE(info["signatures"][1]["fullDocument"].get<bool>());
        EXPECT_TRUE(info["covered"].get<bool>());
    }
}

struct RefusalCase {
    std::string name;
    std::function<std::string()> request;
    std::string error;  // the error text must contain this
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public PdfHelperTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, FailBeforeAnyDigestRequest) {
    HelperRun r = run(GetParam().request(), Answer::Sign, "", /*closeInput=*/true);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.digestAsked);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]["type"], "error");
    EXPECT_NE(r.error.find(GetParam().error), std::string::npos) << r.error;
    EXPECT_FALSE(r.error.empty());
    // The agent puts "PDF: " before the helper's errors; the helper does not.
    EXPECT_FALSE(r.error.starts_with("PDF: ")) << r.error;
}

// A PNG that claims 10000 x 10000 pixels in a few bytes.
std::string hugePng() {
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        for (int shift : {24, 16, 8, 0}) {
            out += static_cast<char>((data.size() >> shift) & 0xFF);
        }
        std::string body = type + data;
        uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        out += body;
        for (int shift : {24, 16, 8, 0}) {
            out += static_cast<char>((crc >> shift) & 0xFF);
        }
        return out;
    };
    std::string ihdr("\x00\x00\x27\x10\x00\x00\x27\x10\x08\x06\x00\x00\x00", 13);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

const std::string kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";

// A page whose object number is the highest a PDF may use.
std::string highestObjectNumber() {
    std::string pdf = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                "<< /Type /Pages /Kids [8388607 0 R] /Count 1 >>", "<< >>"});
    size_t xref = pdf.find("xref\n");
    std::string page = "8388607 0 obj\n" + kPage + "\nendobj\n";
    std::string entries = pdf.substr(xref, pdf.find("trailer") - xref);
    return pdf.substr(0, xref) + page + entries + strformat("8388607 1\n%010zu 00000 n \n", xref) +
           strformat("trailer\n<< /Size 8388608 /Root 1 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
                     xref + page.size());
}

// A JPEG cut inside its compressed data.
std::string truncatedJpeg() {
    std::string jpeg = PdfHelperTest::image("jpg", 60, 30);
    return jpeg.substr(0, jpeg.find("\xFF\xDA") + 40);
}

// A JPEG whose frame header claims 10000 x 10000 pixels.
std::string hugeJpeg() {
    std::string jpeg = PdfHelperTest::image("jpg", 60, 30);
    size_t sof = jpeg.find("\xFF\xC0");
    jpeg.replace(sof + 5, 4, std::string("\x27\x10\x27\x10", 4));
    return jpeg;
}

std::string damaged() {
    std::string pdf = makeSamplePdf();
    size_t at = pdf.rfind("startxref\n") + 10;
    pdf.replace(at, pdf.find('\n', at) - at, "17");  // the table is not there
    return pdf;
}

INSTANTIATE_TEST_SUITE_P(
    PdfHelper, Refusals,
    ::testing::Values(
        RefusalCase{"EmptyPdf", [] { return PdfHelperTest::request(""); },
                    "PDF must be 1 byte to 20 MB"},
        RefusalCase{
            "PdfOneByteOver20MiB",
            [] { return PdfHelperTest::request(makeSamplePdf({.exactSize = 20 * kMiB + 1})); },
            "PDF must be 1 byte to 20 MB"},
        // Refused as soon as the document has passed 20 MiB, not cut at the
        // 40 MiB that standard input may hold.
        RefusalCase{"PdfOf100MiB",
                    [] {
                        return "{\"pdf\":\"" + std::string(100 * kMiB / 3 * 4, 'A') +
                               "\",\"page\":1}\n";
                    },
                    "PDF must be 1 byte to 20 MB"},
        RefusalCase{"EncryptedOwnerPasswordOnly",
                    [] {
                        return PdfHelperTest::request(PdfHelperTest::qpdfConvert(
                            makeSamplePdf(), {"--encrypt", "", "owner", "256", "--"}));
                    },
                    "encrypted PDFs are not supported"},
        RefusalCase{"EncryptedUserPassword",
                    [] {
                        return PdfHelperTest::request(PdfHelperTest::qpdfConvert(
                            makeSamplePdf(), {"--encrypt", "user", "owner", "256", "--"}));
                    },
                    "password"},
        RefusalCase{"DamagedCrossReference", [] { return PdfHelperTest::request(damaged()); },
                    "xref"},
        RefusalCase{"Truncated",
                    [] {
                        std::string pdf = makeSamplePdf();
                        return PdfHelperTest::request(pdf.substr(0, pdf.size() / 2));
                    },
                    "can't find startxref"},
        RefusalCase{"NotAPdf", [] { return PdfHelperTest::request("hello, world\n"); },
                    "can't find startxref"},
        RefusalCase{
            "PageBeyondTheEnd",
            [] { return PdfHelperTest::request(makeSamplePdf({.pages = 2}), Json::object(), 3); },
            "invalid PDF page"},
        RefusalCase{"CountNotAnInteger",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf({.integerCount = false}),
                                                      Json::object(), 1);
                    },
                    "invalid PDF page"},
        RefusalCase{
            "BoxTooWide",
            [] { return PdfHelperTest::request(makeSamplePdf(), visible(0, 0, 2000.5, 40)); },
            "invalid signature rectangle or image"},
        RefusalCase{"BoxWithoutHeight",
                    [] { return PdfHelperTest::request(makeSamplePdf(), visible(0, 0, 40, 0)); },
                    "invalid signature rectangle or image"},
        RefusalCase{"BoxBelowThePage",
                    [] { return PdfHelperTest::request(makeSamplePdf(), visible(0, -1, 40, 40)); },
                    "invalid signature rectangle or image"},
        RefusalCase{"ImageOver4MiB",
                    [] {
                        return PdfHelperTest::request(
                            makeSamplePdf(), visible(0, 0, 40, 40, std::string(4 * kMiB + 1, 'x')));
                    },
                    "invalid signature rectangle or image"},
        RefusalCase{"ImageNotPngOrJpeg",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf(),
                                                      visible(0, 0, 40, 40, "GIF89a...."));
                    },
                    "only PNG and JPEG"},
        RefusalCase{"ImageWithTooManyPixels",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf(),
                                                      visible(0, 0, 40, 40, hugePng()));
                    },
                    "signature image: too many pixels"},
        RefusalCase{"ImageCutInsideItsData",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf(),
                                                      visible(0, 0, 40, 40, truncatedJpeg()));
                    },
                    "signature image: "},
        RefusalCase{"JpegWithTooManyPixels",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf(),
                                                      visible(0, 0, 40, 40, hugeJpeg()));
                    },
                    "signature image: too many pixels"},
        RefusalCase{"NoObjectNumberLeft",
                    [] { return PdfHelperTest::request(highestObjectNumber()); },
                    "no object numbers are left for the signature"},
        RefusalCase{"FormIsThePage",
                    [] {
                        return PdfHelperTest::request(buildPdf(
                            {"<< /Type /Catalog /Pages 2 0 R /AcroForm 3 0 R >>", kPages, kPage}));
                    },
                    "the catalog, the signed page and the form must be separate objects"},
        RefusalCase{"FormIsTheCatalog",
                    [] {
                        return PdfHelperTest::request(buildPdf(
                            {"<< /Type /Catalog /Pages 2 0 R /AcroForm 1 0 R >>", kPages, kPage}));
                    },
                    "the catalog, the signed page and the form must be separate objects"},
        RefusalCase{"PageIsTheCatalog",
                    [] {
                        return PdfHelperTest::request(
                            buildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [1 0 R] /Count 1 >>"}));
                    },
                    "the catalog, the signed page and the form must be separate objects"},
        RefusalCase{"BadCertificate",
                    [] {
                        return PdfHelperTest::request(makeSamplePdf(), Json::object(), 0,
                                                      "not a certificate");
                    },
                    "x509: malformed certificate"},
        RefusalCase{"NotJson", [] { return std::string("{\"pdf\": tru"); }, "EOF"},
        RefusalCase{"NoInputAtAll", [] { return std::string(); }, "EOF"},
        RefusalCase{"PdfNotBase64", [] { return std::string("{\"pdf\":\"***\"}\n"); }, "base64"},
        RefusalCase{"InputCutAt40MiB",
                    [] {
                        // 41 MiB of input: the reader stops at 40 MiB, inside the string.
                        return "{\"certificate\":\"" + std::string(41 * kMiB, 'A') + "\"}\n";
                    },
                    "unexpected EOF"}),
    [](const auto& p) { return p.param.name; });

// What would fail the output checks fails before the digest request: here an
// old signature dictionary whose byte range claims exactly the signed file.
TEST_F(PdfHelperTest, OutputChecksRunBeforeTheDigestRequest) {
    const std::string blanks(40, ' ');
    std::string input = buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", kPages, kPage,
                                  "<< /Type /Sig /ByteRange [" + blanks + "] /Contents <00> >>"});
    HelperRun first = run(request(input));
    ASSERT_EQ(first.exitCode, 0) << first.error;
    // The same length again, now with a range that ends where the output will.
    size_t b = input.find("/Contents <") + 10, c = b + 4;
    std::string range = strformat("0 %zu %zu %zu", b, c, first.pdf.size() - c);
    range.resize(blanks.size(), ' ');
    input.replace(input.find(blanks), blanks.size(), range);

    HelperRun r = run(request(input), Answer::Sign, "", /*closeInput=*/true);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.digestAsked);
    EXPECT_NE(r.error.find("asn1"), std::string::npos) << r.error;
}

TEST_F(PdfHelperTest, AcceptsTheLargestPdfAndImage) {
    std::string pdf = makeSamplePdf({.exactSize = 20 * kMiB});
    ASSERT_EQ(pdf.size(), 20 * kMiB);
    HelperRun big = run(request(pdf));
    ASSERT_EQ(big.exitCode, 0) << big.error;
    expectVerifies(big.pdf, 1);

    // A JPEG padded after its end marker to exactly 4 MiB.
    std::string jpeg = image("jpg", 40, 20);
    jpeg.resize(4 * kMiB, '\0');
    HelperRun withImage = run(request(makeSamplePdf(), visible(10, 10, 80, 40, jpeg)));
    ASSERT_EQ(withImage.exitCode, 0) << withImage.error;
    expectVerifies(withImage.pdf, 1);
}

struct AnswerCase {
    std::string name;
    Answer answer;
    std::string errorText;  // sent with Answer::Error
    std::string expect;     // the run's error must contain this
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class AgentAnswers : public PdfHelperTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AgentAnswers, EndTheRunWithoutAResult) {
    const AnswerCase& c = GetParam();
    HelperRun r = run(request(makeSamplePdf()), c.answer, c.errorText);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.digestAsked);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1]["type"], "error");
    EXPECT_TRUE(r.pdf.empty());
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    PdfHelper, AgentAnswers,
    ::testing::Values(AnswerCase{"TokenError", Answer::Error, "Sai mã PIN <&>", "Sai mã PIN <&>"},
                      AnswerCase{"SignatureByAnotherKey", Answer::WrongKey, "",
                                 "invalid token signature: "},
                      AnswerCase{"NoSignature", Answer::Empty, "", "invalid token signature: "},
                      AnswerCase{"InputClosed", Answer::Close, "", "EOF"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quilla::test
