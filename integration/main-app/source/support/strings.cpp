/*
 * Text helpers that work on bytes, with one strict UTF-8 decoder at the centre. Validation,
 * sanitizing, upper-casing and Unicode trimming step through a string by the length that
 * decodeUtf8 reports and each decide for themselves what an undecodable byte means. The functions
 * keep no state between calls, apart from a locale that toUpperUnicode creates once. The trimming
 * functions that return a view point into the caller's text, so that text must outlive the result.
 */
#include "support/strings.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdarg>
#include <cstdio>

namespace quilla {

std::string strformat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass below uses up the list it is given, so it gets a copy and ap stays fresh
    // for the pass that writes.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra byte for the NUL that vsnprintf writes; the second resize drops it again. "%d"
        // with 42 measures 2, grows to 3 and ends at 2. A formatting error (negative n) gives an
        // empty string.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
    };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string trimmed(std::string_view s) {
    return std::string(trimBlanks(s));
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A single pass over the input, so the ampersand of an entity just written is not escaped again. A
// character named in `which` that has no entity here comes out unchanged.
std::string escapeMarkup(std::string_view s, std::string_view which) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (which.find(c) == std::string_view::npos) {
            out += c;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Lowers copies of both texts on each call. An empty needle is found in any haystack.
bool containsFold(std::string_view haystack, std::string_view needle) {
    return toLowerAscii(haystack).find(toLowerAscii(needle)) != std::string::npos;
}

std::optional<Utf8Char> decodeUtf8(std::string_view s, size_t i) {
    if (i >= s.size()) {
        return std::nullopt;
    }
    // char may be signed: without the cast a lead byte such as 0xC3 would be negative and pass for
    // ASCII below.
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        return Utf8Char{c, 1};
    }
    size_t n;
    char32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2. For
    // C3 BD the lead leaves 3, and (3 << 6) | 0x3D gives U+00FD.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + n > s.size()) {
        return std::nullopt;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The lead byte alone does not rule out longer overlongs: E0 80 80 passes the loop with cp 0
    // and is refused here, as is F4 90 80 80, which gives 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Char{cp, n};
}

void appendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits give 2, the middle 6 give 2 and the low 6 give
        // 0x2C.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The length of the white-space character that ends s, or 0.
size_t trailingSpaceLength(std::string_view s) {
    // UTF-8 cannot be decoded backwards, so this tries a start 1, 2, then 3 bytes before the end;
    // no white-space character takes more. The length must equal n, or the character found ends
    // before s does and stray bytes follow it.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        auto c = decodeUtf8(s, s.size() - n);
        if (c && c->length == n) {
            return isUnicodeSpace(c->codePoint) ? n : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
    for (;;) {
        auto c = decodeUtf8(s, 0);
        if (!c || !isUnicodeSpace(c->codePoint)) {
            break;
        }
        s.remove_prefix(c->length);
    }
    while (size_t n = trailingSpaceLength(s)) {
        s.remove_suffix(n);
    }
    return s;
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = decodeUtf8(s, i);
        if (!c) {
            return false;
        }
        i += c->length;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = decodeUtf8(s, i);
        if (!c) {
            // Advances one byte, so a cut character gives one U+FFFD for each of its bytes: E2 82
            // at the end gives two.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, c->length));
            i += c->length;
        }
    }
    return out;
}

std::string toUpperUnicode(std::string_view s) {
    // The C library's UTF-8 locale knows the Unicode case mappings.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
            ++i;
            continue;
        }
        auto decoded = decodeUtf8(s, i);
        // Without the locale, text outside ASCII passes through byte by byte, unchanged.
        if (!decoded || loc == static_cast<locale_t>(nullptr)) {
            out += s[i];
            ++i;
            continue;
        }
        appendUtf8(out,
                   static_cast<char32_t>(towupper_l(static_cast<wint_t>(decoded->codePoint), loc)));
        // Moves by the length read, not written: the upper-case form may take a different number
        // of bytes.
        i += decoded->length;
    }
    return out;
}

std::string bytesToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes stringToBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace quilla
