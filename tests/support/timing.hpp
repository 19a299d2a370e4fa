// The one place test time limits come from. A limit in a test is how long a
// healthy program may take on an idle machine; testTime() stretches it for
// sanitized builds and for slow or loaded machines, so a test fails only when
// the behaviour is wrong. QUILLA_TEST_TIME_SCALE (a number, default 1, or 4 in
// a sanitized build) sets the factor.
//
// The helpers of tests/support (eventually(), runCommand(), the raw HTTP and
// WebSocket clients, the fakes, the X server and the agent fixture) stretch
// the limits they are given themselves. A test wraps only the limits it uses
// directly: a condition variable's wait, a deadline handed to the code under
// test as the caller's patience. Durations that are parameters of the code
// under test (its own deadlines, shortened for the test) are not stretched.
#pragma once

#include <chrono>

namespace quilla::test {

// The factor every test limit is multiplied by.
double timeScale();

// `limit` stretched by timeScale().
std::chrono::milliseconds testTime(std::chrono::milliseconds limit);

// The steady-clock time `limit` (stretched by timeScale()) from now.
std::chrono::steady_clock::time_point testDeadline(std::chrono::milliseconds limit);

}  // namespace quilla::test
