// Base64 (standard alphabet, with padding) and hexadecimal codecs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/strings.hpp"

namespace quilla {

std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view data) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Strict standard Base64 with padding; no blanks, no URL alphabet.
Result<Bytes> base64Decode(std::string_view text);

std::string hexLower(std::span<const uint8_t> data);
std::string hexUpper(std::span<const uint8_t> data);
inline std::string hexLower(std::string_view data) {
    return hexLower(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// The value of one hexadecimal digit (either letter case), or -1.
int hexDigitValue(char c);
// Either letter case; an odd length or a non-hex digit is an error.
Result<Bytes> hexDecode(std::string_view text);

// `n` bytes from the system's secure random source as 2n lower-case hex digits.
std::string randomHex(size_t n);

}  // namespace quilla
