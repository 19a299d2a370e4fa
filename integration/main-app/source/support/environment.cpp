#include "support/environment.hpp"

#include <cstdlib>

namespace quilla {

std::string envSetting(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
        return v;
    }
    return std::string(fallback);
}

}  // namespace quilla
