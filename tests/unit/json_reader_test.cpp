// The one JSON reader of text from outside: its depth limit, NUL bytes and
// text after the value, repeated keys, and the stream reader's path agreeing
// with it on every input of the fuzz corpus and of the table below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/json.hpp"
#include "support/json_stream.hpp"

namespace quilla {
namespace {

namespace fs = std::filesystem;

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) {
        out += open;
    }
    out += inner;
    for (size_t i = 0; i < depth; ++i) {
        out += close;
    }
    return out;
}

TEST(JsonReader, DepthIsBoundedWhileReading) {
    const std::string tooDeep = "invalid JSON: arrays and objects nested deeper than 64 levels";
    struct Case {
        std::string name, text;
        bool ok;
    };
    const Case cases[] = {
        {"64 arrays", nested(64, "[", "1", "]"), true},
        {"65 arrays", nested(65, "[", "1", "]"), false},
        {"64 objects", nested(64, "{\"a\":", "1", "}"), true},
        {"65 objects", nested(65, "{\"a\":", "1", "}"), false},
        {"mixed, 65", "{\"FUNC_ARGS\":" + nested(64, "[", "", "]") + "}", false},
        {"a million, closed", nested(1000000, "[", "", "]"), false},
        {"a million, never closed", std::string(1000000, '['), false},
        {"a million in an object",
         "{\"FUNC_ID\":\"37\",\"FUNC_ARGS\":[" + nested(1000000, "[", "", "]") + "]}", false},
        {"a million brackets in a string", "[\"" + std::string(1000000, '[') + "\"]", true},
    };
    for (const Case& c : cases) {
        auto r = parseJson(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok && r.has_value() == false) {
            EXPECT_EQ(r.error().text(), tooDeep) << c.name;
        }
        auto moved = parseJsonMovingStrings(c.text);
        EXPECT_EQ(moved.has_value(), c.ok) << c.name;
    }
    // A value at the limit can be copied, compared and written back.
    Json deepest = *parseJson(nested(64, "[", "\"x\"", "]"));
    Json copy = deepest;
    EXPECT_EQ(copy, deepest);
    EXPECT_EQ(writeJsonCompact(copy), nested(64, "[", "\"x\"", "]"));
}

TEST(JsonReader, NulBytesAndTextAfterTheValueAreErrors) {
    struct Case {
        std::string text, error;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"[\"\"]\0xx"s, "invalid JSON: NUL byte at offset 4"},
        {"{\"action\":\"getVersion\"}\0"s, "invalid JSON: NUL byte at offset 23"},
        {"\0{}"s, "invalid JSON: NUL byte at offset 0"},
        {"{\"a\":\"x\0y\"}"s, "invalid JSON: NUL byte at offset 7"},
        {"{} {}", ""},
        {"{}x", ""},
        {"1 2", ""},
        {"[1]]", ""},
        {"\"a\"\"b\"", ""},
        {"", ""},
        {" \n", ""},
    };
    for (const Case& c : cases) {
        auto r = parseJson(c.text);
        ASSERT_FALSE(r) << c.text;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text(), c.error);
        }
        EXPECT_FALSE(parseJsonMovingStrings(c.text)) << c.text;
    }
    for (const char* text : {" {\"a\":[1]}\n", "\t[\"\"]\r\n", "1", "\"x\"", "null "}) {
        EXPECT_TRUE(parseJson(text)) << text;
    }
}

TEST(JsonReader, ErrorsNeverQuoteTheText) {
    for (const char* text : {"{\"pin\":\"123456\" x}", "{\"pin\":123456x}", "[\"123456\",tru]"}) {
        auto r = parseJson(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text().find("123456"), std::string::npos) << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with("invalid JSON: parse error at line 1, column "))
            << r.error().text();
    }
}

// An object of `n` keys "k0".."k<n-1>" whose values are their numbers, then
// `repeats` repeated with new values.
std::string manyKeys(size_t n, const std::vector<size_t>& repeats) {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    for (size_t r : repeats) {
        text += ",\"k" + std::to_string(r) + "\":{\"again\":" + std::to_string(r) + "}";
    }
    return text + "}";
}

TEST(JsonReader, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
    // nlohmann's own reader (which looks every key up) is the reference.
    const std::string texts[] = {
        R"({"a":1,"b":2,"a":3})",
        R"({"a":1,"a":[1,{"x":0,"x":1}],"b":{}})",
        manyKeys(12, {0, 11}),
        manyKeys(13, {0, 12, 12}),
        manyKeys(40, {5, 30, 39, 5}),
        manyKeys(5000, {0, 4999, 2500, 13}),
        "[" + manyKeys(100, {99}) + "," + manyKeys(20, {}) + "]",
    };
    for (const std::string& text : texts) {
        auto ours = parseJson(text);
        ASSERT_TRUE(ours) << ours.error().text();
        Json reference = Json::parse(text);
        EXPECT_EQ(*ours, reference) << text.substr(0, 80);
        // Same order too (== on objects compares in order).
        EXPECT_EQ(writeJsonCompact(*ours), writeJsonCompact(reference));
    }
    Json big = *parseJson(manyKeys(300000, {7}));
    ASSERT_EQ(big.size(), 300000u);
    EXPECT_EQ(big.begin().key(), "k0");
    EXPECT_EQ(big["k7"], Json({{"again", 7}}));
    EXPECT_EQ(big["k299999"], 299999);
}

