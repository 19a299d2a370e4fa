#include "support/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "support/codec.hpp"
#include "support/secret.hpp"

namespace quilla {

std::string writeJsonCompact(const Json& value) {
    std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "<", ">" and "&" only ever occur inside strings in JSON text, so replacing
    // them everywhere escapes exactly the string contents.
    size_t at = raw.find_first_of("<>&");
    if (at == std::string::npos) {
        return raw;
    }
    std::string out;
    out.reserve(raw.size() + 64);
    size_t from = 0;
    for (; at != std::string::npos; at = raw.find_first_of("<>&", from)) {
        out.append(raw, from, at - from);
        out += raw[at] == '<' ? "\\u003c" : raw[at] == '>' ? "\\u003e" : "\\u0026";
        from = at + 1;
    }
    out.append(raw, from, std::string::npos);
    return out;
}

std::string writeJson(const Json& value) {
    return writeJsonCompact(value) + "\n";
}

namespace {

// Where the serializer writes for writeJsonWiping: the text grows by moving
// to a buffer twice as large, wiping the one it leaves; "<", ">" and "&" are
// escaped as they come, as writeJsonCompact does afterwards.
class WipingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit WipingOutput(std::string& out) : out_(out) {}

    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override {
        for (std::size_t from = 0; from < length;) {
            std::size_t at = from;
            while (at < length && s[at] != '<' && s[at] != '>' && s[at] != '&') {
                ++at;
            }
            append(std::string_view(s + from, at - from));
            if (at < length) {
                append(s[at] == '<' ? "\\u003c" : s[at] == '>' ? "\\u003e" : "\\u0026");
                ++at;
            }
            from = at;
        }
    }
    void append(std::string_view more) {
        if (out_.size() + more.size() > out_.capacity()) {
            std::string larger;
            larger.reserve(std::max(2 * out_.capacity(), out_.size() + more.size()));
            larger.assign(out_);
            wipeString(out_);
            out_ = std::move(larger);
        }
        out_.append(more);
    }

  private:
    std::string& out_;
};

}  // namespace

std::string writeJsonWiping(const Json& value) {
    std::string out;
    out.reserve(1024);
    try {
        nlohmann::detail::serializer<Json> serializer(std::make_shared<WipingOutput>(out), ' ',
                                                      Json::error_handler_t::replace);
        serializer.dump(value, false, false, 0);
    } catch (...) {
        wipeString(out);
        throw;
    }
    WipingOutput(out).append("\n");
    return out;
}

namespace {

// SipHash-1-3 with a key drawn once per process: no text can choose keys
// that share a hash, so a large object's keys are sorted by hash in runs of
// one or two.
class KeyHash {
  public:
    KeyHash() {
        try {
            std::random_device random;
            for (auto& k : key_) {
                k = (uint64_t{random()} << 32) | random();
            }
        } catch (const std::exception&) {
            // No random device: the clock still keeps the key from being known ahead.
            auto now =
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            key_ = {now * 0x9E3779B97F4A7C15ULL,
                    std::rotl(now, 29) ^ reinterpret_cast<uintptr_t>(this)};
        }
    }

    uint64_t operator()(std::string_view s) const {
        uint64_t v0 = 0x736f6d6570736575ULL ^ key_[0], v1 = 0x646f72616e646f6dULL ^ key_[1],
                 v2 = 0x6c7967656e657261ULL ^ key_[0], v3 = 0x7465646279746573ULL ^ key_[1];
        auto round = [&] {
            v0 += v1;
            v1 = std::rotl(v1, 13) ^ v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16) ^ v2;
            v0 += v3;
            v3 = std::rotl(v3, 21) ^ v0;
            v2 += v1;
            v1 = std::rotl(v1, 17) ^ v2;
            v2 = std::rotl(v2, 32);
        };
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t m;
            std::memcpy(&m, s.data() + i, 8);
            v3 ^= m;
            round();
            v0 ^= m;
        }
        uint64_t last = uint64_t{s.size()} << 56;
        for (size_t k = 0; i + k < s.size(); ++k) {
            last |= uint64_t{static_cast<uint8_t>(s[i + k])} << (8 * k);
        }
        v3 ^= last;
        round();
        v0 ^= last;
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

  private:
    std::array<uint64_t, 2> key_{};
};

const KeyHash& keyHash() {
    static const KeyHash hash;
    return hash;
}

// Sorts by the upper 32 bits, keeping the order of equal ones (four passes
// of a radix sort: linear time).
void sortByUpperHalf(std::vector<uint64_t>& v) {
    std::vector<uint64_t> other(v.size());
    for (int shift = 32; shift < 64; shift += 8) {
        std::array<size_t, 257> start{};
        for (uint64_t x : v) {
            ++start[((x >> shift) & 0xFF) + 1];
        }
        for (size_t i = 1; i < start.size(); ++i) {
            start[i] += start[i - 1];
        }
        for (uint64_t x : v) {
            other[start[(x >> shift) & 0xFF]++] = x;
        }
        v.swap(other);
    }
}

