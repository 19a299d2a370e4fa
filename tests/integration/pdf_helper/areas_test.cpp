// The helper's areas called directly: the message reader, the pipe signer's
// refusals, PDF text strings and the output check.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "Helpers/pdfsign/incremental.hpp"
#include "Helpers/pdfsign/inspect.hpp"
#include "Helpers/pdfsign/integrity.hpp"
#include "Helpers/pdfsign/json_stream.hpp"
#include "Helpers/pdfsign/object_scan.hpp"
#include "Helpers/pdfsign/pdf_reader.hpp"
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

constexpr size_t kMiB = 1024 * 1024;

// A descriptor that reads back the given text (an in-memory file).
struct FedPipe {
    explicit FedPipe(const std::string& text) {
        read = UniqueFd(::memfd_create("input", MFD_CLOEXEC));
        // A constructor can't use the fatal ASSERT macros, so a failed write is recorded and the
        // test goes on. The write leaves the file offset at the end of the text; without the
        // rewind after it the first read would find end of file.
        EXPECT_TRUE(writeAll(read.get(), text).has_value());
        ::lseek(read.get(), 0, SEEK_SET);
    }
    // Owns the descriptor. Readers are given the bare number, so a FedPipe has to outlive the
    // readers made from it.
    UniqueFd read;
};

TEST(PdfHelperReader, TakesValuesOneAtATimeFromOneBuffer) {
    // The first two values touch, so the end of one must be found by its closing bracket and not
    // by a separator. Blanks and line ends follow the second, and the third breaks off after its
    // colon.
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
    // Nothing but a line end is left, so the message is plain "EOF". A value that has begun and
    // breaks off gives "unexpected EOF" instead, which lets a caller tell the two ends apart.
    EXPECT_EQ(reader.next().error().text(), "EOF");
}

TEST(PdfHelperReader, LiftsLongStringsWithoutChangingThem) {
    // 204800 characters, all from the Base64 alphabet and a multiple of 4 long, so this string
    // could pass for Base64 data. next() must still hand it back as text.
    std::string big(200 * 1024, 'Q');
    big[1000] = '+';
    // Long values, a long key, values around them and in arrays: the same
    // value as the parser makes of the whole text.
    std::string text = "{\"s\":\"" + big + "\",\"e\":\"a\\\"" + big + "\",\"" + big + "\":[\"" +
                       big + "k\",\"\",{\"t\":\"x\",\"u\":\"" + big + "\"}]}";
    // The extra {} is there for the last check: it can be read only if the reader stopped exactly
    // at the end of the long value.
    FedPipe in(text + "{}");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    auto v = reader.next();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_TRUE(*v == *parseJson(text));
    EXPECT_EQ((*v)["e"], "a\"" + big);
    EXPECT_TRUE(reader.next().has_value());
}

TEST(PdfHelperReader, MismatchedBracketsFailWithoutWaitingForMore) {
    // In the first three texts a closing bracket meets an open one of the other kind: in the
    // third, [1] is closed properly and the second ] then meets the open brace of "b". The last
    // text closes something that was not opened.
    for (std::string text : {"{\"error\": [}", "[1, 2}", "{\"a\": {\"b\": [1]]}", "]"}) {
        SCOPED_TRACE(text);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        // These texts are a few bytes long and fit in the pipe's buffer, so the write finishes
        // although nobody reads yet.
        ASSERT_TRUE(writeAll(writeEnd.get(), text).has_value());
        JsonStreamReader reader(readEnd.get(), kStdinLimit);
        // The writer stays open, as an agent that has sent its reply does.
        auto next = std::async(std::launch::async, [&] { return reader.next(); });
        if (next.wait_for(test::testTime(std::chrono::seconds(20))) != std::future_status::ready) {
            // Closing the write end gives the blocked read an end of file. The get() below can
            // then return, and the test fails instead of hanging.
            writeEnd.reset();
            ADD_FAILURE() << "the reader waits for more input";
        }
        auto value = next.get();
        ASSERT_FALSE(value.has_value());
        // This message would mean that the wrong bracket had been accepted and the failure came
        // from the input ending.
        EXPECT_NE(value.error().text(), "unexpected EOF");
    }
}

