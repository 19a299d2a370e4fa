// The helper's areas called directly: the message reader, the pipe signer's
// refusals, PDF text strings and the output check.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>

#include "Helpers/pdfsign/incremental.hpp"
#include "Helpers/pdfsign/inspect.hpp"
#include "Helpers/pdfsign/integrity.hpp"
#include "Helpers/pdfsign/json_stream.hpp"
#include "Helpers/pdfsign/pdf_syntax.hpp"
#include "Helpers/pdfsign/pipe_signer.hpp"
#include "helper_fixture.hpp"
#include "support/codec.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/timing.hpp"

namespace quilla::test {
namespace {

using namespace quilla::pdfsign;

// A descriptor that reads back the given text (an in-memory file).
struct FedPipe {
    explicit FedPipe(const std::string& text) {
        read = UniqueFd(::memfd_create("input", MFD_CLOEXEC));
        EXPECT_TRUE(writeAll(read.get(), text).has_value());
        ::lseek(read.get(), 0, SEEK_SET);
    }
    UniqueFd read;
};

TEST(PdfHelperReader, TakesValuesOneAtATimeFromOneBuffer) {
    FedPipe in("{\"a\":1}{\"b\":[true,null,\"x\"]}\n  \n{\"c\":");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ((*first)["a"], 1);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(second->dump(), "{\"b\":[true,null,\"x\"]}");
    auto third = reader.next();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().text(), "unexpected EOF");
    EXPECT_EQ(reader.next().error().text(), "unexpected EOF");  // the partial value stays
}

TEST(PdfHelperReader, EndsCleanlyBetweenValues) {
    FedPipe in("{\"a\":1}\n");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    ASSERT_TRUE(reader.next().has_value());
    EXPECT_EQ(reader.next().error().text(), "EOF");
}

TEST(PdfHelperReader, LiftsLongStringsWithoutChangingThem) {
    std::string big(200 * 1024, 'Q');
    big[1000] = '+';
    // Long values, a long key, values around them and in arrays: the same
    // value as the parser makes of the whole text.
    std::string text = "{\"s\":\"" + big + "\",\"e\":\"a\\\"" + big + "\",\"" + big + "\":[\"" +
                       big + "k\",\"\",{\"t\":\"x\",\"u\":\"" + big + "\"}]}";
    FedPipe in(text + "{}");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    auto v = reader.next();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_TRUE(*v == *parseJson(text));
    EXPECT_EQ((*v)["e"], "a\"" + big);
    EXPECT_TRUE(reader.next().has_value());
}

TEST(PdfHelperReader, MismatchedBracketsFailWithoutWaitingForMore) {
    for (std::string text : {"{\"error\": [}", "[1, 2}", "{\"a\": {\"b\": [1]]}", "]"}) {
        SCOPED_TRACE(text);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        ASSERT_TRUE(writeAll(writeEnd.get(), text).has_value());
        JsonStreamReader reader(readEnd.get(), kStdinLimit);
        // The writer stays open, as an agent that has sent its reply does.
        auto next = std::async(std::launch::async, [&] { return reader.next(); });
        if (next.wait_for(test::testTime(std::chrono::seconds(20))) != std::future_status::ready) {
            writeEnd.reset();
            ADD_FAILURE() << "the reader waits for more input";
        }
        auto value = next.get();
        ASSERT_FALSE(value.has_value());
        EXPECT_NE(value.error().text(), "unexpected EOF");
    }
}

TEST(PdfHelperReader, ChecksLongStringsAsItChecksShortOnes) {
    for (size_t length : {size_t{16}, size_t{200 * 1024}}) {
        for (std::string bad :
             {std::string("\x01"), std::string("\xFF"), std::string("\xC0\xAF")}) {
            SCOPED_TRACE(std::to_string(length) + " bytes with " + hexLower(bad));
            std::string s(length, 'Q');
            s.replace(length / 2, bad.size(), bad);
            FedPipe in("{\"s\":\"" + s + "\"}");
            JsonStreamReader reader(in.read.get(), kStdinLimit);
            auto v = reader.next();
            ASSERT_FALSE(v.has_value());
            EXPECT_NE(v.error().text().find("invalid string"), std::string::npos)
                << v.error().text();
        }
    }
}

// Reading with long Base64 strings decoded gives what reading them as text
// and decoding them afterwards gives: the same bytes, the same texts, the
// same errors, wherever the reads cut the input.
TEST(PdfHelperReader, DecodesLongBase64AsItArrives) {
    std::string bytes;
    for (size_t i = 0; i < 800 * 1024; ++i) {
        bytes += static_cast<char>((i * 131 + i / 997) & 0xFF);
    }
    const size_t kLong = 64 * 1024;
    std::vector<std::pair<std::string, std::string>> strings;  // name, JSON string contents
    for (size_t n : {kLong / 4 * 3 - 3, kLong / 4 * 3, size_t{300000}, size_t{300001},
                     size_t{300002}, bytes.size()}) {
        strings.emplace_back("base64 of " + std::to_string(n), base64Encode(bytes.substr(0, n)));
    }
    std::string b64 = base64Encode(bytes.substr(0, 300000));
    strings.emplace_back("bad padding bits", b64.substr(0, b64.size() - 4) + "Zh==");
    strings.emplace_back("padding in the middle",
                         b64.substr(0, 200000) + "Zg==" + b64.substr(200004));
    strings.emplace_back("length not a multiple of 4", b64 + "QQ");
    strings.emplace_back("a blank late", b64.substr(0, 290000) + " " + b64.substr(290001));
    strings.emplace_back("an escape late", b64.substr(0, 270000) + "\\/" + b64.substr(270002));
    strings.emplace_back("long text",
                         std::string(100000, 'a') + " Tiếng Việt " + std::string(200000, 'z'));
    for (const auto& [name, contents] : strings) {
        SCOPED_TRACE(name);
        std::string message =
            "{\"a\":\"" + contents + "\",\"n\":[1,{\"b\":\"" + contents + "\"}]} {\"next\":true}";
        FedPipe asText(message), decoded(message);
        JsonStreamReader textReader(asText.read.get(), kStdinLimit);
        JsonStreamReader reader(decoded.read.get(), kStdinLimit);
        auto plain = textReader.next();
        auto d = reader.nextDecoded();
        ASSERT_TRUE(plain.has_value()) << plain.error().text();
        ASSERT_TRUE(d.has_value()) << d.error().text();
        for (const auto* obj : {&d->value, &d->value["n"][1]}) {
            const Json& textObj = obj == &d->value ? *plain : (*plain)["n"][1];
            const char* key = obj == &d->value ? "a" : "b";
            auto text = decodedString(*d, *obj, key);
            ASSERT_TRUE(text.has_value());
            EXPECT_TRUE(*text == textObj[key].get<std::string>());
            auto want = jsonBytes(textObj, key);
            auto got = takeDecodedBytes(*d, *obj, key);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (want) {
                EXPECT_TRUE(
                    std::equal(got->span().begin(), got->span().end(), want->begin(), want->end()));
            } else {
                EXPECT_EQ(got.error().text(), want.error().text());
            }
        }
        auto after = reader.nextDecoded();
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->value["next"].get<bool>());
    }
}

