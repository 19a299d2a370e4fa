#include "timing.hpp"

#include <cstdlib>
#include <string>

namespace quilla::test {

double timeScale() {
    static const double scale = [] {
#ifdef QUILLA_TEST_SANITIZED
        double value = 4;
#else
        double value = 1;
#endif
        if (const char* s = std::getenv("QUILLA_TEST_TIME_SCALE"); s != nullptr && *s != '\0') {
            char* end = nullptr;
            double v = std::strtod(s, &end);
            if (end != s && *end == '\0' && v >= 1 && v <= 1000) {
                value = v;
            }
        }
        return value;
    }();
    return scale;
}

std::chrono::milliseconds testTime(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(limit.count()) * timeScale()));
}

std::chrono::steady_clock::time_point testDeadline(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + testTime(limit);
}

}  // namespace quilla::test
