// Small text helpers: printf-style formatting, trimming, UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilla {

using Bytes = std::vector<uint8_t>;

// printf-style formatting into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Trims ASCII blanks (space, tab, CR, LF, NUL) at both ends.
std::string_view trimBlanks(std::string_view s);
std::string trimmed(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool containsFold(std::string_view haystack, std::string_view needle);  // ASCII case-insensitive
std::string toLowerAscii(std::string_view s);
// Every letter in its simple Unicode upper case ("ký" gives "KÝ"); bytes that
// are not valid UTF-8 are kept as they are.
std::string toUpperUnicode(std::string_view s);

// A value placed into markup (an HTML page, a dialog's markup text): the five
// characters that markup reads, & < > " ', become entities. `which` narrows
// that to fewer of them, for XML text or attributes that must keep their bytes.
std::string escapeMarkup(std::string_view s, std::string_view which = "&<>\"'");

// Trims Unicode white space (the White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

// One character decoded from UTF-8: its code point and the bytes it took.
struct Utf8Char {
    char32_t codePoint = 0;
    size_t length = 0;
};
// The character that starts at s[at], strictly decoded (no overlongs, no
// surrogates, at most U+10FFFF); nullopt for an invalid or cut sequence.
std::optional<Utf8Char> decodeUtf8(std::string_view s, size_t at);
// The UTF-8 bytes of a code point (U+FFFD for a surrogate or one past U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

// Strict UTF-8 validity (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view s);
// Replaces each invalid sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

std::string bytesToString(const Bytes& b);
Bytes stringToBytes(std::string_view s);

}  // namespace quilla
