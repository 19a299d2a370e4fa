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

// Puts `inner` inside `depth` pairs of brackets: nested(2, "[", "1", "]") gives [[1]]. A loop
// builds it, so a depth of a million costs no stack.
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

// Arrays and objects count towards one limit of 64, so one object around 64 arrays is already 65
// deep. The million brackets that are never closed must give the depth error, not one about the
// end of the text, which shows that reading stops at the limit. Brackets inside a string don't
// count.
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
        // The expectation above doesn't stop the test, so the result is checked again before its
        // error is read.
        if (!c.ok && r.has_value() == false) {
            EXPECT_EQ(r.error().text(), tooDeep) << c.name;
        }
        // The stream reader's path is held to the same verdict here, but not to the same message.
        auto moved = parseJsonMovingStrings(c.text);
        EXPECT_EQ(moved.has_value(), c.ok) << c.name;
    }
    // A value at the limit can be copied, compared and written back.
    Json deepest = *parseJson(nested(64, "[", "\"x\"", "]"));
    Json copy = deepest;
    EXPECT_EQ(copy, deepest);
    EXPECT_EQ(writeJsonCompact(copy), nested(64, "[", "\"x\"", "]"));
}

// Offsets count from zero over the whole text: [""] is four bytes, so a NUL right after it is at
// offset 4. A NUL inside a string is reported the same way as one after the value.
TEST(JsonReader, NulBytesAndTextAfterTheValueAreErrors) {
    struct Case {
        // An empty `error` means that only the refusal is checked, not its wording.
        std::string text, error;
    };
    using namespace std::string_literals;
    // The s suffix keeps the full length of a literal. Without it the text would end at the first
    // NUL, and {} followed by a NUL would be read as a plain {}.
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
    // Blanks on either side of the value are fine, and a bare scalar is a whole text.
    for (const char* text : {" {\"a\":[1]}\n", "\t[\"\"]\r\n", "1", "\"x\"", "null "}) {
        EXPECT_TRUE(parseJson(text)) << text;
    }
}

// A message may end up in a log, so it may give the position of a fault but none of the text.
// nlohmann's own messages quote the last token read, which in these inputs would expose the PIN.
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
    // For example, manyKeys(2, {0}) gives {"k0":0,"k1":1,"k0":{"again":0}}. Repeats are written
    // with a leading comma, so `n` must be at least 1 when there are any.
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    for (size_t r : repeats) {
        text += ",\"k" + std::to_string(r) + "\":{\"again\":" + std::to_string(r) + "}";
    }
    return text + "}";
}

// {"a":1,"b":2,"a":3} must read as {"a":3,"b":2}: the later value replaces the earlier one where
// that stood. The texts repeat first, middle and last keys, the same key twice, and keys inside
// nested objects.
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
        // Keys too long to live inside the string: the members that move
        // down past a removed one keep theirs.
        R"({"a-key-longer-than-sixteen-0":0,"a-key-longer-than-sixteen-1":1,)"
        R"("a-key-longer-than-sixteen-2":2,"a-key-longer-than-sixteen-3":3,)"
        R"("a-key-longer-than-sixteen-4":4,"a-key-longer-than-sixteen-1":5,)"
        R"("a-key-longer-than-sixteen-5":6,"a-key-longer-than-sixteen-6":7,)"
        R"("a-key-longer-than-sixteen-7":8,"a-key-longer-than-sixteen-8":9,)"
        R"("a-key-longer-than-sixteen-9":10,"a-key-longer-than-sixteen-10":11,)"
        R"("a-key-longer-than-sixteen-11":12,"a-key-longer-than-sixteen-12":13,)"
        R"("a-key-longer-than-sixteen-0":14,"a-key-longer-than-sixteen-13":15,)"
        R"("a-key-longer-than-sixteen-14":16,"a-key-longer-than-sixteen-15":17})",
    };
    for (const std::string& text : texts) {
        auto ours = parseJson(text);
        ASSERT_TRUE(ours) << ours.error().text();
        Json reference = Json::parse(text);
        // Only the start of the text is printed on failure, as some of these hold thousands of
        // members.
        EXPECT_EQ(*ours, reference) << text.substr(0, 80);
        // Same order too (== on objects compares in order).
        EXPECT_EQ(writeJsonCompact(*ours), writeJsonCompact(reference));
    }
    // At this size the reference would be far too slow, since it searches the earlier members for
    // each key, so known answers are checked instead.
    Json big = *parseJson(manyKeys(300000, {7}));
    // The text has 300001 members; the second k7 must not add one.
    ASSERT_EQ(big.size(), 300000u);
    EXPECT_EQ(big.begin().key(), "k0");
    // nlohmann takes a braced list of pairs that start with a string as an object, so this is
    // {"again":7}, not an array.
    EXPECT_EQ(big["k7"], Json({{"again", 7}}));
    EXPECT_EQ(big["k299999"], 299999);
}