// Builds the value of a JSON text from its events without recursion: each
// open array or object is a frame whose members are gathered apart (in a
// deque, which never moves what it holds) and made into the value when it
// closes. A repeated key keeps its first place and takes its last value: in
// a small object it is found as it comes; a large one is searched once, when
// it closes, by sorting its keys' hashes (so the keys are never looked up one
// by one, and memory is walked in order).
class TreeBuilder final : public JsonEvents {
  public:
    explicit TreeBuilder(const JsonStringValue* stringValue) : stringValue_(stringValue) {}

    Json take() { return std::move(root_); }

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override {
        if (stringValue_ != nullptr) {
            return put((*stringValue_)(strings_++, v));
        }
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool key(string_t& k) override {
        frames_[depth_ - 1].key = std::move(k);
        return true;
    }
    bool end_object() override {
        Frame& f = frames_[depth_ - 1];
        std::vector<bool> repeated;
        if (f.members.size() > kSmall) {
            repeated = mergeRepeatedKeys(f.members);
        }
        Json out(Json::value_t::object);
        auto& map = out.get_ref<Json::object_t&>();
        map.reserve(f.members.size());
        for (size_t i = 0; i < f.members.size(); ++i) {
            if (repeated.empty() || !repeated[i]) {
                map.emplace_back(std::move(f.members[i].first), std::move(f.members[i].second));
            }
        }
        f.members.clear();
        --depth_;
        return put(std::move(out));
    }
    bool end_array() override {
        Frame& f = frames_[depth_ - 1];
        Json out(std::move(f.items));
        f.items = {};
        --depth_;
        return put(std::move(out));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Objects up to this many members are checked for a repeated key as
    // each member comes.
    static constexpr size_t kSmall = 12;

    using Members = std::deque<std::pair<std::string, Json>>;

    struct Frame {
        bool object = false;
        std::vector<Json> items;
        Members members;
        std::string key;
    };

    bool open(bool object) {
        if (depth_ == frames_.size()) {
            frames_.emplace_back();
        }
        frames_[depth_++].object = object;
        return true;
    }

    bool put(Json v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (!f.object) {
            f.items.push_back(std::move(v));
            return true;
        }
        if (f.members.size() < kSmall) {
            for (auto& member : f.members) {
                if (member.first == f.key) {
                    member.second = std::move(v);  // first place, last value
                    return true;
                }
            }
        }
        f.members.emplace_back(std::move(f.key), std::move(v));
        return true;
    }

    // Gives the first member of each key the value of its last one and
    // marks the others.
    static std::vector<bool> mergeRepeatedKeys(Members& members) {
        std::vector<uint64_t> byHash(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            byHash[i] = (keyHash()(members[i].first) << 32) | i;
        }
        sortByUpperHalf(byHash);
        std::vector<bool> repeated(members.size());
        std::vector<uint32_t> run;
        for (size_t at = 0; at < byHash.size();) {
            size_t end = at + 1;
            while (end < byHash.size() && (byHash[end] >> 32) == (byHash[at] >> 32)) {
                ++end;
            }
            if (end - at > 1) {
                // Keys of one hash, in their order: those that are equal merge.
                run.clear();
                for (size_t i = at; i < end; ++i) {
                    run.push_back(static_cast<uint32_t>(byHash[i]));
                }
                std::stable_sort(run.begin(), run.end(), [&](uint32_t a, uint32_t b) {
                    return members[a].first < members[b].first;
                });
                for (size_t i = 0; i < run.size();) {
                    size_t same = i + 1;
                    while (same < run.size() && members[run[same]].first == members[run[i]].first) {
                        repeated[run[same]] = true;
                        ++same;
                    }
                    if (same - i > 1) {
                        members[run[i]].second = std::move(members[run[same - 1]].second);
                    }
                    i = same;
                }
            }
            at = end;
        }
        return repeated;
    }

    const JsonStringValue* stringValue_;
    Json root_;
    std::vector<Frame> frames_;  // frames_[0 .. depth_) are open; the rest are kept for reuse
    size_t depth_ = 0;
    size_t strings_ = 0;
};

// Passes the events on while counting the depth, and keeps the parser's
// error text without the text it quotes.
class Guard {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Guard(JsonEvents& to, size_t maxDepth) : to_(to), maxDepth_(maxDepth) {}

    std::string error;

    bool null() { return to_.null(); }
    bool boolean(bool v) { return to_.boolean(v); }
    bool number_integer(number_integer_t v) { return to_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return to_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return to_.number_float(v, s); }
    bool string(string_t& v) { return to_.string(v); }
    bool binary(binary_t& v) { return to_.binary(v); }
    bool start_object(std::size_t n) { return deeper() && to_.start_object(n); }
    bool key(string_t& k) { return to_.key(k); }
    bool end_object() {
        --depth_;
        return to_.end_object();
    }
    bool start_array(std::size_t n) { return deeper() && to_.start_array(n); }
    bool end_array() {
        --depth_;
        return to_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2:
        // syntax error while parsing value - invalid literal; last read: 'no'"
        std::string_view what = e.what();
        if (size_t close = what.find("] "); what.starts_with("[json.") && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        if (size_t quoted = what.find("; last read:"); quoted != what.npos) {
            what = what.substr(0, quoted);
        }
        error = "invalid JSON: " + sanitizeUtf8(what);
        return false;
    }

  private:
    bool deeper() {
        if (++depth_ > maxDepth_) {
            error = strformat("invalid JSON: arrays and objects nested deeper than %zu levels",
                              maxDepth_);
            return false;
        }
        return true;
    }

    JsonEvents& to_;
    size_t maxDepth_;
    size_t depth_ = 0;
};

}  // namespace

Status readJson(std::string_view text, JsonEvents& events, size_t maxDepth) {
    // The parser takes a NUL byte for the end of the text.
    if (const void* nul = std::memchr(text.data(), 0, text.size())) {
        return fail(strformat("invalid JSON: NUL byte at offset %zu",
                              static_cast<size_t>(static_cast<const char*>(nul) - text.data())));
    }
    Guard guard(events, maxDepth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &guard);
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    if (!ok) {
        return fail(guard.error.empty() ? std::string("invalid JSON: refused") : guard.error);
    }
    return {};
}

Result<Json> parseJson(std::string_view text, size_t maxDepth) {
    TreeBuilder builder(nullptr);
    if (auto read = readJson(text, builder, maxDepth); !read) {
        return fail(read.error());
    }
    return builder.take();
}

Result<Json> parseJson(std::string_view text, const JsonStringValue& value, size_t maxDepth) {
    TreeBuilder builder(&value);
    if (auto read = readJson(text, builder, maxDepth); !read) {
        return fail(read.error());
    }
    return builder.take();
}

Json sortedKeys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) {
            out.push_back(sortedKeys(v));
        }
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    // Keys of an object are distinct: sorted, they go in without a lookup.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return *a.first < *b.first;  // std::string compares as unsigned bytes
    });
    Json out(Json::value_t::object);
    auto& map = out.get_ref<Json::object_t&>();
    map.reserve(members.size());
    for (const auto& [k, v] : members) {
        map.emplace_back(*k, sortedKeys(*v));
    }
    return out;
}