class RefusesArrays final : public JsonEvents {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

TEST(JsonReader, EventsGoToTheCallersHandlerUnderTheSameRules) {
    RefusesArrays handler;
    EXPECT_TRUE(readJson(R"({"a":{"b":1}})", handler));
    EXPECT_EQ(readJson(R"({"a":[1]})", handler).error().text(), "invalid JSON: refused");
    EXPECT_EQ(readJson(nested(65, "{\"a\":", "1", "}"), handler).error().text(),
              "invalid JSON: arrays and objects nested deeper than 64 levels");
    EXPECT_EQ(readJson(std::string("{}\0", 3), handler).error().text(),
              "invalid JSON: NUL byte at offset 2");
    EXPECT_FALSE(readJson("{} x", handler));
}

// Whether both readers take `text` the same way: both refuse it, or both read
// the same value.
void expectReadersAgree(const std::string& text, const std::string& name) {
    auto parsed = parseJson(text);
    auto moved = parseJsonMovingStrings(text);
    ASSERT_EQ(parsed.has_value(), moved.has_value())
        << name << ": parseJson " << (parsed ? "accepts" : parsed.error().text())
        << ", parseJsonMovingStrings " << (moved ? "accepts" : moved.error().text());
    if (parsed) {
        EXPECT_TRUE(*parsed == *moved) << name;
    }
}

TEST(JsonReader, BothReadersAgreeOnTheCorpus) {
    const std::string big(70 * 1024, 'Q');
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty string in an array", "[\"\"]"},
        {"command in an array", "[{\"action\":\"getVersion\"}]"},
        {"nested array", "[[1,2]]"},
        {"empty", ""},
        {"blanks", " \t\r\n"},
        {"scalars", "-0.5e3"},
        {"literal", " true "},
        {"bad literal", "tru"},
        {"number then text", "123abc"},
        {"string then text", "\"a\"x"},
        {"two values", "[1][2]"},
        {"unclosed", "{\"a\":[1,2"},
        {"mismatched", "[}"},
        {"repeated keys", "{\"a\":1,\"a\":2}"},
        {"escapes", "{\"a\":\"\\u00e9\\n\\\"\\\\\"}"},
        {"bad escape", "{\"a\":\"\\x\"}"},
        {"bad surrogate", "[\"\\ud800\"]"},
        {"control character", "[\"a\x01\"]"},
        {"invalid UTF-8", "[\"\xC0\xAF\"]"},
        {"long string", "{\"a\":\"" + big + "\"}"},
        {"long key", "{\"" + big + "\":1}"},
        {"long string with an escape", "[\"" + big + "\\n" + big + "\"]"},
        {"long string with a control byte", "[\"" + big + "\x01\"]"},
        {"long string, invalid UTF-8", "[\"" + big + "\xFF\"]"},
        {"long string, overlong UTF-8", "[\"" + big + "\xC0\xAF\"]"},
        {"long string, surrogate in UTF-8", "[\"" + big + "\xED\xA0\x80\"]"},
        {"long string, beyond U+10FFFF", "[\"" + big + "\xF4\x90\x80\x80\"]"},
        {"long string, cut UTF-8", "[\"" + big + "\xE1\x80\"]"},
        {"long string, never closed", "[\"" + big},
        {"long string then text", "\"" + big + "\" x"},
        {"deep", nested(65, "[", "", "]")},
        {"deep with a long string", nested(65, "[", "\"" + big + "\"", "]")},
    };
    for (size_t n = inputs.size(), i = 0; i < n; ++i) {
        const auto [name, text] = inputs[i];
        for (std::string suffix : {std::string(" "), std::string("\n\n"), std::string("x"),
                                   std::string(1, '\0'), std::string("\0x", 2)}) {
            inputs.emplace_back(name + " + suffix", text + suffix);
        }
        inputs.emplace_back("NUL + " + name, std::string(1, '\0') + text);
    }
    // The fuzz target's corpus, from the repository; as the target does, each
    // input is also read with every "@@" made a string of 70 KiB, which the
    // stream reader holds apart from the text.
    fs::path corpus = fs::path(QUILLA_SOURCE_DIR) / "bench/fuzz/corpus/json_fuzz";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str(), expanded;
        for (size_t at = 0;;) {
            size_t marker = text.find("@@", at);
            expanded += text.substr(at, marker - at);
            if (marker == std::string::npos) {
                break;
            }
            expanded += big;
            at = marker + 2;
        }
        inputs.emplace_back(entry.path().filename().string(), text);
        inputs.emplace_back(entry.path().filename().string() + " expanded", expanded);
        ++files;
    }
    EXPECT_GT(files, 0u);
    for (const auto& [name, text] : inputs) {
        expectReadersAgree(text, name);
    }
}

TEST(JsonReader, SortedKeysOfALargeObject) {
    Json j = *parseJson(manyKeys(50000, {}));
    Json sorted = sortedKeys(j);
    ASSERT_EQ(sorted.size(), 50000u);
    std::string previous;
    for (auto it = sorted.begin(); it != sorted.end(); ++it) {
        EXPECT_LT(previous, it.key());
        previous = it.key();
    }
    EXPECT_EQ(sorted["k49999"], 49999);
}

}  // namespace
}  // namespace quilla