TEST(PdfHelperReader, ChecksLongStringsAsItChecksShortOnes) {
    // A short string and one long enough to be lifted out must be refused with the same message,
    // so the long path can't skip the checks of the parser.
    for (size_t length : {size_t{16}, size_t{200 * 1024}}) {
        // A raw control character, which JSON allows only as an escape; a byte that cannot occur
        // in UTF-8; and an overlong two-byte form of '/', which UTF-8 forbids.
        for (std::string bad :
             {std::string("\x01"), std::string("\xFF"), std::string("\xC0\xAF")}) {
            SCOPED_TRACE(std::to_string(length) + " bytes with " + hexLower(bad));
            std::string s(length, 'Q');
            // The bad bytes replace as many good ones, so the length stays as chosen. In the long
            // string they stand at offset 102400, far behind the point where it has proved to be
            // long.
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
        // 131 is odd, so the low byte runs through all 256 values, and i / 997 shifts the pattern
        // from block to block. The data therefore does not simply repeat after 256 bytes, which
        // helps a lost or misplaced chunk to show.
        bytes += static_cast<char>((i * 131 + i / 997) & 0xFF);
    }
    const size_t kLong = 64 * 1024;
    std::vector<std::pair<std::string, std::string>> strings;  // name, JSON string contents
    // The first two sizes encode to 65532 and 65536 characters, just below kLong and exactly at
    // it. 300000, 300001 and 300002 bytes end with no, two and one '=' characters, and the full
    // 819200 bytes end with one.
    for (size_t n : {kLong / 4 * 3 - 3, kLong / 4 * 3, size_t{300000}, size_t{300001},
                     size_t{300002}, bytes.size()}) {
        strings.emplace_back("base64 of " + std::to_string(n), base64Encode(bytes.substr(0, n)));
    }
    // 300000 is a multiple of 3, so this is 400000 characters without padding. The cases below can
    // cut it at multiples of 4 without disturbing the groups around the cut.
    std::string b64 = base64Encode(bytes.substr(0, 300000));
    // "Zh==" encodes one byte, but 'h' is 33, or 100001 in binary, and its low four bits belong to
    // no byte. They are not zero here; in the regular form "Zg==" they are.
    strings.emplace_back("bad padding bits", b64.substr(0, b64.size() - 4) + "Zh==");
    // Offset 200000 is a group boundary, so one whole group is exchanged for another that would be
    // valid at the end. Its position is all that is wrong.
    strings.emplace_back("padding in the middle",
                         b64.substr(0, 200000) + "Zg==" + b64.substr(200004));
    // 400002 characters, which leaves a last group of two without padding.
    strings.emplace_back("length not a multiple of 4", b64 + "QQ");
    // The blank takes the place of one character, so the length stays 400000. It comes after
    // 290000 good characters, when a reader that decodes on the way has long begun and must still
    // be able to give back the text.
    strings.emplace_back("a blank late", b64.substr(0, 290000) + " " + b64.substr(290001));
    // The escape \/ stands for one '/', so two characters of the Base64 become one and the
    // unescaped string has 399999.
    strings.emplace_back("an escape late", b64.substr(0, 270000) + "\\/" + b64.substr(270002));
    strings.emplace_back("long text",
                         std::string(100000, 'a') + " Tiếng Việt " + std::string(200000, 'z'));
    for (const auto& [name, contents] : strings) {
        SCOPED_TRACE(name);
        // The same contents stand at the top level and in an object inside an array, so that
        // nested members are covered too. The second value shows whether the reader stopped at the
        // right byte.
        std::string message =
            "{\"a\":\"" + contents + "\",\"n\":[1,{\"b\":\"" + contents + "\"}]} {\"next\":true}";
        FedPipe asText(message), decoded(message);
        JsonStreamReader textReader(asText.read.get(), kStdinLimit);
        JsonStreamReader reader(decoded.read.get(), kStdinLimit);
        // The plain reader gives the expected result: text from next(), decoded afterwards by
        // jsonBytes. Two separate descriptors are used because both readers consume their input.
        auto plain = textReader.next();
        auto d = reader.nextDecoded();
        ASSERT_TRUE(plain.has_value()) << plain.error().text();
        ASSERT_TRUE(d.has_value()) << d.error().text();
        // The loop holds pointers into d->value, so comparing addresses tells the outer object
        // from the nested one and picks its counterpart and key.
        for (const auto* obj : {&d->value, &d->value["n"][1]}) {
            const Json& textObj = obj == &d->value ? *plain : (*plain)["n"][1];
            const char* key = obj == &d->value ? "a" : "b";
            // The original characters must come back in all cases of the list, also where the
            // string is proper Base64 that the reader may have turned into bytes.
            auto text = decodedString(*d, *obj, key);
            ASSERT_TRUE(text.has_value());
            EXPECT_TRUE(*text == textObj[key].get<std::string>());
            auto want = jsonBytes(textObj, key);
            auto got = takeDecodedBytes(*d, *obj, key);
            // Success or failure has to agree before anything is compared: after that either both
            // results hold bytes or both hold an error.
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
    // The input has 18 bytes and the limit lets 10 through, {"a":"0123, which ends inside the
    // string.
    JsonStreamReader reader(in.read.get(), 10);
    auto v = reader.next();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "unexpected EOF");
    // The error text is the same as for input that really ends, so this flag is what tells a
    // caller that the limit was the cause.
    EXPECT_TRUE(reader.limitReached());

    // Eight bytes, two below the limit: the same error, but this time from a real end of input.
    FedPipe shortInput("{\"a\":\"01");
    JsonStreamReader cut(shortInput.read.get(), 10);
    EXPECT_EQ(cut.next().error().text(), "unexpected EOF");
    EXPECT_FALSE(cut.limitReached());
}

// A member over its limit fails as soon as its decoded bytes pass it, while
// the writer still holds the rest; other members and nested ones are read.
TEST(PdfHelperReader, RefusesAMemberOverItsLimitWithoutReadingOn) {
    ignoreSigpipe();  // the writer of a refused text finds the reader gone
    constexpr size_t kLimit = 300 * 1024;
    // 307200 is a multiple of 3, so the limit encodes to 409600 characters without padding. The
    // text over it has just one more group of four, which makes it 3 bytes too long.
    const std::string atLimit = base64Encode(std::string(kLimit, 'x'));
    const std::string over = base64Encode(std::string(kLimit + 3, 'x'));
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // The third text has neither a closing quote nor a closing brace, so it can be refused on its
    // decoded length alone. The last three put the same long string under another key, one level
    // down, or behind "pdf" as an array element; the limit applies to none of them.
    const std::vector<Case> cases = {
        {"at the limit", "{\"page\":1,\"pdf\":\"" + atLimit + "\"}", false},
        {"over it", "{\"page\":1,\"pdf\":\"" + over + "\"}", true},
        {"over it, the rest to come", "{\"pdf\":\"" + over + over, true},
        {"another member", "{\"image\":\"" + over + "\"}", false},
        {"a nested member", "{\"a\":{\"pdf\":\"" + over + "\"}}", false},
        {"a key inside a value", "{\"a\":[\"pdf\",\"" + over + "\"]}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        // The long texts exceed the usual buffer of a pipe, so the write has to run beside the
        // reader. Written first on this thread, it would block for good.
        auto writer = std::async(std::launch::async, [&] {
            (void)writeAll(writeEnd.get(), c.text);
            // For a refused text the write end stays open. No end of file can then help the
            // reader, and the refusal must come from the bytes already sent.
            if (!c.refused) {
                writeEnd.reset();
            }
        });
        JsonStreamReader reader(readEnd.get(), kStdinLimit);
        reader.limitDecodedMember("pdf", kLimit, "too long");
        auto next = std::async(std::launch::async, [&] { return reader.nextDecoded(); });
        // Bounds the wait. Closing the write end afterwards ends the input, so next.get() does not
        // block on a reader that wants more.
        if (next.wait_for(testTime(std::chrono::seconds(20))) != std::future_status::ready) {
            writeEnd.reset();
            ADD_FAILURE() << "the reader waits for more input";
        }
        auto v = next.get();
        if (c.refused) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().text(), "too long");
            // The refusal sticks: asking again gives the same error and does not go on in the
            // middle of the refused string.
            EXPECT_EQ(reader.nextDecoded().error().text(), "too long");
            readEnd.reset();  // the writer may still be blocked on the rest
        } else {
            EXPECT_TRUE(v.has_value()) << v.error().text();
        }
        // With the read end closed, a blocked write fails with an error, and as SIGPIPE is ignored
        // the process lives on. The writer can therefore be waited for in both kinds of case.
        writer.get();
    }
}

TEST(PdfHelperText, WritesPdfTextStrings) {
    // Parentheses and the backslash would change where the string ends or what follows. A raw
    // carriage return is escaped because PDF readers take an unescaped line end in a string for a
    // line feed.
    EXPECT_EQ(pdfTextString("a(b)\\c\rd"), "(a\\(b\\)\\\\c\\rd)");
    EXPECT_EQ(pdfTextString(""), "()");
    // Text beyond ASCII becomes UTF-16BE in hexadecimal behind the byte order mark FEFF: H is 0048
    // and à is 00E0.
    EXPECT_EQ(pdfTextString("Hà"), "<FEFF004800E0>");
    // U+1F600 needs a surrogate pair. Less 0x10000 it is 0xF600; the upper ten bits, 0x3D, give
    // D83D and the lower ten, 0x200, give DE00.
    EXPECT_EQ(pdfTextString("\xF0\x9F\x98\x80"), "<FEFFD83DDE00>");
    EXPECT_EQ(pdfNumber(12.5), "12.5");
    EXPECT_EQ(pdfNumber(2000), "2000");
    // A value too small for the digits written becomes plain 0, without a minus sign and without
    // an exponent, which PDF numbers don't have.
    EXPECT_EQ(pdfNumber(-0.00001), "0");
}

// Adds nothing to the fixture: it gives these tests a suite name of their own and keeps the
// certificates, such as signer_.
class PipeSignerTest : public PdfHelperTest {};

TEST_F(PipeSignerTest, RefusesWhatItCannotSign) {
    auto der = stringToBytes(signer_.der);
    // The reply lies ready before any call. A refused request that read it would leave nothing for
    // the first accepted one.
    FedPipe in("{\"signature\":\"\"}\n");
    JsonStreamReader reader(in.read.get(), kStdinLimit);
    // Whatever the signer writes is dropped, since its answer is already waiting in the reader.
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    PipeSigner signer(*parseCertificate(der), reader, devnull.get());
    Bytes digest(32, 7);
    // 20 bytes is not the length of a SHA-256 digest. The next call has the right length but names
    // another hash, so both the digest and the options are checked.
    EXPECT_EQ(signer.Sign(Bytes(20, 1), {}).error().text(), "only SHA-256 supported");
    EXPECT_EQ(signer.Sign(digest, {.hash = EVP_sha1()}).error().text(), "only SHA-256 supported");
    EXPECT_EQ(signer.Sign(digest, {.pss = true}).error().text(), "RSA-PSS unsupported");
    // The three refusals came before the signer used its operation, so they don't count as calls.
    EXPECT_EQ(signer.calls(), 0);
    // This request is acceptable and reads the prepared reply, whose empty signature is then
    // rejected. That rejection carries a different prefix from the refusals above.
    auto first = signer.Sign(digest, {});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(startsWith(first.error().text(), "invalid token signature: "));
    // The one operation is used up although it failed: a second request is turned down even with a
    // good digest.
    EXPECT_EQ(signer.Sign(digest, {}).error().text(), "unexpected additional signing operation");
}

// A document in pieces reads as the same document in one piece, wherever it
// is cut: in the middle of a token, of a line end, of the signature's gap.
TEST_F(PdfHelperTest, DocumentsInPiecesReadAsWhole) {
    HelperRun first = run(request(makeSamplePdf({.pages = 2})));
    ASSERT_EQ(first.exitCode, 0) << first.error;
    // Signing the output of the first run gives a file with two signatures, whose second update
    // begins at first.pdf.size().
    HelperRun r = run(request(first.pdf, Json::object(), 2));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    Bytes whole = stringToBytes(r.pdf);
    auto expected = inspectPDF(whole);
    ASSERT_TRUE(expected.has_value()) << expected.error().text();
    ASSERT_EQ(expected->signatures.size(), 2u);
    std::span<const uint8_t> all(whole);
    // The '<' is 10 characters into "/Contents <", so adding 20 cuts after nine hexadecimal
    // digits, in the middle of a pair. Adding 4 splits the keyword into "star" and "txref".
    size_t gap = r.pdf.rfind("/Contents <") + 20, xref = r.pdf.rfind("startxref") + 4;
    // Cuts are in rising order, because a piece's length is cut - from and would wrap around
    // otherwise. The first set leaves pieces of a single byte at both ends, the second also cuts
    // between the two signed states, and the third parts a CR from its LF and cuts the gap between
    // two pairs.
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
        // Comparing the JSON forms covers all that the report contains, not just the number of
        // signatures.
        EXPECT_EQ(toJson(*got), toJson(*expected));
        EXPECT_TRUE(verifyNewest(pieces, stringToBytes(signer_.der)).has_value());
    }
}

