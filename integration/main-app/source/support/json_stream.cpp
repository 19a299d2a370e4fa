#include "support/json_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/codec.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

// Strings at least this long and free of escapes are lifted out of the text
// before parsing: the parser then never walks the PDF's Base64 byte by byte.
constexpr size_t kLiftedString = 64 * 1024;

// How much is read at a time.
constexpr size_t kChunk = 256 * 1024;
// Room made at once for a value's text (its long strings apart).
constexpr size_t kTextReserve = 4096;

constexpr std::array<bool, 256> makeBase64Alphabet() {
    std::array<bool, 256> t{};
    for (char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
        t[static_cast<uint8_t>(c)] = true;
    }
    return t;
}
constexpr auto kBase64Alphabet = makeBase64Alphabet();

bool allBase64(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return kBase64Alphabet[static_cast<uint8_t>(c)]; });
}

// What stands in for a string value held apart from the text.
struct HeldApart {
    bool decoded;  // a blob, else a lifted string
    size_t index;
};

// String contents that the parser would take as they are: no control
// character and valid UTF-8. Only such strings may skip the parser.
bool plainStringContents(std::string_view s) {
    // Printable ASCII eight bytes at a time; the rest the careful way.
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        // A byte below 0x20 or at or above 0x80 sets its high bit here.
        if (((w - ones * 0x20) | w) & highs) {
            break;
        }
    }
    for (size_t k = i; k < s.size(); ++k) {
        if (static_cast<unsigned char>(s[k]) < 0x20) {
            return false;
        }
    }
    return isValidUtf8(s.substr(i));
}