TEST(PdfHelperReader, StopsAtTheLimitAsAtTheEnd) {
    FedPipe in("{\"a\":\"0123456789\"}");
    JsonStreamReader reader(in.read.get(), 10);
    auto v = reader.next();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "unexpected EOF");
}

TEST(PdfHelperText, WritesPdfTextStrings) {
    EXPECT_EQ(pdfTextString("a(b)\\c\rd"), "(a\\(b\\)\\\\c\\rd)");
    EXPECT_EQ(pdfTextString(""), "()");
    EXPECT_EQ(pdfTextString("Hà"), "<FEFF004800E0>");
    EXPECT_EQ(pdfTextString("\xF0\x9F\x98\x80"), "<FEFFD83DDE00>");
    EXPECT_EQ(pdfNumber(12.5), "12.5");
    EXPECT_EQ(pdfNumber(2000), "2000");
    EXPECT_EQ(pdfNumber(-0.00001), "0");
}

class PipeSignerTest : public PdfHelperTest {};

TEST_F(PipeSignerTest, RefusesWhatItCannotSign) {
    auto der = stringToBytes(signer_.der);
    FedPipe in("{\"signature\":\"\"}\n");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    PipeSigner signer(*parseCertificate(der), reader, devnull.get());
    Bytes digest(32, 7);
    EXPECT_EQ(signer.Sign(Bytes(20, 1), {}).error().text(), "only SHA-256 supported");
    EXPECT_EQ(signer.Sign(digest, {.hash = EVP_sha1()}).error().text(), "only SHA-256 supported");
    EXPECT_EQ(signer.Sign(digest, {.pss = true}).error().text(), "RSA-PSS unsupported");
    EXPECT_EQ(signer.calls(), 0);
    auto first = signer.Sign(digest, {});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(startsWith(first.error().text(), "invalid token signature: "));
    EXPECT_EQ(signer.Sign(digest, {}).error().text(), "unexpected additional signing operation");
}