// The look at an object's text that spares the reader most objects: it may
// take an object for a candidate that is none, never the other way round.
TEST(PdfHelperObjectScan, SaysNoOnlyWhenTheTextPlainlySaysSo) {
    struct Case {
        const char* name;
        std::string text;
        bool body;  // begins with "7 0 obj" (else an object of an object stream)
        // The expected answer. False is right only where the text proves that there is no such
        // entry; true covers both a found entry and a text that can't be judged.
        bool may;
    };
    // A false needs a complete, well-formed value whose own level lacks the name: strings,
    // comments, inner dictionaries and arrays are skipped, and <2F 42> is just a string although
    // it spells "/B". #52 is 'R', so the escaped name counts. A reference such as 8 0 R may lead
    // to a dictionary elsewhere, and a wrong header, unmatched brackets or a cut text prove
    // nothing, so all of these stay candidates.
    const std::vector<Case> cases = {
        {"the entry", "7 0 obj\n<< /Type /Sig /ByteRange [0 1 2 3] >>\nendobj", true, true},
        {"no such entry", "7 0 obj << /Type /Page /Contents 8 0 R >> endobj", true, false},
        {"in an object stream", "<</Type/Sig/ByteRange[0 1 2 3]>>", false, true},
        {"after blanks and comments", "\n%c\n 7  0 obj%c\n<<%c\n/ByteRange 4 0 R>>", true, true},
        {"inside an inner dictionary", "7 0 obj << /A << /ByteRange [1] >> >>", true, false},
        {"inside an array", "7 0 obj << /A [ /ByteRange << >> ] >>", true, false},
        {"inside a string", "7 0 obj << /A (x\\) (/ByteRange) y) >>", true, false},
        {"inside a hexadecimal string", "7 0 obj << /A <2F 42> /B 1 >>", true, false},
        {"inside a comment", "7 0 obj << /A 1 % /ByteRange\n/B 2 >>", true, false},
        {"a longer name", "7 0 obj << /ByteRanges 1 /XByteRange 2 >>", true, false},
        {"as a value", "7 0 obj << /A /ByteRange >>", true, true},
        {"a name with # escapes", "7 0 obj << /Byte#52ange [0 1 2 3] >>", true, true},
        {"a stream's dictionary", "7 0 obj << /Length 3 >>\nstream\nabc\nendstream", true, false},
        {"an array", "7 0 obj [ << /ByteRange [] >> ] endobj", true, false},
        {"a string", "7 0 obj (<< /ByteRange [] >>) endobj", true, false},
        {"a name", "7 0 obj /ByteRange endobj", true, false},
        {"null", "7 0 obj null endobj", true, false},
        {"a number or a reference", "7 0 obj 8 0 R endobj", true, true},
        {"another object's header", "8 0 obj << /A 1 >> endobj", true, true},
        {"no header", "<< /A 1 >>", true, true},
        {"the text ends inside", "7 0 obj << /A [1 2", true, true},
        {"a string that never ends", "7 0 obj << /A (x) /B (y", true, true},
        {"brackets that do not match", "7 0 obj << /A [1 >> ] >>", true, true},
        {"not hexadecimal", "7 0 obj << /A <1G> >>", true, true},
        {"an object keyword inside", "7 0 obj << /A 1 endobj 8 0 obj << /ByteRange 1 >>", true,
         true},
        {"braces", "7 0 obj << /A { } >>", true, true},
        {"nothing at all", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = asBytes(c.text);
        // With a header given, the text must start with that object's "7 0 obj"; "8 0 obj" makes
        // it a candidate. Objects from an object stream have no header, hence the empty optional.
        const auto header = c.body ? std::optional<ObjectHeader>(ObjectHeader{7, 0})
                                   : std::optional<ObjectHeader>();
        EXPECT_EQ(mayHoldEntry(text, 0, header, "ByteRange"), c.may);
    }
    // Where the text starts counts, and a start past the end is a candidate.
    std::string two = "<< /A 1 >> << /ByteRange 1 >>";
    // From offset 0 the first dictionary is the whole object and ends at its >>, so the entry in
    // the second one doesn't count. Starting at offset 11, the second one is what is judged.
    EXPECT_FALSE(mayHoldEntry(asBytes(two), 0, std::nullopt, "ByteRange"));
    EXPECT_TRUE(mayHoldEntry(asBytes(two), two.find("<< /B"), std::nullopt, "ByteRange"));
    EXPECT_TRUE(mayHoldEntry(asBytes(two), two.size(), std::nullopt, "ByteRange"));
}

// The same PDF objects in a body with a classic table, or packed into an
// (uncompressed) object stream with a cross-reference stream. Objects are
// numbered from 1; the packed ones come after the plain ones, then the object
// stream and the cross-reference stream.
std::string pdfOf(const std::vector<std::string>& plain, const std::vector<std::string>& packed) {
    if (packed.empty()) {
        return buildPdf(plain);
    }
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < plain.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += strformat("%zu 0 obj\n", i + 1) + plain[i] + "\nendobj\n";
    }
    // With three plain and two packed objects, the packed ones are 4 and 5, the object stream is 6
    // and the cross-reference stream 7.
    const size_t firstPacked = plain.size() + 1, stream = firstPacked + packed.size();
    std::string header, body;
    // The header holds pairs of object number and offset, counted from the start of the body. For
    // "<< /A 1 >>" followed by another object it reads "4 0 5 11 ", as the first takes 10
    // characters and a line end.
    for (size_t i = 0; i < packed.size(); ++i) {
        header += strformat("%zu %zu ", firstPacked + i, body.size());
        body += packed[i] + "\n";
    }
    // Filling the gap keeps offsets[n - 1] the place of object n, so the next push_back lands on
    // the object stream's own number.
    offsets.resize(stream - 1);  // the packed ones have no offset
    offsets.push_back(pdf.size());
    // /First is the header's length, which is where the offsets in the header start from. /Length
    // leaves out the line end before endstream.
    pdf += strformat("%zu 0 obj\n<< /Type /ObjStm /N %zu /First %zu /Length %zu >>\nstream\n",
                     stream, packed.size(), header.size(), header.size() + body.size()) +
           header + body + "\nendstream\nendobj\n";
    const size_t xrefNum = stream + 1, xrefAt = pdf.size();
    // The cross-reference stream lists itself too, so its offset has to be known before its rows
    // are built.
    offsets.push_back(xrefAt);
    std::string rows;
    // One row of 7 bytes, as /W [1 4 2] declares, with the numbers in big-endian order: an offset
    // of 300 is written as 00 00 01 2C.
    auto row = [&](int type, size_t field2, size_t field3) {
        rows += static_cast<char>(type);
        for (int shift : {24, 16, 8, 0}) {
            rows += static_cast<char>((field2 >> shift) & 0xFF);
        }
        rows += static_cast<char>((field3 >> 8) & 0xFF);
        rows += static_cast<char>(field3 & 0xFF);
    };
    // Object 0 heads the list of free objects and has generation 65535 by convention. With it the
    // table has xrefNum + 1 rows from 0 on, which matches /Size and makes an /Index unnecessary.
    row(0, 0, 65535);
    for (size_t n = 1; n <= xrefNum; ++n) {
        if (n >= firstPacked && n < stream) {
            // Type 2 is a packed object: the number of the stream that holds it and its position
            // in there. Type 1, below, is an offset in the file and a generation.
            row(2, stream, n - firstPacked);
        } else {
            row(1, offsets[n - 1], 0);
        }
    }
    // /Root is fixed at 1 0 R, so the first plain object must be the catalog. The rows are joined
    // on as a string, because they contain zero bytes that would end a formatted %s.
    pdf += strformat(
               "%zu 0 obj\n<< /Type /XRef /Size %zu /W [1 4 2] /Root 1 0 R /Length %zu >>\n"
               "stream\n",
               xrefNum, xrefNum + 1, rows.size()) +
           rows + strformat("\nendstream\nendobj\nstartxref\n%zu\n%%%%EOF\n", xrefAt);
    return pdf;
}