// Where the first '"' or '\\' is, or npos. Two scans at memchr's speed:
// find_first_of would call memchr once for every character of the text.
size_t findQuoteOrBackslash(std::string_view s) {
    size_t quote = s.find('"');
    size_t backslash = s.substr(0, quote).find('\\');
    return backslash != std::string_view::npos ? backslash : quote;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

class JsonStreamReader::Impl {
  public:
    Impl(int fd, size_t limit, std::string name) : fd_(fd), limit_(limit), name_(std::move(name)) {}
    // Over a text already at hand: it is the whole input.
    explicit Impl(std::string text)
        : fd_(-1),
          limit_(text.size()),
          name_("text"),
          total_(text.size()),
          ended_(true),
          buf_(std::move(text)) {}
    // What was read may hold a secret (a PIN in a request): it is zeroed.
    ~Impl() { wipeString(buf_); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // With `blobs`, long Base64 strings are decoded into it.
    Result<Json> next(std::vector<ByteBuffer>* blobs);

    struct MemberLimit {
        std::string key;
        size_t maxBytes = 0;
        std::string error;
    };
    std::optional<MemberLimit> memberLimit;

    bool limitReached() const { return total_ >= limit_; }

  private:
    // Reads more input after what is unread; false at the end of input or
    // the limit.
    bool fill();

    int fd_;
    size_t limit_;
    std::string name_;
    size_t total_ = 0;
    bool ended_ = false;
    bool cutShort_ = false;  // the input ended inside a value
    std::optional<Error> error_;
    std::optional<Error> stopped_;  // a member over its limit (memberLimit)
    std::string buf_;               // input read ahead; buf_[pos_...] is unread
    size_t pos_ = 0;
};

bool JsonStreamReader::Impl::fill() {
    if (ended_ || error_ || total_ >= limit_) {
        ended_ = true;
        return false;
    }
    buf_.erase(0, pos_);  // only what is unread stays
    pos_ = 0;
    const size_t have = buf_.size(), want = std::min(kChunk, limit_ - total_);
    ssize_t n = 0;
    buf_.resize_and_overwrite(have + want, [&](char* p, size_t) {
        do {
            n = ::read(fd_, p + have, want);
        } while (n < 0 && errno == EINTR);
        return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n <= 0) {
        if (n < 0) {
            error_ = errnoError("read " + name_, errno);
        }
        ended_ = true;
        return false;
    }
    total_ += static_cast<size_t>(n);
    return true;
}

Result<Json> JsonStreamReader::Impl::next(std::vector<ByteBuffer>* blobs) {
    if (stopped_) {
        return fail(*stopped_);
    }
    if (cutShort_) {
        return fail("unexpected EOF");  // the value cut short stays the next one
    }
    // Blanks between values; the end of input here is a clean end.
    for (;;) {
        while (pos_ < buf_.size() && isBlank(buf_[pos_])) {
            ++pos_;
        }
        if (pos_ < buf_.size()) {
            break;
        }
        if (!fill()) {
            if (error_) {
                return fail(*error_);
            }
            return fail("EOF");
        }
    }

    // The value is scanned as it arrives into its JSON text, with long string
    // values held apart (lifted, or decoded into a blob) and an empty string
    // in their place; then the text is parsed.
    enum class In { Value, String, LongText, LongBase64, Padding };
    In state = In::Value;
    // The value's text without its long strings; it may hold a secret (a PIN
    // in a request), so it is zeroed once parsed, and room is made at once
    // for a usual request so that growing leaves no copy behind.
    std::string text;
    // A text at hand: at most what is left of it; read from a descriptor:
    // room for a usual request.
    text.reserve(fd_ < 0 ? buf_.size() - pos_ : kTextReserve);
    struct TextWipe {
        std::string& text;
        ~TextWipe() { wipeString(text); }
    } textWipe{text};
    std::vector<std::string> lifted;
    std::map<size_t, HeldApart> held;  // by the string value's place in document order
    size_t values = 0;                 // string values begun so far
    bool expectKey = false;            // a string here would be an object's key
    bool isKey = false;                // the current string is a key
    std::vector<char> closers;         // what closes each open object or array, innermost last
    const bool scalar = buf_[pos_] != '{' && buf_[pos_] != '[' && buf_[pos_] != '"';
    size_t stringStart = 0;  // where the current string's contents start in `text`
    bool escaped = false, keepInText = false, base64Only = true;
    std::string longText;  // a long string's contents, lifted
    ByteBuffer blob;       // a long Base64 string's bytes so far
    std::string carry;     // its characters not yet decoded (fewer than four, or padding)
    size_t blobCount = 0;
    std::string key;       // the last key of the top-level object
    bool limited = false;  // the current string is the member under memberLimit

    // The end of a string: the value ends with it when it is the value.
    auto endString = [&] {
        state = In::Value;
        return closers.empty();
    };
    // A long Base64 string that turns out not to be one becomes text again.
    auto unlift = [&] {
        text += base64Encode(blob.span());
        text += carry;
        blob = ByteBuffer();
        carry.clear();
        base64Only = false;
        state = In::String;
    };
    // Decodes `chars` (a multiple of four, no padding unless `last`) onto the blob.
    auto decode = [&](std::string_view chars, bool last) {
        const size_t before = blob.size();
        auto n = base64DecodeTo(chars, blob.extend(chars.size() / 4 * 3), 0, last);
        blob.truncate(n ? before + *n : before);
        return n.has_value();
    };
    auto overLimit = [&] { return limited && blob.size() > memberLimit->maxBytes; };
    auto finishBlob = [&] {
        if (overLimit()) {
            stopped_ = Error(memberLimit->error);
            return true;
        }
        text += "\"";
        held[values - 1] = {true, blobCount++};
        blobs->push_back(std::move(blob));
        blob = ByteBuffer();
        carry.clear();
        ++pos_;  // the closing quote
        return endString();
    };

    for (bool done = false; !done;) {
        if (overLimit()) {
            stopped_ = Error(memberLimit->error);
            return fail(*stopped_);
        }
        if (pos_ >= buf_.size()) {
            if (!fill()) {
                if (error_) {
                    return fail(*error_);
                }
                if (scalar && !text.empty()) {
                    break;  // a number or literal ended by the end of input
                }
                cutShort_ = true;
                return fail("unexpected EOF");
            }
            continue;
        }
        std::string_view avail = std::string_view(buf_).substr(pos_);
        switch (state) {
            case In::Value: {
                char c = avail[0];
                if (scalar) {
                    if (isBlank(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' ||
                        c == '"' || c == ':') {
                        done = true;
                        break;
                    }
                    text += c;
                    ++pos_;
                    break;
                }
                text += c;
                ++pos_;
                if (c == '"') {
                    state = In::String;
                    stringStart = text.size();
                    isKey = expectKey;
                    values += isKey ? 0 : 1;
                    limited = memberLimit && !isKey && closers.size() == 1 &&
                              closers.back() == '}' && key == memberLimit->key;
                    // Only values are held apart: keys stay for the parser.
                    escaped = false;
                    keepInText = isKey;
                    base64Only = true;
                    expectKey = false;
                } else if (c == '{' || c == '[') {
                    closers.push_back(c == '{' ? '}' : ']');
                    expectKey = c == '{';
                } else if (c == ',' || c == ':') {
                    expectKey = c == ',' && !closers.empty() && closers.back() == '}';
                } else if (c == '}' || c == ']') {
                    // A bracket that does not close what is open ends the
                    // value here: the parser then reports it instead of the
                    // reader waiting for more.
                    bool matches = !closers.empty() && closers.back() == c;
                    if (matches) {
                        closers.pop_back();
                    }
                    done = !matches || closers.empty();
                }
                break;
            }
            case In::String: {
                // A piece at a time, so that little of a long string is
                // copied before it is held apart.
                avail = avail.substr(0, kChunk);
                if (escaped) {
                    text += avail[0];
                    ++pos_;
                    escaped = false;
                    break;
                }
                size_t stop = findQuoteOrBackslash(avail);
                std::string_view run = avail.substr(0, stop);
                base64Only = base64Only && blobs != nullptr && !keepInText && allBase64(run);
                text.append(run);
                pos_ += run.size();
                const bool longEnough = !keepInText && text.size() - stringStart >= kLiftedString;
                if (stop != std::string_view::npos && !(longEnough && avail[stop] == '"')) {
                    text += avail[stop];
                    ++pos_;
                    if (avail[stop] == '\\') {
                        escaped = keepInText = true;
                    } else {
                        if (isKey && closers.size() == 1) {
                            key.assign(text, stringStart, text.size() - 1 - stringStart);
                        }
                        done = endString();
                    }
                    break;
                }
                if (!longEnough) {
                    break;
                }
                // Long and free of escapes so far: held apart from now on (a
                // closing quote is left for the new state).
                std::string_view contents = std::string_view(text).substr(stringStart);
                if (base64Only) {
                    size_t whole = contents.size() / 4 * 4;
                    if (decode(contents.substr(0, whole), false)) {
                        carry.assign(contents.substr(whole));
                        text.resize(stringStart);
                        state = In::LongBase64;
                        break;
                    }
                    blob = ByteBuffer();
                    base64Only = false;
                }
                longText.assign(contents);
                text.resize(stringStart);
                state = In::LongText;
                break;
            }
            case In::LongText: {
                size_t stop = findQuoteOrBackslash(avail);
                if (stop != std::string_view::npos && avail[stop] == '"' && ended_ &&
                    stop > longText.size()) {
                    // The string ends in what is read, and nothing more comes
                    // (a text parsed whole): its contents are cut out of the
                    // buffer in place rather than copied.
                    // The rest of the value (it may hold a secret) is copied
                    // out and zeroed where it was, and so is whatever the
                    // buffer's start held that the contents do not cover.
                    const size_t cut = pos_ + stop;
                    std::string rest = buf_.substr(cut);
                    std::string whole = std::move(buf_);
                    std::fill(whole.begin() + static_cast<ptrdiff_t>(cut), whole.end(), '\0');
                    whole.resize(cut);
                    whole.replace(0, pos_, longText);
                    if (const size_t kept = whole.size(); kept < cut) {
                        whole.resize(cut);  // zeroes what lies past the contents
                        whole.resize(kept);
                    }
                    longText = std::move(whole);
                    buf_ = std::move(rest);
                    pos_ = 0;
                    avail = buf_;
                    stop = 0;
                } else {
                    longText.append(avail.substr(0, stop));
                    pos_ += std::min(stop, avail.size());
                }
                if (stop == std::string_view::npos) {
                    break;
                }
                // An escape, or contents the parser would refuse: the string
                // goes back into the text and the parser takes it.
                if (avail[stop] == '\\' || !plainStringContents(longText)) {
                    text += longText;
                    longText.clear();
                    keepInText = true;
                    state = In::String;
                    break;
                }
                text += "\"";
                held[values - 1] = {false, lifted.size()};
                lifted.push_back(std::move(longText));
                longText.clear();
                ++pos_;
                done = endString();
                break;
            }
            case In::LongBase64: {
                // Up to the closing quote, an escape or padding.
                size_t quote = avail.find('"');
                std::string_view seg = avail.substr(0, quote);
                size_t stop = std::min(seg.find('='), seg.find('\\'));
                seg = seg.substr(0, stop);
                size_t used = 0;
                if (!carry.empty()) {
                    used = std::min(seg.size(), 4 - carry.size());
                    std::string group = carry + std::string(seg.substr(0, used));
                    if (group.size() == 4) {
                        if (!decode(group, false)) {
                            unlift();
                            break;
                        }
                        carry.clear();
                    } else {
                        carry = std::move(group);
                    }
                }
                size_t whole = (seg.size() - used) / 4 * 4;
                if (!decode(seg.substr(used, whole), false)) {
                    pos_ += used;  // in the blob already
                    unlift();
                    break;
                }
                carry += seg.substr(used + whole);
                pos_ += seg.size();
                if (stop != std::string_view::npos) {
                    if (avail[seg.size()] == '=') {
                        state = In::Padding;
                    } else {
                        unlift();
                    }
                } else if (quote != std::string_view::npos) {
                    if (carry.empty()) {
                        done = finishBlob();
                    } else {
                        unlift();
                    }
                }
                break;
            }
            case In::Padding: {
                char c = avail[0];
                if (c == '=' && carry.size() < 4) {
                    carry += c;
                    ++pos_;
                } else if (c == '"' && carry.size() == 4 && decode(carry, true)) {
                    done = finishBlob();
                } else {
                    unlift();
                }
                break;
            }
        }
    }

    if (stopped_) {
        return fail(*stopped_);
    }
    // The strings held apart go back in their places (the text holds an
    // empty string there; string values are counted in document order).
    const JsonStringValue putBack = [&](size_t index, std::string& parsed) -> Json {
        auto it = held.find(index);
        if (it == held.end()) {
            return Json(std::move(parsed));
        }
        if (it->second.decoded) {
            return Json::binary(Json::binary_t::container_type(), it->second.index);
        }
        return Json(std::move(lifted[it->second.index]));
    };
    auto value = parseJson(text, putBack);
    if (!value) {
        if (blobs != nullptr) {
            blobs->clear();
        }
        // "invalid JSON: " is this reader's callers' to add.
        std::string why = value.error().text();
        if (why.starts_with("invalid JSON: ")) {
            why.erase(0, 14);
        }
        return fail(why);
    }
    return value;
}

JsonStreamReader::JsonStreamReader(int fd, size_t limit, std::string name)
    : impl_(std::make_unique<Impl>(fd, limit, std::move(name))) {}
JsonStreamReader::~JsonStreamReader() = default;

Result<Json> JsonStreamReader::next() {
    return impl_->next(nullptr);
}

void JsonStreamReader::limitDecodedMember(std::string key, size_t maxBytes, std::string error) {
    impl_->memberLimit = Impl::MemberLimit{std::move(key), maxBytes, std::move(error)};
}

bool JsonStreamReader::limitReached() const {
    return impl_->limitReached();
}

Result<DecodedJson> JsonStreamReader::nextDecoded() {
    DecodedJson out;
    auto value = impl_->next(&out.blobs);
    if (!value) {
        return fail(value.error());
    }
    out.value = std::move(*value);
    return out;
}

namespace {

// Whether two double quotes of the text lie at least kLiftedString bytes
// apart: only then can it hold a string that the reader holds apart.
bool mayHoldLongString(std::string_view text) {
    size_t previous = text.find('"');
    while (previous != std::string_view::npos) {
        size_t next = text.find('"', previous + 1);
        if ((next == std::string_view::npos ? text.size() : next) - previous > kLiftedString) {
            return true;
        }
        previous = next;
    }
    return false;
}

}  // namespace

Result<Json> parseJsonMovingStrings(std::string text) {
    // Without a long string the text is read as it is (the same reader, the
    // same value); the scan below still gives a refusal its own words. The
    // text may hold a secret (a PIN in a request): it is wiped here, as the
    // stream reader below wipes its own.
    if (!mayHoldLongString(text)) {
        auto value = parseJson(text);
        if (value) {
            wipeString(text);
            return value;
        }
    }
    JsonStreamReader::Impl impl(std::move(text));
    auto value = impl.next(nullptr);
    if (!value) {
        return value;
    }
    auto rest = impl.next(nullptr);
    if (rest || rest.error().text() != "EOF") {
        return fail("invalid character after top-level value");
    }
    return value;
}

namespace {

// The blob that a field of `obj` stands for, if it is one.
ByteBuffer* blobField(DecodedJson& m, const Json& obj, std::string_view key) {
    if (!obj.is_object()) {
        return nullptr;
    }
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_binary() || !it->get_binary().has_subtype()) {
        return nullptr;
    }
    auto index = static_cast<size_t>(it->get_binary().subtype());
    return index < m.blobs.size() ? &m.blobs[index] : nullptr;
}

}  // namespace

Result<std::string> decodedString(const DecodedJson& m, const Json& obj, std::string_view key) {
    if (ByteBuffer* blob = blobField(const_cast<DecodedJson&>(m), obj, key)) {
        return base64Encode(blob->span());
    }
    return jsonString(obj, key);
}

Result<ByteBuffer> takeDecodedBytes(DecodedJson& m, const Json& obj, std::string_view key) {
    if (ByteBuffer* blob = blobField(m, obj, key)) {
        return std::move(*blob);
    }
    auto bytes = jsonBytes(obj, key);
    if (!bytes) {
        return fail(bytes.error());
    }
    return ByteBuffer(*bytes);
}

namespace {

// The string member `key`, nullptr when absent or null.
Result<std::string*> stringField(Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return nullptr;
    }
    if (!it->is_string()) {
        return fail(strformat("json: field %s is not a string", key));
    }
    return &it->get_ref<std::string&>();
}

}  // namespace

Status moveStringField(Json& obj, const char* key, std::string& to) {
    auto field = stringField(obj, key);
    if (!field) {
        return std::unexpected(field.error());
    }
    if (*field != nullptr) {
        to = std::move(**field);
    }
    return {};
}

Status moveStringField(Json& obj, const char* key, Secret& to) {
    auto field = stringField(obj, key);
    if (!field) {
        return std::unexpected(field.error());
    }
    if (*field != nullptr) {
        to = Secret(**field);
        wipeString(**field);
    }
    return {};
}

}  // namespace quilla
