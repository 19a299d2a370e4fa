/*
 * Exercises the support helpers against known answers: settings from the environment, JSON text,
 * base64 and hex, times, errors, UTF-8, wiped secrets, files, growing buffers and heap trimming.
 * Most tests run a table of inputs through one helper and compare with literals, while the base64
 * and buffer tests compare with a slow computation or a plain copy kept alongside. Results that
 * may be errors are mostly asserted before they are read, so that a failure reports its case. Some
 * tests touch state of the whole process: the environment variables are put back or removed at the
 * end, and the count of heap trims is compared with a starting value.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/byte_buffer.hpp"
#include "support/codec.hpp"
#include "support/environment.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/heap_trim.hpp"
#include "support/helpers.hpp"
#include "support/json.hpp"
#include "support/json_stream.hpp"
#include "support/secret.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"
#include "support/timing.hpp"
#include "support/x509_fields.hpp"

namespace quilla {
namespace {

TEST(EnvSetting, UnsetAndEmptyGiveTheFallback) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string want;
    };
    // A lone space counts as a value and comes back untrimmed; just the unset and the empty
    // variable fall back.
    for (const Case& c : {Case{nullptr, "fallback"}, Case{"", "fallback"}, Case{" ", " "},
                          Case{"http://h:1", "http://h:1"}}) {
        if (c.value != nullptr) {
            ::setenv("QUILLA_TEST_SETTING", c.value, 1);
        } else {
            ::unsetenv("QUILLA_TEST_SETTING");
        }
        EXPECT_EQ(envSetting("QUILLA_TEST_SETTING", "fallback"), c.want)
            << (c.value ? c.value : "(unset)");
        // With no second argument the fallback is the empty string, so the unset and empty cases
        // expect "" here in place of c.want.
        EXPECT_EQ(envSetting("QUILLA_TEST_SETTING"), c.value && *c.value ? c.want : "");
    }
    ::unsetenv("QUILLA_TEST_SETTING");
}

TEST(Json, WritesOneValueWithEscapesInRecordOrder) {
    Json j = Json::object();
    j["Zeta"] = "<a & b>";
    j["Alpha"] = 1;
    EXPECT_EQ(writeJson(j), "{\"Zeta\":\"\\u003ca \\u0026 b\\u003e\",\"Alpha\":1}\n");
}

TEST(Json, MapKeysInByteOrderAndInvalidUtf8Replaced) {
    // std::string compares its characters as unsigned bytes, so 0x42 (B) comes before 0x62 (b),
    // and 0xC3, the first byte of é, comes last.
    std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"\xC3\xA9", 3}};
    EXPECT_EQ(writeJsonCompact(sortedObject(m)), "{\"B\":1,\"b\":2,\"\xC3\xA9\":3}");
    // 0xFF can't occur in UTF-8. The writer puts U+FFFD (EF BF BD) in its place rather than
    // failing, and keeps the letters on both sides.
    Json bad = std::string("a\xFFz");
    EXPECT_EQ(writeJsonCompact(bad), "\"a\xEF\xBF\xBDz\"");
}

// The writer for values that hold a PIN gives writeJson's text byte for byte
// (the token worker reads it), however often its text grows on the way.
TEST(Json, WipingWriterGivesTheSameText) {
    Json record = Json::object();
    record["PIN"] = "<1&2>";
    record["Label"] = std::string(3000, '&') + "\xFF" + std::string(600, 'q');
    // The largest 64-bit unsigned value, which would come out wrong if it passed through a signed
    // integer or a double.
    record["Slot"] = uint64_t{18446744073709551615u};
    record["List"] = Json::array({1.5, nullptr, true, "\"\\\n\x01", Json::object()});
    const Json cases[] = {
        Json::object(),
        Json("4831"),
        Json(std::string(2000, '<')),
        record,
        Json::array({record, record}),
    };
    // The expected text comes from writeJson itself, so a change of format there must be made in
    // both writers. The message is cut to 80 characters because some of these values are many
    // kilobytes long.
    for (const Json& value : cases) {
        EXPECT_EQ(writeJsonWiping(value), writeJson(value)) << writeJson(value).substr(0, 80);
    }
}

TEST(Json, BrokenInputIsAnErrorNotAThrow) {
    EXPECT_FALSE(parseJson("{\"a\":"));
    // A second value after the first is an error, while white space around a single value is
    // accepted.
    EXPECT_FALSE(parseJson("{} {}"));
    ASSERT_TRUE(parseJson(" {\"a\":[1]}\n"));
}

TEST(Json, ParseErrorsSayWhyAndDepthCanBeBounded) {
    auto bad = parseJson("{\"a\": tru}");
    ASSERT_FALSE(bad);
    // rfind with position 0 matches at the start only, which makes this a prefix test. The column
    // and the parser's own wording after it are left open.
    EXPECT_EQ(bad.error().text().rfind("invalid JSON: parse error at line 1, column ", 0), 0u)
        << bad.error().text();
    // One level more than the default limit. The brackets are balanced, so depth is the only thing
    // wrong with this text.
    std::string deep =
        std::string(kJsonDepthLimit + 1, '[') + std::string(kJsonDepthLimit + 1, ']');
    auto refused = parseJson(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "invalid JSON: arrays and objects nested deeper than 64 levels");
    // Brackets inside strings do not count.
    EXPECT_TRUE(parseJson("[\"" + std::string(20, '[') + "\\\"\"]", 3));
    // The limit is inclusive: three nested arrays pass with a bound of 3.
    EXPECT_TRUE(parseJson(std::string(3, '[') + std::string(3, ']'), 3));
    EXPECT_FALSE(parseJson(std::string(4, '{'), 3));
}

TEST(Json, SortedKeysAtEveryDepth) {
    // Sorting has to go through the array under "a" to reach the object inside it, and down two
    // levels under "B". Upper case sorts before lower case, as in byte order.
    Json j = parseJson(R"({"b":1,"a":[{"z":1,"Z":2}],"B":{"y":{"d":0,"c":0}}})").value();
    EXPECT_EQ(writeJsonCompact(sortedKeys(j)),
              R"({"B":{"y":{"c":0,"d":0}},"a":[{"Z":2,"z":1}],"b":1})");
}

TEST(Time, LocalTimeTextUsesTheMachinesZone) {
    // The value is copied because setenv may invalidate the pointer that getenv returned. The flag
    // on the next line tells an unset TZ from an empty one, which the copy alone can't.
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    bool had = getenv("TZ") != nullptr;
    setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    // The C library keeps the zone it has loaded, so tzset must follow each change of TZ, here and
    // after the old value is restored.
    tzset();
    using namespace std::chrono;
    // 17:00:05.9 UTC on 31 January is 00:00:05.9 on 1 February at UTC+7, so day and month both
    // roll over. The fraction is dropped, not rounded up to 6 seconds.
    TimePoint t = sys_days{year{2025} / 1 / 31} + hours{17} + seconds{5} + milliseconds{900};
    EXPECT_EQ(localTimeText(t, "%Y-%m-%d %H:%M:%S"), "2025-02-01 00:00:05");
    EXPECT_EQ(localTimeText(t, "%d/%m/%Y"), "01/02/2025");
    // Other tests in this process would see the changed zone, so the variable goes back to its old
    // value, or to being unset.
    if (had) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Json, FieldReadersKeepZeroValuesAndRejectWrongTypes) {
    // A null or missing field reads as the zero value, but a field of the wrong type is an error:
    // -1 is refused as unsigned, and the number 5 is refused as a string.
    auto j = *parseJson(R"({"s":"x","n":null,"u":5,"neg":-1,"b":"AAE="})");
    EXPECT_EQ(*jsonString(j, "s"), "x");
    EXPECT_EQ(*jsonString(j, "n"), "");
    EXPECT_EQ(*jsonString(j, "missing"), "");
    EXPECT_EQ(*jsonUint(j, "u"), 5u);
    EXPECT_FALSE(jsonUint(j, "neg"));
    EXPECT_FALSE(jsonString(j, "u"));
    EXPECT_EQ(*jsonBytes(j, "b"), (Bytes{0, 1}));
}

TEST(Base64, RoundTripsAndIsStrict) {
    struct Case {
        // The lengths cover each padding form: one byte left over gives ==, two give =, three give
        // none. The last case also reaches the / character, since FF FE splits into the sextets
        // 63, 63 and 56.
        std::string plain, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        auto d = base64Decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(bytesToString(*d), c.plain);
    }
    // In order: no padding, too little, too much, a line break, spare bits that are not zero, a
    // character of the URL alphabet, and padding at the front. In Zh== the h is 33, binary 100001,
    // and its low four bits belong to no byte, so they have to be zero.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zh==", "Zm-v", "=Zg="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Base64, BulkAgreesWithTheDefinitionAndNamesTheBadByte) {
    std::string all;
    // 770 bytes. Since 7 is odd, each run of 256 steps takes in all byte values once, and i / 256
    // shifts the pattern between runs. The two bytes beyond a multiple of three leave a padded
    // last group.
    for (int i = 0; i < 3 * 256 + 2; ++i) {
        all += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{257}, all.size()}) {
        std::string plain = all.substr(0, n);
        std::string text = base64Encode(plain);
        // The definition, one sextet at a time.
        std::string slow;
        for (size_t i = 0; i < n; i += 3) {
            uint32_t v = 0;
            for (size_t k = 0; k < 3; ++k) {
                // Bytes past the end count as zero, which is what makes the spare bits of the last
                // character zero.
                v = v << 8 | (i + k < n ? static_cast<uint8_t>(plain[i + k]) : 0);
            }
            for (size_t k = 0; k < 4; ++k) {
                // A group with r bytes left has r + 1 real characters. With one byte left, k = 0
                // and 1 give letters and k = 2 and 3 give =.
                slow += k <= (n - i)
                            ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                  [(v >> (18 - 6 * k)) & 63]
                            : '=';
            }
        }
        EXPECT_EQ(text, slow) << n;
        EXPECT_EQ(bytesToString(*base64Decode(text)), plain);
        // In pieces: whole groups, padding in the last only.
        if (text.size() >= 8) {
            Bytes out(text.size() / 4 * 3);
            // Rounded down to whole groups: the 344 characters for 257 bytes are cut at 172. A cut
            // inside a group would make neither piece decodable.
            size_t cut = text.size() / 8 * 4;
            auto a = base64DecodeTo(std::string_view(text).substr(0, cut), out.data(), 0, false);
            // The second piece is written straight after the bytes of the first. Its third
            // argument is its position in the whole text, and true says that it is the last piece,
            // where padding may stand.
            auto b = base64DecodeTo(std::string_view(text).substr(cut), out.data() + *a, cut, true);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*a + *b)), plain);
        }
    }
    // The position names the first byte that can't be right. For spare bits that is the character
    // carrying them: byte 9 for Zh==, byte 10 for Zm9=. When padding is followed by data, as in
    // Zg=A, it is the data, byte 11. A length that is not a multiple of four has a message without
    // a position.
    const std::pair<const char*, const char*> errors[] = {
        {"Zm9vZm9v*m9v", "illegal base64 data at input byte 8"},
        {"Zm9vZm9vZ*9v", "illegal base64 data at input byte 9"},
        {"Zm9v=m9vZm9v", "illegal base64 data at input byte 4"},
        {"Zm9vZm=vZm9v", "illegal base64 data at input byte 6"},
        {"Zm9vZm9vZg=A", "illegal base64 data at input byte 11"},
        {"Zm9vZm9vZh==", "illegal base64 data at input byte 9"},
        {"Zm9vZm9vZm9=", "illegal base64 data at input byte 10"},
        {"Zm9vZm9v====", "illegal base64 data at input byte 8"},
        {"Zm9vZm9vZ===", "illegal base64 data at input byte 9"},
        {"Zm9vZm9", "illegal base64 data: length is not a multiple of 4"},
    };
    for (const auto& [text, error] : errors) {
        auto d = base64Decode(text);
        ASSERT_FALSE(d) << text;
        EXPECT_EQ(d.error().text(), error);
    }
    uint8_t out[12];
    // Padding is legal in the last piece only, so with false the first = is the bad byte.
    EXPECT_EQ(base64DecodeTo("Zg==", out, 0, false).error().text(),
              "illegal base64 data at input byte 2");
    // The bad byte is at index 4 of this piece, which starts at 40 in the whole text, so the error
    // says 44.
    EXPECT_EQ(base64DecodeTo("Zm9v*g==", out, 40, true).error().text(),
              "illegal base64 data at input byte 44");
}

// Long texts go through the codec a block at a time (24 bytes, 32
// characters) where the processor allows; every length, start and bad byte
// must give what the definition and the group-at-a-time tables give.
TEST(Base64, BlocksAgreeWithTheDefinitionAtEveryLengthAndStart) {
    // Static, so that the lambda below can use it without a capture.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto definition = [](std::string_view plain) {
        std::string out;
        for (size_t i = 0; i < plain.size(); i += 3) {
            size_t have = std::min<size_t>(3, plain.size() - i);
            uint32_t v = 0;
            for (size_t k = 0; k < 3; ++k) {
                v = v << 8 | (k < have ? static_cast<uint8_t>(plain[i + k]) : 0);
            }
            for (size_t k = 0; k < 4; ++k) {
                out += k <= have ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
            }
        }
        return out;
    };
    std::string buffer;
    // A fixed seed gives the same bytes in each run, so a failure can be repeated from the start
    // and length it prints. The unsigned multiplication wraps by definition, and the higher bits
    // are used because the low ones of such a generator repeat quickly.
    uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1103515245 + 12345;
        buffer += static_cast<char>(seed >> 16);
    }
    for (size_t start = 0; start < 4; ++start) {
        // 200 bytes are eight blocks of 24 and a tail of eight, so the change from blocks to
        // single groups is met at each tail length and from four starting positions.
        for (size_t n = 0; n <= 200; ++n) {
            std::string_view plain = std::string_view(buffer).substr(start, n);
            std::string text = base64Encode(plain);
            ASSERT_EQ(text, definition(plain)) << start << " " << n;
            // Decoded from an unaligned start too.
            std::string shifted = std::string(start, 'A') + text;
            auto d = base64Decode(std::string_view(shifted).substr(start));
            ASSERT_TRUE(d) << start << " " << n;
            ASSERT_EQ(bytesToString(*d), plain);
        }
    }
    // A byte outside the alphabet anywhere in the first 31 groups (the last
    // one may hold padding) is named, whichever block it falls in.
    const std::string text = base64Encode(std::string_view(buffer).substr(0, 96));
    // 96 bytes encode without padding into four blocks of 32 characters.
    ASSERT_EQ(text.size(), 128u);
    for (int c = 0; c < 256; ++c) {
        // The view ends before the terminating zero of the array, so the byte 0 is not found and
        // is tested as a bad one. So is =, which is illegal in these groups.
        if (std::string_view(kAlphabet).find(static_cast<char>(c)) != std::string_view::npos) {
            continue;
        }
        // The positions lie at the start, in the middle and on both sides of the block edges 32,
        // 64 and 96. 123 is the last character before the final group.
        for (size_t at : {0, 1, 5, 31, 32, 33, 47, 63, 64, 95, 96, 100, 123}) {
            std::string bad = text;
            bad[at] = static_cast<char>(c);
            auto d = base64Decode(bad);
            ASSERT_FALSE(d) << c << " at " << at;
            ASSERT_EQ(d.error().text(), strformat("illegal base64 data at input byte %zu", at))
                << c << " at " << at;
        }
    }
}

TEST(Hex, BothCasesAndErrors) {
    EXPECT_EQ(hexUpper(Bytes{0x0a, 0xff}), "0AFF");
    EXPECT_EQ(hexLower(Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(*hexDecode("0aFF"), (Bytes{0x0a, 0xff}));
    // An odd number of digits can't form bytes, and z is no hex digit. The count given to
    // randomHex is in bytes, so 8 gives 16 digits.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_EQ(randomHex(8).size(), 16u);
}

TEST(Time, FractionOnlyAsFarAsNonZero) {
    using namespace std::chrono;
    // Zeros at the end of the fraction are left out: 120 ms is written as .12, a single nanosecond
    // needs all nine digits, and a whole second has no point at all.
    TimePoint base = sys_days{2025y / 3 / 4} + hours(5) + minutes(6) + seconds(7);
    EXPECT_EQ(rfc3339Utc(base), "2025-03-04T05:06:07Z");
    EXPECT_EQ(rfc3339Utc(base + milliseconds(120)), "2025-03-04T05:06:07.12Z");
    EXPECT_EQ(rfc3339Utc(base + nanoseconds(1)), "2025-03-04T05:06:07.000000001Z");
    for (const char* text : {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07.12Z"}) {
        EXPECT_EQ(rfc3339Utc(*parseRfc3339(text)), text);
    }
    EXPECT_EQ(*parseRfc3339("2025-03-04T12:06:07+07:00"), base);
    // In order: a date without a time, a day that February lacks, a time without a zone, and plain
    // junk.
    for (const char* bad : {"2025-03-04", "2025-02-30T00:00:00Z", "2025-03-04T05:06:07", "x"}) {
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
    }
}

TEST(Time, CertificateYearsBeyondTheClockStayExact) {
    struct Case {
        const char* text;
        // Whole seconds hold far more years than TimePoint. In the second case the offset of
        // -01:00 moves the time one hour on into year 10000, and the half second is dropped:
        // 253402300799 + 3600 = 253402304399.
        int64_t seconds;  // since 1970
        const char* written;
        bool clock;  // within what TimePoint holds
    } cases[] = {
        {"9999-12-31T23:59:59Z", 253402300799, "9999-12-31T23:59:59Z", false},
        {"9999-12-31T23:59:59.5-01:00", 253402304399, "10000-01-01T00:59:59Z", false},
        {"0000-01-01T00:00:00Z", -62167219200, "0000-01-01T00:00:00Z", false},
        {"1600-02-29T12:00:00+01:00", -11670958800, "1600-02-29T11:00:00Z", false},
        {"2261-12-31T23:59:59Z", 9214646399, "2261-12-31T23:59:59Z", true},
        {"1678-01-01T00:00:00Z", -9214560000, "1678-01-01T00:00:00Z", true},
        {"1677-01-01T00:00:00Z", -9246096000, "1677-01-01T00:00:00Z", false},
        {"2025-03-04T05:06:07Z", 1741064767, "2025-03-04T05:06:07Z", true},
    };
    for (const Case& c : cases) {
        auto s = parseRfc3339Seconds(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->time_since_epoch().count(), c.seconds) << c.text;
        EXPECT_EQ(rfc3339Utc(*s), c.written) << c.text;
        // The same text goes through the narrower reader, which must refuse a year it can't hold
        // rather than wrap to a wrong date. A 64-bit count of nanoseconds reaches about 292 years
        // either side of 1970, so 1678 and 2261 fit and 1677-01-01 does not.
        auto t = parseRfc3339(c.text);
        EXPECT_EQ(t.has_value(), c.clock) << c.text;
        if (t) {
            EXPECT_EQ(wholeSeconds(*t), *s);
        } else {
            EXPECT_TRUE(t.error().text().ends_with("year out of range")) << t.error().text();
        }
    }
    using namespace std::chrono;
    EXPECT_EQ(utcDate(Seconds(sys_days{year{9999} / 12 / 31})), "9999-12-31");

    // Certificate times: GeneralizedTime to 9999, UTCTime from 1950.
    struct Asn1 {
        const char* text;
        int64_t seconds;
    } times[] = {{"99991231235959Z", 253402300799},
                 {"00010101000000Z", -62135596800},
                 {"500101000000Z", -631152000},
                 {"491231235959Z", 2524607999},
                 {"20250304050607Z", 1741064767}};
    // The shorter texts are UTCTime with two-digit years, where 50 to 99 mean 19xx and 00 to 49
    // mean 20xx. So 500101 is in 1950 and 491231 in 2049, the two ends of that range.
    for (const Asn1& a : times) {
        ASN1_TIME* t = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string(t, a.text), 1) << a.text;
        auto s = asn1TimePoint(t);
        // Freed before the assertion, which would leave the function early on a failure. The
        // result holds its own value by then.
        ASN1_TIME_free(t);
        ASSERT_TRUE(s) << a.text;
        EXPECT_EQ(s->time_since_epoch().count(), a.seconds) << a.text;
    }
}

TEST(Error, WrapKeepsCauseTextAndCodes) {
    Error inner("pkcs11: 0xA0: CKR_PIN_INCORRECT");
    inner.withCode("pkcs11", 0xA0);
    // %w marks where the text of the cause goes, and words may follow it. The outer error has no
    // code of its own, so the lookup below has to find 0xA0 through the cause.
    Error outer = Error::wrap("failed to login: %w (verify PIN)", inner);
    EXPECT_EQ(outer.text(), "failed to login: pkcs11: 0xA0: CKR_PIN_INCORRECT (verify PIN)");
    EXPECT_EQ(outer.code("pkcs11"), 0xA0);
    // A code is looked up by its name, and a name that nobody set gives no value.
    EXPECT_FALSE(outer.code("errno"));
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->text(), inner.text());
}

TEST(Utf8, DecodesStrictlyAndTrimsUnicodeSpace) {
    struct Case {
        std::string text;
        char32_t codePoint;  // 0: invalid
        size_t length;
    } cases[] = {
        {"A", U'A', 1},
        {"\u00E9", U'\u00E9', 2},
        {"\u3000", U'\u3000', 3},
        {"\U0001F600", U'\U0001F600', 4},
        {"\xC0\xAF", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xE3\x80", 0, 0},
        {"\x80", 0, 0},
    };
    // The refused sequences are an overlong form of /, the surrogate U+D800, U+110000 just above
    // the highest code point, a sequence cut after two of three bytes, and a continuation byte on
    // its own.
    for (const auto& c : cases) {
        auto got = decodeUtf8(c.text, 0);
        if (c.length == 0) {
            EXPECT_FALSE(got.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(got->codePoint, c.codePoint);
        EXPECT_EQ(got->length, c.length);
        // Encoding the code point again must give the same bytes, which ties appendUtf8 to the
        // decoder.
        std::string back;
        appendUtf8(back, c.codePoint);
        EXPECT_EQ(back, c.text);
    }
    // No-break space, line separator and NEL count as white space at either end, while the space
    // inside the PIN text stays.
    EXPECT_EQ(trimUnicodeSpace("\u00A0\t PIN:1 2\u2028\u3000\u2003\r\n\u0085"), "PIN:1 2");
    EXPECT_EQ(trimUnicodeSpace("\u200B1\uFEFF"), "\u200B1\uFEFF");  // not white space
    EXPECT_EQ(trimUnicodeSpace("1\xC2"), "1\xC2");                  // a cut sequence stays
    EXPECT_EQ(trimUnicodeSpace(" \u3000 "), "");
}

// A destroyed Secret leaves no trace of a short PIN, whose bytes live inside
// the object itself; copies are their own, and a moved-from Secret is empty.
TEST(Secret, WipesItsBytes) {
    // The object is built in storage the test owns, so its bytes can still be read after the
    // destructor has run. An ordinary local would be gone by then.
    alignas(Secret) unsigned char storage[sizeof(Secret)];
    auto* s = new (storage) Secret("4831");
    EXPECT_EQ(*s, "4831");
    // The copy has to be taken before the move on the next line empties the source.
    Secret copy = *s;
    Secret moved = std::move(*s);
    EXPECT_TRUE(s->empty());
    s->~Secret();
    std::string_view raw(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(raw.find("4831"), std::string_view::npos);
    EXPECT_EQ(copy, "4831");
    EXPECT_EQ(moved.str(), "4831");
    moved.assign(3, 'x');
    EXPECT_EQ(moved, "xxx");

    std::string text = "PIN:4831";
    // Taken before the wipe. These eight characters fit inside the std::string object in the
    // common libraries, so the address still belongs to the live string when it is read below.
    const char* at = text.data();
    wipeString(text);
    EXPECT_TRUE(text.empty());
    // The explicit length is needed because a literal made of zeros would otherwise count as
    // empty.
    EXPECT_EQ(std::string_view(at, 8), std::string_view("\0\0\0\0\0\0\0\0", 8));
}

// A file of the longest valid name is written whole, through a temporary
// file of a short name in the same folder that does not stay.
TEST(Files, AtomicWritesTakeEveryValidName) {
    test::TempDir dir;
    std::string name =
        "Tờ khai điều chỉnh quyết toán thuế thu nhập doanh nghiệp của Hợp tác xã "
        "Dược liệu Hưng Yên";
    // resize counts bytes, not letters, and the accented letters take two or three each. 251 bytes
    // and ".pdf" make 255, the longest name usual Linux file systems take, so a temporary name
    // made by adding to this one would be refused.
    name.resize(251, '_');
    name += ".pdf";
    ASSERT_EQ(name.size(), 255u);
    for (std::string path : {dir.file(name), dir.file("short.pdf")}) {
        SCOPED_TRACE(path.size());
        ASSERT_TRUE(writeFileAtomic(path, "first"));
        // The second write has to replace an existing file, not just create one.
        auto written = writeFileAtomic(path, "second");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(readFileLimited(path, 100).value_or(""), "second");
    }
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(kAtomicTempPrefix)) << e.path();
        ++entries;
    }
    // Two names were written twice each, so two entries mean that the four writes left nothing
    // else behind.
    EXPECT_EQ(entries, 2u);
}

TEST(JsonMovingStrings, AgreesWithTheParserOnLongStrings) {
    std::string big(300 * 1024, 'Q');
    // The long strings stand as values, in an array, as a key and as the whole document, and once
    // with an escape in the middle. The ordinary parser decides what is right.
    for (const std::string& text :
         {"{\"a\":\"" + big + "\",\"b\":\"" + big + "x\",\"c\":[\"" + big + "\"]}",
          "{\"a\":\"" + big + "\\n" + big + "\"}",
          "[\"" + big + "\",\"" + std::string(70000, 'z') + "\"]", "\"" + big + "\"",
          "{\"" + big + "\":\"" + big + "\"}"}) {
        auto moved = parseJsonMovingStrings(text);
        auto parsed = parseJson(text);
        ASSERT_TRUE(moved && parsed);
        EXPECT_TRUE(*moved == *parsed);
    }
    // A raw control character and a byte that is not UTF-8 are refused even behind 300 KiB of good
    // text, so the fast path for long strings may not skip these checks.
    EXPECT_FALSE(parseJsonMovingStrings("{\"a\":\"" + big + "\x01\"}"));
    EXPECT_FALSE(parseJsonMovingStrings("{\"a\":\"" + big + "\xFF\"}"));
}

TEST(JsonMovingStrings, TakesOneValueWithItsLongStringsIntact) {
    std::string big(100 * 1024, 'Q');
    auto v = parseJsonMovingStrings(" {\"a\":\"" + big + "\",\"b\":[1,\"x\"]}\n");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)["a"], big);
    EXPECT_EQ((*v)["b"][1], "x");
    // The texts are fixed: data after the value, input that stops inside a value, and input with
    // nothing in it each have their own message.
    EXPECT_EQ(parseJsonMovingStrings("{} {}").error().text(),
              "invalid character after top-level value");
    EXPECT_EQ(parseJsonMovingStrings("{\"a\":").error().text(), "unexpected EOF");
    EXPECT_EQ(parseJsonMovingStrings("").error().text(), "EOF");
    EXPECT_FALSE(parseJsonMovingStrings("{\"a\":tru}"));
}

TEST(JsonMovingStrings, ManyEscapesInALongStringStayLinear) {
    // Base64 with a line break every 76 characters, as a mail program writes it,
    // then an escaped quote and a second long string.
    std::string lines, expected;
    // 80 characters of JSON a line, eight million in all, which decode to 78 bytes a line. Work
    // that starts over at each escape would grow with the square of that.
    for (int i = 0; i < 100000; ++i) {
        lines += std::string(76, 'A') + "\\r\\n";
        expected += std::string(76, 'A') + "\r\n";
    }
    auto v = parseJsonMovingStrings("{\"a\":\"" + lines + "\",\"b\":\"x\\\"y\",\"c\":\"" +
                                    std::string(70000, 'C') + "\"}");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)["a"], expected);
    EXPECT_EQ((*v)["b"], "x\"y");
    EXPECT_EQ((*v)["c"], std::string(70000, 'C'));
}

}  // namespace
}  // namespace quilla

namespace quilla {
namespace {

// Connections that come and go in small numbers never trim; the end of a
// burst trims once, after the burst has settled.
// A buffer keeps its bytes as it grows from the heap into pages of its own
// and on through several sizes of those, and across moves.
TEST(ByteBuffer, KeepsItsBytesWhileItGrows) {
    ByteBuffer b;
    Bytes expected;
    uint32_t x = 12345;
    // About 13 MiB in total, from 100 bytes up to a step of 9 MiB. The last step of 7 is a small
    // addition to a buffer that is already large.
    for (size_t step : {size_t{100}, size_t{4000}, size_t{70000}, size_t{1} << 20, size_t{3} << 20,
                        size_t{9} << 20, size_t{7}}) {
        const size_t before = b.size();
        // extend adds the whole step to the size and returns where the new bytes begin. The
        // pointer is used up before the next extend, which may move the storage.
        uint8_t* at = b.extend(step);
        for (size_t i = 0; i < step; ++i) {
            x = x * 1103515245 + 12345;
            at[i] = static_cast<uint8_t>(x >> 16);
            expected.push_back(at[i]);
        }
        ASSERT_EQ(b.size(), before + step);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), b.data()));
    }
    ByteBuffer moved = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), moved.data()));
    // The append must continue at byte 5, not at the old end, so eight bytes remain.
    moved.truncate(5);
    moved.append(stringToBytes("abc"));
    Bytes tail(expected.begin(), expected.begin() + 5);
    tail.insert(tail.end(), {'a', 'b', 'c'});
    EXPECT_EQ(moved.toBytes(), tail);
}

TEST(HeapTrim, OnlyTheEndOfABurstTrims) {
    // The count covers the process, so only the difference from here on says anything.
    size_t before = heapTrims();
    for (int i = 0; i < 200; ++i) {  // one at a time, as a browser page's requests
        connectionThreadStarted();
        connectionThreadEnded();
    }
    // One thread fewer than a burst is alive at the peak. Starts and ends are balanced, so the
    // next part begins with none alive.
    for (size_t i = 0; i < kHeapTrimBurst - 1; ++i) {
        connectionThreadStarted();
    }
    for (size_t i = 0; i < kHeapTrimBurst - 1; ++i) {
        connectionThreadEnded();
    }
    // Twice the settling time, so that a trim set off by mistake would have happened before the
    // count is read.
    std::this_thread::sleep_for(kHeapTrimSettle * 2);
    EXPECT_EQ(heapTrims(), before);

    for (size_t i = 0; i < 3 * kHeapTrimBurst; ++i) {
        connectionThreadStarted();
    }
    for (size_t i = 0; i < 3 * kHeapTrimBurst; ++i) {
        connectionThreadEnded();
    }
    // The trim comes some time after the last thread ends, so the test polls for it. The deadline
    // is generous for slow machines and costs nothing when the trim comes early.
    auto until = test::testDeadline(std::chrono::seconds(60));
    while (heapTrims() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(heapTrims(), before + 1);
    std::this_thread::sleep_for(kHeapTrimSettle * 2);
    EXPECT_EQ(heapTrims(), before + 1);  // once per burst
}

}  // namespace
}  // namespace quilla
