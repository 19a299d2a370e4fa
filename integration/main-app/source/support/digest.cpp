#include "support/digest.hpp"

#include <openssl/evp.h>

#include "support/codec.hpp"

namespace quilla {

Bytes sha256(std::string_view data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    out.resize(len);
    return out;
}

std::string sha256Hex(std::string_view data) {
    return hexLower(sha256(data));
}

}  // namespace quilla