// A handler that accepts each event except the start of an array. It keeps no state, so one
// instance can serve several reads.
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
    // Returning false asks the reader to stop; readJson then reports the text as refused.
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// The depth limit, the NUL check and the ban on trailing text belong to readJson itself, so they
// hold whatever the handler accepts.
TEST(JsonReader, EventsGoToTheCallersHandlerUnderTheSameRules) {
    RefusesArrays handler;
    EXPECT_TRUE(readJson(R"({"a":{"b":1}})", handler));
    EXPECT_EQ(readJson(R"({"a":[1]})", handler).error().text(), "invalid JSON: refused");
    EXPECT_EQ(readJson(nested(65, "{\"a\":", "1", "}"), handler).error().text(),
              "invalid JSON: arrays and objects nested deeper than 64 levels");
    // The explicit length of 3 keeps the NUL, which sits at offset 2 after the two braces.
    EXPECT_EQ(readJson(std::string("{}\0", 3), handler).error().text(),
              "invalid JSON: NUL byte at offset 2");
    EXPECT_FALSE(readJson("{} x", handler));
}

// Whether both readers take `text` the same way: both refuse it, or both read
// the same value.
void expectReadersAgree(const std::string& text, const std::string& name) {
    auto parsed = parseJson(text);
    auto moved = parseJsonMovingStrings(text);
    // A failed ASSERT returns from this helper only. That protects the dereferences below, while
    // the caller goes on to its next input. The two error texts may differ; only the verdicts must
    // match.
    ASSERT_EQ(parsed.has_value(), moved.has_value())
        << name << ": parseJson " << (parsed ? "accepts" : parsed.error().text())
        << ", parseJsonMovingStrings " << (moved ? "accepts" : moved.error().text());
    if (parsed) {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both values, which can hold
        // strings of 70 KiB.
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
    // The count is taken before the loop because the body appends to `inputs`; testing against the
    // live size would never end.
    for (size_t n = inputs.size(), i = 0; i < n; ++i) {
        // Name and text are copied, not bound by reference: the appends below may move the
        // vector's storage and leave references dangling.
        const auto [name, text] = inputs[i];
        // Blank suffixes must leave the verdict of either reader in step, and so must stray text
        // and NUL bytes. The last two strings are given a length, since a plain literal would end
        // at its NUL.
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
        // Binary mode keeps line ends and control bytes as they are in the file.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str(), expanded;
        for (size_t at = 0;;) {
            size_t marker = text.find("@@", at);
            // With no marker left, the count is huge and substr cuts it to the rest of the text,
            // so the tail is added before the loop ends. "a@@b" becomes a, the 70 KiB string, then
            // b.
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
    // Without this an empty corpus directory would pass unnoticed.
    EXPECT_GT(files, 0u);
    for (const auto& [name, text] : inputs) {
        expectReadersAgree(text, name);
    }
}

// Each array and object of `value`, at every depth, with its storage: the
// reader allocates a large container's storage once, at its size.
void expectStorageAtSize(const Json& value, const std::string& name) {
    // An explicit list takes the place of recursion. The pointers stay valid because nothing
    // changes `value` during the walk.
    std::vector<const Json*> todo{&value};
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            const auto& items = v->get_ref<const Json::array_t&>();
            // Smaller containers may keep spare room and are not checked. From 16 up, capacity
            // must equal size: a vector of 17 grown by doubling would show 32.
            if (items.size() >= 16) {
                EXPECT_EQ(items.capacity(), items.size()) << name;
            }
        } else if (v->is_object()) {
            const auto& members = v->get_ref<const Json::object_t&>();
            if (members.size() >= 16) {
                EXPECT_EQ(members.capacity(), members.size()) << name;
            }
        } else {
            // Scalars must be skipped: nlohmann iterates over one as a single element, itself, so
            // the loop below would push the same value for ever.
            continue;
        }
        for (const auto& child : *v) {
            todo.push_back(&child);
        }
    }
}

// Knowing the size before reading means counting separators in the raw text, so the cases aim at
// what could upset the count: blanks, punctuation inside strings and keys, and containers within
// containers.
TEST(JsonReader, LargeContainersAreBuiltAtTheirSize) {
    auto items = [](size_t n, const std::string& item) {
        std::string out = "[";
        for (size_t i = 0; i < n; ++i) {
            out += (i ? "," : "") + item;
        }
        return out + "]";
    };
    // Strings that hold what counts members outside them: separators,
    // brackets, escaped quotes, backslashes just before the closing quote.
    const std::string tricky = R"("a,b]}[{\",\\\"\\")";
    // In the nested case the repeated item is itself three values, an array, an object and {}, so
    // the outer array holds 20 * 3 = 60.
    const std::pair<std::string, std::string> cases[] = {
        {"array of numbers", items(1000, "1")},
        {"array of 17", items(17, "null")},
        {"array of 16 blanks apart", "[ 1 ,\n2 ,\t3 , 4,5,6,7,8,9,10,11,12,13,14,15,16 ]"},
        {"tricky strings", items(300, tricky)},
        {"tricky keys", "{" +
                            [&] {
                                std::string out;
                                // The number at the front keeps the 40 keys distinct. Equal keys
                                // would fold into one member, and the object would fall below the
                                // size that is checked.
                                for (int i = 0; i < 40; ++i) {
                                    out += (i ? ",\"" : "\"") + std::to_string(i) + R"(,]}\"\\":)" +
                                           tricky;
                                }
                                return out;
                            }() +
                            "}"},
        {"nested", items(20, items(30, "[]") + "," + manyKeys(25, {}) + ",{}")},
        {"object of arrays", "{\"a\":" + items(100, "0") + ",\"b\":" + items(50, "{}") + "}"},
        {"large object", manyKeys(5000, {})},
    };
    for (const auto& [name, text] : cases) {
        auto ours = parseJson(text);
        ASSERT_TRUE(ours) << name << ": " << ours.error().text();
        // Right capacity alone isn't enough; the contents must still match what nlohmann reads.
        EXPECT_EQ(*ours, Json::parse(text)) << name;
        expectStorageAtSize(*ours, name);
        auto moved = parseJsonMovingStrings(text);
        ASSERT_TRUE(moved) << name;
        expectStorageAtSize(*moved, name + ", stream reader");
    }
}

