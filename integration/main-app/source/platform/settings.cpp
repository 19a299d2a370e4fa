#include "platform/settings.hpp"

#include <cstdlib>

namespace quilla {

std::string hubBaseURL() {
    const char* v = std::getenv("QUILLA_HUB_URL");
    if (v != nullptr && *v != '\0') {
        return v;
    }
    return "http://127.0.0.1:9090";
}

}  // namespace quilla