// Every object that is a signature dictionary counts for the check of the
// newest signature, wherever it is and however its entry is written; here
// each claims the whole file with a gap that does not hold a string.
TEST_F(PdfHelperTest, NewestSignatureCheckFindsEverySignatureDictionary) {
    // The range depends on the file's size, which is known once the file is built. The 40 '@'
    // characters hold its place, so that filling it in moves no offset.
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>",
                      pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
                      field = std::string(40, '@');
    const std::string sig = "<< /Type /Sig /ByteRange [" + field + "] /Contents <00> >>";
    const std::string escaped = "<</Type/Sig/Byte#52ange[" + field + "]/Contents<00>>>";
    // Here /ByteRange belongs to the inner dictionary, so neither the outer object nor its copy in
    // the object stream is a signature with a range.
    const std::string inner = "<< /Type /Sig /Inner << /ByteRange [" + field + "] >> >>";
    struct Case {
        const char* name;
        std::vector<std::string> plain, packed;
        std::string error;
    };
    // The gap error shows that the object was found and examined. In the last case nothing is
    // taken for a signature, so the check ends with a count of 0.
    const std::vector<Case> cases = {
        {"in the body", {catalog, pages, page, sig}, {}, "invalid PDF Contents gap"},
        {"in an object stream",
         {catalog, pages, page},
         {"<< /A 1 >>", sig},
         "invalid PDF Contents gap"},
        {"written with # escapes", {catalog, pages, page, escaped}, {}, "invalid PDF Contents gap"},
        {"escaped in an object stream",
         {catalog, pages, page},
         {escaped},
         "invalid PDF Contents gap"},
        {"a range that is no entry of its own",
         {catalog, pages, page, inner},
         {"[1 2]", inner},
         "expected exactly one valid new signature covering entire PDF, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pdf = pdfOf(c.plain, c.packed);
        // The two parts are byte 0 and everything from byte 2, which with a length of size - 2
        // reaches the end of the file. The gap is the single byte 1, the 'P' of "%PDF".
        std::string range = strformat("0 1 2 %zu", pdf.size() - 2);  // byte 1 is no '<'
        range.resize(field.size(), ' ');
        // Replaces all copies, as the last case has two. The range contains no '@' and has the
        // same width, so the loop ends and the offsets stay right.
        for (size_t at; (at = pdf.find(field)) != std::string::npos;) {
            pdf.replace(at, field.size(), range);
        }
        // The file must open first; otherwise a badly built PDF could be what makes the check
        // below fail.
        auto opened = PdfDocument::open(stringToBytes(pdf));
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        auto r = verifyNewest(stringToBytes(pdf), stringToBytes(signer_.der));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
    }
}

// An incremental update of `pdf` that adds `objects` as new ones, in an
// (uncompressed) object stream with a cross-reference stream when the newest
// section is a stream, else in the body with a classic table.
std::string withUpdate(const std::string& pdf, const std::vector<std::string>& objects) {
    std::smatch m;
    const size_t startxref = pdf.rfind("startxref");
    // Kept in a variable because the match refers to the searched string and would dangle with a
    // temporary.
    const std::string tail = pdf.substr(startxref);
    EXPECT_TRUE(std::regex_search(tail, m, std::regex(R"(startxref\s+(\d+))")));
    const size_t prev = std::stoul(m[1]);
    // A classic section begins with "xref" at the offset; anything else there is taken for the
    // object header of a cross-reference stream.
    const bool stream = pdf.compare(prev, 4, "xref") != 0;
    const std::string section = pdf.substr(stream ? prev : pdf.rfind("trailer"), 4096);
    EXPECT_TRUE(std::regex_search(section, m, std::regex(R"(/Size\s+(\d+))")));
    // Read out before the next search overwrites the match. /Size is one more than the highest
    // object number, so the new objects can be numbered from here without replacing old ones.
    const size_t size = std::stoul(m[1]);
    EXPECT_TRUE(std::regex_search(section, m, std::regex(R"(/Root\s+(\d+\s+\d+\s+R))")));
    const std::string root = m[1];

    // The old bytes stay untouched in front, so offsets taken from out.size() are positions in the
    // finished file.
    std::string out = pdf + "\n";
    if (!stream) {
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects.size(); ++i) {
            offsets.push_back(out.size());
            out += strformat("%zu 0 obj\n", size + i) + objects[i] + "\nendobj\n";
        }
        const size_t xrefAt = out.size();
        out += strformat("xref\n%zu %zu\n", size, objects.size());
        for (size_t at : offsets) {
            // A classic entry has exactly 20 bytes, here with a blank before the line end, because
            // readers find entries by multiplying.
            out += strformat("%010zu 00000 n \n", at);
        }
        // /Prev leads back to the section that was newest so far, through which the old objects
        // are still found. /Size grows by the added ones.
        return out +
               strformat("trailer\n<< /Size %zu /Root %s /Prev %zu >>\nstartxref\n%zu\n%%%%EOF\n",
                         size + objects.size(), root.c_str(), prev, xrefAt);
    }
    // The two streams take the numbers after the objects: with /Size 10 and 300 objects they are
    // 310 and 311, and the new /Size is 312.
    const size_t objStm = size + objects.size(), xrefNum = objStm + 1;
    std::string header, body;
    for (size_t i = 0; i < objects.size(); ++i) {
        header += strformat("%zu %zu ", size + i, body.size());
        body += objects[i] + "\n";
    }
    const size_t objStmAt = out.size();
    out += strformat("%zu 0 obj\n<< /Type /ObjStm /N %zu /First %zu /Length %zu >>\nstream\n",
                     objStm, objects.size(), header.size(), header.size() + body.size()) +
           header + body + "\nendstream\nendobj\n";
    const size_t xrefAt = out.size();
    std::string rows;
    auto row = [&](int type, size_t field2, size_t field3) {
        rows += static_cast<char>(type);
        for (int shift : {24, 16, 8, 0}) {
            rows += static_cast<char>((field2 >> shift) & 0xFF);
        }
        rows += static_cast<char>((field3 >> 8) & 0xFF);
        rows += static_cast<char>(field3 & 0xFF);
    };
    // The rows follow the order of the numbers that /Index announces: the added objects, then the
    // object stream, then the cross-reference stream itself. That makes objects.size() + 2 rows,
    // and object 0 is not repeated.
    for (size_t i = 0; i < objects.size(); ++i) {
        row(2, objStm, i);
    }
    row(1, objStmAt, 0);
    row(1, xrefAt, 0);
    return out +
           strformat(
               "%zu 0 obj\n<< /Type /XRef /Size %zu /Index [%zu %zu] /W [1 4 2] /Root %s "
               "/Prev %zu /Length %zu >>\nstream\n",
               xrefNum, xrefNum + 1, size, objects.size() + 2, root.c_str(), prev, rows.size()) +
           rows + strformat("\nendstream\nendobj\nstartxref\n%zu\n%%%%EOF\n", xrefAt);
}

