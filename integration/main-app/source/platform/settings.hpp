// Settings that come from the environment, each with its default.
#pragma once

#include <string>

namespace quilla {

// The hub server's base URL: QUILLA_HUB_URL, default "http://127.0.0.1:9090".
std::string hubBaseURL();

}  // namespace quilla