TEST(JsonReader, TextsThatOnlyLookLargeAreRefused) {
    // The sizes counted ahead of the reader are never trusted for what is
    // read: a text that would ask for large containers is refused as before.
    const std::string stray(100000, ',');
    std::string valid;  // what the reader takes before the stray separators
    // Forty good elements come first, so the fault is met when the array is already being filled.
    for (int i = 0; i < 40; ++i) {
        valid += "0,";
    }
    // The commas appear in an array, in a nested array, in a string that is never closed, and
    // outside any container. The text 65 levels deep must fail however many separators follow it.
    const std::string texts[] = {
        "[" + valid + stray + "0]",
        "{\"a\":[" + stray + "]}",
        "[[" + stray + "]",
        "[\"" + stray + "]",
        "]" + stray + "[",
        nested(65, "[", "", "]") + stray,
        "[{}" + stray + std::string(1, '\0') + "]",
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(parseJson(text)) << text.substr(0, 60);
        EXPECT_FALSE(parseJsonMovingStrings(text)) << text.substr(0, 60);
    }
}

// Keys go in by number but come out in string order, where k10 stands before k2.
TEST(JsonReader, SortedKeysOfALargeObject) {
    Json j = *parseJson(manyKeys(50000, {}));
    Json sorted = sortedKeys(j);
    ASSERT_EQ(sorted.size(), 50000u);
    // Starts empty, which is less than any of the keys, so the first comparison holds. The strict
    // order also rules out a key appearing twice.
    std::string previous;
    for (auto it = sorted.begin(); it != sorted.end(); ++it) {
        EXPECT_LT(previous, it.key());
        previous = it.key();
    }
    // The values must have moved along with their keys.
    EXPECT_EQ(sorted["k49999"], 49999);
}

}  // namespace
}  // namespace quilla
