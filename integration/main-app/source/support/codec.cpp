#include "support/codec.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace quilla {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}
constexpr auto kDecode = makeDecodeTable();
}  // namespace

std::string base64Encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail("illegal base64 data: length is not a multiple of 4");
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) {
                return fail(strformat("illegal base64 data at input byte %zu", i + k));
            }
            v[k] = kDecode[static_cast<uint8_t>(c)];
            if (v[k] < 0) {
                return fail(strformat("illegal base64 data at input byte %zu", i + k));
            }
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                     uint32_t(v[3]);
        // Padding bits must be zero, as in a canonical encoding.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
            return fail(strformat("illegal base64 data at input byte %zu", i + 4 - pad - 1));
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) {
            out.push_back(static_cast<uint8_t>(n >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<uint8_t>(n));
        }
    }
    return out;
}

namespace {
std::string hexWith(std::span<const uint8_t> data, const char* digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
}  // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string hexLower(std::span<const uint8_t> data) {
    return hexWith(data, "0123456789abcdef");
}
std::string hexUpper(std::span<const uint8_t> data) {
    return hexWith(data, "0123456789ABCDEF");
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("encoding/hex: odd length hex string");
    }
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigitValue(text[2 * i]);
        int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return fail(strformat("encoding/hex: invalid byte at offset %zu", 2 * i));
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string randomHex(size_t n) {
    Bytes buf(n);
    if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
        // Without a working random source nothing secret can be made safely.
        std::abort();
    }
    return hexLower(buf);
}

}  // namespace quilla
