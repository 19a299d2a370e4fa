// Small pieces of PDF syntax the helper writes: text strings, dates, numbers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quilla::pdfsign {

// A PDF text string: a literal string with backslash, parentheses and CR
// escaped when every character is ASCII, else UTF-16BE with a byte-order mark
// (written as a hexadecimal string).
std::string pdfTextString(std::string_view utf8);

// D:YYYYMMDDHHmmSS+HH'mm' in the local time zone, as a literal string.
std::string pdfDate(std::chrono::system_clock::time_point t);

// A real number with at most four decimals and no trailing zeros.
std::string pdfNumber(double v);

// The code points of UTF-8 text (invalid sequences become U+FFFD).
std::vector<char32_t> codePoints(std::string_view utf8);

}  // namespace quilla::pdfsign
