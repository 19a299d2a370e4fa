// The one place test time limits come from. A limit in a test is how long a
// healthy program may take on an idle machine; testTime() stretches it for
// sanitized builds and for slow or loaded machines, so a test fails only when
// the behaviour is wrong. QUILLA_TEST_TIME_SCALE (a number, default 1, or 4 in
// a sanitized build) sets the factor.
#pragma once

#include <chrono>

namespace quilla::test {

// The factor every test limit is multiplied by.
double timeScale();

// `limit` stretched by timeScale().
std::chrono::milliseconds testTime(std::chrono::milliseconds limit);

}  // namespace quilla::test