// A document in pieces reads as the same document in one piece, wherever it
// is cut: in the middle of a token, of a line end, of the signature's gap.
TEST_F(PdfHelperTest, DocumentsInPiecesReadAsWhole) {
    HelperRun first = run(request(makeSamplePdf({.pages = 2})));
    ASSERT_EQ(first.exitCode, 0) << first.error;
    HelperRun r = run(request(first.pdf, Json::object(), 2));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    Bytes whole = stringToBytes(r.pdf);
    auto expected = inspectPDF(whole);
    ASSERT_TRUE(expected.has_value()) << expected.error().text();
    ASSERT_EQ(expected->signatures.size(), 2u);
    std::span<const uint8_t> all(whole);
    size_t gap = r.pdf.rfind("/Contents <") + 20, xref = r.pdf.rfind("startxref") + 4;
    for (std::vector<size_t> cuts : {std::vector<size_t>{1, whole.size() - 1},
                                     std::vector<size_t>{first.pdf.size(), gap, xref},
                                     std::vector<size_t>{r.pdf.find("\r\n") + 1, gap + 1}}) {
        std::vector<std::span<const uint8_t>> parts;
        size_t from = 0;
        for (size_t cut : cuts) {
            parts.push_back(all.subspan(from, cut - from));
            from = cut;
        }
        parts.push_back(all.subspan(from));
        Pieces pieces;
        for (auto p : parts) {
            pieces = pieces.then(Pieces{p});
        }
        ASSERT_EQ(pieces.size(), whole.size());
        auto got = inspectPDF(pieces);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(toJson(*got), toJson(*expected));
        EXPECT_TRUE(verifyNewest(pieces, stringToBytes(signer_.der)).has_value());
    }
}

TEST_F(PdfHelperTest, NewestSignatureCheckFindsBrokenGapsAndOtherSigners) {
    HelperRun r = run(request(makeSamplePdf()));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    Bytes out = stringToBytes(r.pdf);
    Bytes mine = stringToBytes(signer_.der), theirs = stringToBytes(other_.der);
    EXPECT_TRUE(verifyNewest(out, mine).has_value());
    EXPECT_EQ(verifyNewest(out, theirs).error().text(),
              "expected exactly one valid new signature covering entire PDF, got 0");

    // Move the gap's start by one byte inside the fixed-width ByteRange field.
    std::string shifted = r.pdf;
    size_t at = shifted.rfind("/ByteRange [0 ") + 14;
    size_t end = shifted.find(' ', at);
    std::string b = shifted.substr(at, end - at);
    std::string moved = std::to_string(std::stoul(b) + 1);
    ASSERT_EQ(moved.size(), b.size());
    shifted.replace(at, b.size(), moved);
    EXPECT_EQ(verifyNewest(stringToBytes(shifted), mine).error().text(),
              "invalid PDF Contents gap");

    // A changed byte outside the gap breaks the signature itself.
    std::string tampered = r.pdf;
    tampered[tampered.find("Sample document")] = 'X';
    auto bad = verifyNewest(stringToBytes(tampered), mine);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(startsWith(bad.error().text(), "new PDF signature: ")) << bad.error().text();
}

// The output check that goes on from the input's hash reads every byte after
// the input again: a change there fails it as it fails the check that reads
// the whole file.
TEST_F(PdfHelperTest, OutputCheckFromTheHashedInputStillReadsTheUpdate) {
    const std::string input = makeSamplePdf();
    HelperRun r = run(request(input));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    ASSERT_EQ(r.pdf.compare(0, input.size(), input), 0);
    const Bytes mine = stringToBytes(signer_.der);
    const std::string update = r.pdf.substr(input.size());
    const size_t gap = update.rfind("/Contents <");
    struct Case {
        const char* name;
        size_t at;  // in the update; npos: unchanged
        bool ok;
    };
    for (const Case& c : {
             Case{"unchanged", std::string::npos, true},
             Case{"before the gap", update.find(kSigningApp) + 3, false},
             Case{"after the gap", update.find("/Reason (", gap) + 10, false},
             Case{"in a later object", update.find("/F 132", gap) + 5, false},
         }) {
        SCOPED_TRACE(c.name);
        std::string changed = update;
        if (c.at != std::string::npos) {
            ASSERT_LT(c.at, changed.size());
            changed[c.at] = changed[c.at] == '0' ? '1' : '0';
        }
        const Bytes in = stringToBytes(input);
        const HashedPrefix hashed(in);
        const Pieces out{std::span<const uint8_t>(in), asBytes(changed)};
        ASSERT_TRUE(hashed.begins(out));
        auto fromHash = checkOutput(out, mine, std::nullopt, &hashed);
        auto whole = checkOutput(out, mine);
        EXPECT_EQ(fromHash.has_value(), c.ok) << (fromHash ? "" : fromHash.error().text());
        EXPECT_EQ(whole.has_value(), c.ok) << (whole ? "" : whole.error().text());
        // The same bytes in other memory are hashed whole.
        const Bytes copy = in;
        EXPECT_FALSE(hashed.begins(Pieces{std::span<const uint8_t>(copy), asBytes(changed)}));
        EXPECT_EQ(hashed.digestWith(asBytes(changed)),
                  sha256Of({Pieces{std::span<const uint8_t>(copy)}, Pieces{asBytes(changed)}}));
    }
}

}  // namespace
}  // namespace quilla::test