Json bytesToJson(const Bytes& b) {
    if (b.empty()) {
        return nullptr;
    }
    return base64Encode(b);
}

Result<Bytes> bytesFromJson(const Json& v) {
    if (v.is_null()) {
        return Bytes{};
    }
    if (!v.is_string()) {
        return fail("json: cannot unmarshal into bytes: not a string");
    }
    return base64Decode(v.get_ref<const std::string&>());
}

namespace {
const Json* field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) {
        return nullptr;
    }
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}
Error typeError(std::string_view key, const char* want) {
    return Error(
        strformat("json: field %.*s is not %s", static_cast<int>(key.size()), key.data(), want));
}
}  // namespace

Result<std::string> jsonString(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (v == nullptr) {
        return std::string();
    }
    if (!v->is_string()) {
        return fail(typeError(key, "a string"));
    }
    return v->get<std::string>();
}

Result<uint64_t> jsonUint(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (v == nullptr) {
        return uint64_t{0};
    }
    if (!v->is_number_unsigned()) {
        return fail(typeError(key, "an unsigned integer"));
    }
    return v->get<uint64_t>();
}

Result<int64_t> jsonInt(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (v == nullptr) {
        return int64_t{0};
    }
    if (!v->is_number_integer()) {
        return fail(typeError(key, "an integer"));
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
        return fail(typeError(key, "a 64-bit integer"));
    }
    return v->get<int64_t>();
}

Result<bool> jsonBool(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (v == nullptr) {
        return false;
    }
    if (!v->is_boolean()) {
        return fail(typeError(key, "a boolean"));
    }
    return v->get<bool>();
}

Result<Bytes> jsonBytes(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (v == nullptr) {
        return Bytes{};
    }
    auto b = bytesFromJson(*v);
    if (!b) {
        return failWrap(
            strformat("json: field %.*s: %%w", static_cast<int>(key.size()), key.data()),
            b.error());
    }
    return b;
}

}  // namespace quilla
