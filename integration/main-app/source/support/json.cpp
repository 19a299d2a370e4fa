#include "support/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "support/codec.hpp"
#include "support/huge_pages.hpp"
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

// The sizes of a text's large arrays and objects, found by a quick scan of
// its bytes ahead of the reader, so that each is built where it stays, in
// storage allocated once at its size (growing it, or gathering the members
// apart first, would touch two or three times the memory). Containers are
// counted in the order they open, as the reader's events come. The sizes are
// hints: exact for valid JSON; for a text the reader then refuses, at most
// what its bytes could hold, and never touched. The scan stops where the
// nesting passes the reader's limit.
class ContainerSizes {
  public:
    // Containers of fewer members are left to grow as they come.
    static constexpr size_t kLarge = 16;

    ContainerSizes(std::string_view text, size_t maxDepth) {
        if (text.size() > 2 * kLarge) {  // the shortest large one: "[0,0,...,0]"
            scan(text, maxDepth);
            // Containers close innermost first; the reader asks in opening order.
            std::sort(large_.begin(), large_.end());
        }
    }

    // The members of the container opened `ordinal`-th (from 0), when it
    // has kLarge or more; 0 otherwise.
    size_t of(size_t ordinal) const {
        auto it = std::lower_bound(large_.begin(), large_.end(), ordinal,
                                   [](const auto& e, size_t o) { return e.first < o; });
        return it != large_.end() && it->first == ordinal ? it->second : 0;
    }

  private:
    struct Open {
        size_t ordinal;
        size_t at;  // of its opening bracket
        size_t separators = 0;
        bool object;
        bool empty = true;
    };

    void scan(std::string_view text, size_t maxDepth) {
        std::vector<Open> open;
        size_t ordinal = 0;
        const char* data = text.data();
        for (size_t i = 0; i < text.size(); ++i) {
            char c = data[i];
            switch (c) {
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                case ':':
                    continue;
                case ',':
                    if (!open.empty()) {
                        ++open.back().separators;
                    }
                    continue;
                case '}':
                case ']': {
                    if (open.empty()) {
                        return;
                    }
                    const Open& o = open.back();
                    // A member takes at least 2 bytes of an array ("0,") and
                    // 5 of an object ("\"\":0,"): a text of stray separators
                    // cannot ask for more.
                    size_t room = (i - o.at + 1) / (o.object ? 5 : 2) + 1;
                    size_t members = o.empty ? 0 : std::min(o.separators + 1, room);
                    if (members >= kLarge) {
                        large_.emplace_back(o.ordinal, members);
                    }
                    open.pop_back();
                    continue;
                }
                default:
                    break;
            }
            if (!open.empty()) {
                open.back().empty = false;
            }
            if (c == '{' || c == '[') {
                if (open.size() == maxDepth) {
                    break;
                }
                open.push_back({.ordinal = ordinal++, .at = i, .object = c == '{'});
            } else if (c == '"') {
                // To the closing quote: one not preceded by an odd run of backslashes.
                for (;;) {
                    const void* q = std::memchr(data + i + 1, '"', text.size() - i - 1);
                    if (q == nullptr) {
                        i = text.size();
                        break;
                    }
                    i = static_cast<size_t>(static_cast<const char*>(q) - data);
                    size_t backslashes = 0;
                    while (data[i - 1 - backslashes] == '\\') {
                        ++backslashes;
                    }
                    if (backslashes % 2 == 0) {
                        break;
                    }
                }
            }
        }
    }

    std::vector<std::pair<size_t, size_t>> large_;  // (ordinal, members)
};

// Builds the value of a JSON text from its events without recursion: each
// open array or object is a frame that holds the value's own storage while
// it fills, made into the value when it closes. A large container's storage
// is allocated once at the size the scan ahead found. A repeated key keeps
// its first place and takes its last value: in a small object it is found as
// it comes; a large one is searched once, when it closes, by sorting its
// keys' hashes (so the keys are never looked up one by one, and memory is
// walked in order), and its members close ranks in place.
class TreeBuilder final : public JsonEvents {
  public:
    TreeBuilder(std::string_view text, size_t maxDepth, const JsonStringValue* stringValue)
        : sizes_(text, maxDepth), stringValue_(stringValue) {}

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
        if (f.members.size() > kSmall) {
            mergeRepeatedKeys(f.members);
        }
        Json out(std::move(f.members));
        f.members = {};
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
    static_assert(kSmall < ContainerSizes::kLarge);

    using Members = Json::object_t;

    struct Frame {
        bool object = false;
        size_t ordinal = 0;  // among the containers, in the order they opened
        std::vector<Json> items;
        Members members;
        std::string key;
    };

    bool open(bool object) {
        if (depth_ == frames_.size()) {
            frames_.emplace_back();
        }
        Frame& f = frames_[depth_++];
        f.object = object;
        f.ordinal = opened_++;
        return true;
    }

    // Before a container's storage grows past the size of a small one, it
    // takes the size the scan found (once), in 2 MiB pages when that is
    // large (written from end to end at once, it then takes a page fault
    // per 2 MiB, not per 4 KiB).
    template <typename Storage>
    void reserveLarge(const Frame& f, Storage& storage) {
        if (storage.size() == ContainerSizes::kLarge - 1) {
            if (size_t n = sizes_.of(f.ordinal); n > storage.size()) {
                storage.reserve(n);
                preferHugePages(storage.data(),
                                storage.capacity() * sizeof(typename Storage::value_type));
            }
        }
    }

    bool put(Json v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (!f.object) {
            reserveLarge(f, f.items);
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
        reserveLarge(f, f.members);
        f.members.emplace_back(std::move(f.key), std::move(v));
        return true;
    }

    // Gives the first member of each key the value of its last one and
    // removes the others, keeping the order of those that stay.
    static void mergeRepeatedKeys(Members& map) {
        auto* members = map.data();  // the object hides the vector's indexing
        const size_t count = map.size();
        std::vector<uint64_t> byHash(count);
        for (size_t i = 0; i < count; ++i) {
            byHash[i] = (keyHash()(members[i].first) << 32) | i;
        }
        sortByUpperHalf(byHash);
        std::vector<bool> repeated;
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
                        if (repeated.empty()) {
                            repeated.resize(count);
                        }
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
        if (repeated.empty()) {
            return;
        }
        // The keys are const: a member moves down by being made anew in the
        // place of the one before it (as the object's own erase does).
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            if (repeated[i]) {
                continue;
            }
            if (kept != i) {
                std::destroy_at(&members[kept]);
                std::construct_at(&members[kept], std::move(members[i]));
            }
            ++kept;
        }
        while (map.size() > kept) {
            map.pop_back();
        }
    }

    ContainerSizes sizes_;
    const JsonStringValue* stringValue_;
    Json root_;
    std::vector<Frame> frames_;  // frames_[0 .. depth_) are open; the rest are kept for reuse
    size_t depth_ = 0;
    size_t opened_ = 0;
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
    TreeBuilder builder(text, maxDepth, nullptr);
    if (auto read = readJson(text, builder, maxDepth); !read) {
        return fail(read.error());
    }
    return builder.take();
}

Result<Json> parseJson(std::string_view text, const JsonStringValue& value, size_t maxDepth) {
    TreeBuilder builder(text, maxDepth, &value);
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