// Documents of many objects, in object streams or not, with updates of their
// own before they are signed twice: every output verifies, and of all their
// objects only the signature dictionaries are handed to the reader (the rest,
// among them look-alikes, are plainly something else).
TEST_F(PdfHelperTest, SignsManyObjectsAcrossUpdatesAndReadsOnlySignatures) {
    const std::string original = makeShapedPdf(PdfShape::Text, kMiB);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(original, m, std::regex(R"(/Count (\d+))")));
    const auto pages = static_cast<uint32_t>(std::stoul(m[1]));
    ASSERT_GT(pages, 100u);
    std::vector<std::string> added;
    for (int i = 0; i < 300; ++i) {
        // Four kinds of look-alike and one plain dictionary, 60 of each: the name inside a string,
        // in an inner dictionary, in an array, and as part of longer names. None has /ByteRange as
        // an entry of its own.
        switch (i % 5) {
            case 0:
                added.push_back("<< /Type /Annot /Contents (/ByteRange [0 1 2 3]) >>");
                break;
            case 1:
                added.push_back("<< /V << /Type /Sig /ByteRange [0 1 2 3] >> >>");
                break;
            case 2:
                added.push_back("[ /ByteRange << /ByteRange 1 >> ]");
                break;
            case 3:
                added.push_back("<< /FT /Sig /ByteRanges 1 /XByteRange 2 >>");
                break;
            default:
                added.push_back(strformat("<< /N %d /S (x) >>", i));
                break;
        }
    }
    for (bool objectStreams : {false, true}) {
        SCOPED_TRACE(objectStreams ? "object streams" : "classic tables");
        std::string input = original;
        if (objectStreams) {
            // Object streams require a cross-reference stream, so withUpdate adds its updates in
            // that form too.
            input = qpdfConvert(input, {"--object-streams=generate"});
        }
        // The second update takes its numbers from the first one's /Size and points back to it, so
        // the reader must follow a chain of sections.
        input = withUpdate(withUpdate(input, added), added);
        {
            TempDir tmp;
            writeFile(tmp.file("updated.pdf"), input);
            // qpdf judges the hand-made updates first, so a mistake in them isn't blamed on the
            // helper.
            auto check = runCommand({"qpdf", "--check", tmp.file("updated.pdf")});
            ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
        }

        std::string pdf = input;
        for (int signatures : {1, 2}) {
            SCOPED_TRACE(signatures);
            HelperRun r = run(request(pdf, Json::object(), signatures == 1 ? 1 : pages));
            ASSERT_EQ(r.exitCode, 0) << r.error;
            // The output has to begin with the whole input unchanged; otherwise the second signing
            // would break the first signature.
            ASSERT_EQ(r.pdf.compare(0, pdf.size(), pdf), 0);
            pdf = r.pdf;
            expectVerifies(pdf, signatures);
            Json info = inspect(pdf);
            ASSERT_EQ(info["signatures"].size(), static_cast<size_t>(signatures)) << info.dump();
            EXPECT_TRUE(info["covered"].get<bool>()) << info.dump();

            const Bytes bytes = stringToBytes(pdf);
            auto doc = PdfDocument::open(bytes);
            ASSERT_TRUE(doc.has_value()) << doc.error().text();
            const auto candidates = (*doc)->objectsWithEntry("ByteRange");
            // The text scan may let false candidates through, but for these objects it can decide,
            // so the count is exactly the number of signatures despite 600 added objects.
            EXPECT_EQ(candidates.size(), static_cast<size_t>(signatures));
            for (const auto& og : candidates) {
                EXPECT_EQ((*doc)->qpdf().getObject(og).getKey("/Type").getName(), "/Sig");
            }
        }
    }
}

