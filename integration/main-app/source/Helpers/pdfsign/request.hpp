// The signing request that the agent sends as the first message.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace quilla::pdfsign {

// The look of the signature; a missing key reads as empty, false or 0.
struct Appearance {
    std::string reason;
    std::string location;
    bool visible = false;
    double x = 0, y = 0, width = 0, height = 0;
    Bytes image;
};

struct Request {
    Appearance appearance;
    Bytes certificate;  // DER
    uint32_t page = 0;  // 0 means page 1
    Bytes pdf;
};

// Decodes the request; the large strings of `message` are released as they
// are decoded.
Result<Request> requestFromJson(Json&& message);

}  // namespace quilla::pdfsign
