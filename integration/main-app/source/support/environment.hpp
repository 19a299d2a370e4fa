// Settings read from the environment.
#pragma once

#include <string>
#include <string_view>

namespace quilla {

// The value of the environment variable `name`, or `fallback` when it is unset
// or empty.
std::string envSetting(const char* name, std::string_view fallback = {});

}  // namespace quilla