TEST_F(PdfHelperTest, NewestSignatureCheckFindsBrokenGapsAndOtherSigners) {
    HelperRun r = run(request(makeSamplePdf()));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    Bytes out = stringToBytes(r.pdf);
    Bytes mine = stringToBytes(signer_.der), theirs = stringToBytes(other_.der);
    EXPECT_TRUE(verifyNewest(out, mine).has_value());
    // The signature is sound but belongs to another certificate, so it isn't counted as the new
    // one.
    EXPECT_EQ(verifyNewest(out, theirs).error().text(),
              "expected exactly one valid new signature covering entire PDF, got 0");

    // Move the gap's start by one byte inside the fixed-width ByteRange field.
    std::string shifted = r.pdf;
    // "/ByteRange [0 " has 14 characters, so this is the start of the second number, the length of
    // the part before the gap.
    size_t at = shifted.rfind("/ByteRange [0 ") + 14;
    size_t end = shifted.find(' ', at);
    std::string b = shifted.substr(at, end - at);
    std::string moved = std::to_string(std::stoul(b) + 1);
    // A carry to one more digit, as from 999 to 1000, would shift all later bytes and test
    // something else.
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
    // Taken within the update. The searches for later places start here, so they can't hit text
    // before the gap.
    const size_t gap = update.rfind("/Contents <");
    struct Case {
        const char* name;
        size_t at;  // in the update; npos: unchanged
        bool ok;
    };
    // The changes keep the syntax intact: in "/F 132", for example, offset 5 is the last digit and
    // 132 becomes 130. What fails is then the hash and not the reading of the file.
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
            // Picks a character that differs from the present one, so the byte really changes.
            changed[c.at] = changed[c.at] == '0' ? '1' : '0';
        }
        const Bytes in = stringToBytes(input);
        const HashedPrefix hashed(in);
        // The first piece must view the very memory that was hashed, since begins() goes by where
        // the bytes are and not by what they say.
        const Pieces out{std::span<const uint8_t>(in), asBytes(changed)};
        ASSERT_TRUE(hashed.begins(out));
        // Both ways must reach the same verdict: one goes on from the stored hash of the input,
        // the other hashes the output from its first byte.
        auto fromHash = checkOutput(out, mine, std::nullopt, &hashed);
        auto whole = checkOutput(out, mine);
        EXPECT_EQ(fromHash.has_value(), c.ok) << (fromHash ? "" : fromHash.error().text());
        EXPECT_EQ(whole.has_value(), c.ok) << (whole ? "" : whole.error().text());
        // The same bytes in other memory are hashed whole.
        const Bytes copy = in;
        EXPECT_FALSE(hashed.begins(Pieces{std::span<const uint8_t>(copy), asBytes(changed)}));
        // Going on from the stored state gives the same digest as hashing input and update from
        // the start, here over the copy.
        EXPECT_EQ(hashed.digestWith(asBytes(changed)),
                  sha256Of({Pieces{std::span<const uint8_t>(copy)}, Pieces{asBytes(changed)}}));
    }
}

}  // namespace
}  // namespace quilla::test
