// Message digests.
#pragma once

#include <string>
#include <string_view>

#include "support/strings.hpp"

namespace quilla {

Bytes sha256(std::string_view data);
// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

}  // namespace quilla
