// Small text helpers: printf-style formatting, trimming, UTF-8 checks.
#pragma once

#include <cstdint>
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

// Strict UTF-8 validity (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view s);
// Replaces each invalid sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

std::string bytesToString(const Bytes& b);
Bytes stringToBytes(std::string_view s);

}  // namespace quilla
