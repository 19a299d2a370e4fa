#include "object_scan.hpp"

#include <string>
#include <vector>

namespace quilla::pdfsign {

namespace {

// Deeper nesting than this is not followed: the reader decides.
constexpr size_t kMaxDepth = 64;

bool isBlank(uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isDelimiter(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

bool isHexOrBlank(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || isBlank(c);
}

enum class Kind {
    End,         // the text ended
    Unclear,     // something the look does not read plainly
    Name,        // /Name (its text after the slash, as written)
    Word,        // a number, a keyword (true, R, obj, ...)
    String,      // (literal) or <hexadecimal>
    DictOpen,    // <<
    DictClose,   // >>
    ArrayOpen,   // [
    ArrayClose,  // ]
};

struct Token {
    Kind kind = Kind::End;
    std::string_view text;
};

class Lexer {
  public:
    Lexer(std::span<const uint8_t> text, size_t at)
        : s_(reinterpret_cast<const char*>(text.data()), text.size()), p_(at) {}

    Token next() {
        skipBlanksAndComments();
        if (p_ >= s_.size()) {
            return {Kind::End, {}};
        }
        const auto c = static_cast<uint8_t>(s_[p_]);
        switch (c) {
            case '/': {
                size_t from = ++p_;
                p_ = regularEnd(p_);
                return {Kind::Name, s_.substr(from, p_ - from)};
            }
            case '(':
                return literalString();
            case '<':
                if (p_ + 1 < s_.size() && s_[p_ + 1] == '<') {
                    p_ += 2;
                    return {Kind::DictOpen, {}};
                }
                return hexString();
            case '>':
                if (p_ + 1 < s_.size() && s_[p_ + 1] == '>') {
                    p_ += 2;
                    return {Kind::DictClose, {}};
                }
                return {Kind::Unclear, {}};
            case '[':
                ++p_;
                return {Kind::ArrayOpen, {}};
            case ']':
                ++p_;
                return {Kind::ArrayClose, {}};
            case ')':
            case '{':
            case '}':
                return {Kind::Unclear, {}};
            default: {
                size_t from = p_;
                p_ = regularEnd(p_);
                return {Kind::Word, s_.substr(from, p_ - from)};
            }
        }
    }

  private:
    void skipBlanksAndComments() {
        while (p_ < s_.size()) {
            const auto c = static_cast<uint8_t>(s_[p_]);
            if (isBlank(c)) {
                ++p_;
            } else if (c == '%') {
                while (p_ < s_.size() && s_[p_] != '\r' && s_[p_] != '\n') {
                    ++p_;
                }
            } else {
                break;
            }
        }
    }

    size_t regularEnd(size_t p) const {
        while (p < s_.size() && !isBlank(static_cast<uint8_t>(s_[p])) &&
               !isDelimiter(static_cast<uint8_t>(s_[p]))) {
            ++p;
        }
        return p;
    }

    // Balanced parentheses; a backslash escapes the character after it.
    Token literalString() {
        size_t depth = 0;
        for (; p_ < s_.size(); ++p_) {
            const char c = s_[p_];
            if (c == '\\') {
                ++p_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                ++p_;
                return {Kind::String, {}};
            }
        }
        return {Kind::End, {}};
    }

    Token hexString() {
        for (++p_; p_ < s_.size(); ++p_) {
            const auto c = static_cast<uint8_t>(s_[p_]);
            if (c == '>') {
                ++p_;
                return {Kind::String, {}};
            }
            if (!isHexOrBlank(c)) {
                return {Kind::Unclear, {}};
            }
        }
        return {Kind::End, {}};
    }

    std::string_view s_;
    size_t p_;
};

// A decimal integer token with this value.
bool isNumber(const Token& t, int value) {
    if (t.kind != Kind::Word || t.text.empty() || t.text.size() > 10) {
        return false;
    }
    long long v = 0;
    for (char c : t.text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    return v == value;
}

// After "<<": whether the dictionary may hold `key` among its own entries.
bool dictionaryMayHold(Lexer& lex, std::string_view key) {
    std::vector<Kind> open{Kind::DictOpen};
    bool unsure = false;
    for (;;) {
        const Token t = lex.next();
        switch (t.kind) {
            case Kind::End:
            case Kind::Unclear:
                return true;
            case Kind::Name:
                if (open.size() == 1) {
                    if (t.text == key) {
                        return true;
                    }
                    // # escapes can spell any name: the reader decodes them.
                    unsure = unsure || t.text.find('#') != std::string_view::npos;
                }
                break;
            case Kind::Word:
                // Keywords that end an object's value never stand inside one.
                if (t.text == "obj" || t.text == "endobj" || t.text == "stream" ||
                    t.text == "endstream") {
                    return true;
                }
                break;
            case Kind::String:
                break;
            case Kind::DictOpen:
            case Kind::ArrayOpen:
                if (open.size() >= kMaxDepth) {
                    return true;
                }
                open.push_back(t.kind);
                break;
            case Kind::DictClose:
            case Kind::ArrayClose:
                if (open.back() != (t.kind == Kind::DictClose ? Kind::DictOpen : Kind::ArrayOpen)) {
                    return true;
                }
                open.pop_back();
                if (open.empty()) {
                    return unsure;
                }
                break;
        }
    }
}

}  // namespace

bool mayHoldEntry(std::span<const uint8_t> text, size_t at, std::optional<ObjectHeader> header,
                  std::string_view key) {
    if (at >= text.size()) {
        return true;
    }
    Lexer lex(text, at);
    if (header) {
        const Token number = lex.next(), generation = lex.next(), obj = lex.next();
        if (!isNumber(number, header->number) || !isNumber(generation, header->generation) ||
            obj.kind != Kind::Word || obj.text != "obj") {
            return true;
        }
    }
    const Token value = lex.next();
    switch (value.kind) {
        case Kind::DictOpen:
            return dictionaryMayHold(lex, key);
        case Kind::Name:
        case Kind::String:
        case Kind::ArrayOpen:
            return false;
        case Kind::Word:
            // A number may begin a reference, which the reader follows.
            return value.text != "true" && value.text != "false" && value.text != "null";
        default:
            return true;
    }
}

}  // namespace quilla::pdfsign
