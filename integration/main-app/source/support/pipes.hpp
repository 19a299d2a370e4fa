// Reading a pipe to its end within a size limit and a deadline, and the
// process-wide setting that turns a write to a closed pipe into an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quilla {

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds for poll() until `deadline`: -1 without one, 0 once it passed,
// rounded up otherwise so a wake-up never comes before it.
int pollMillisUntil(std::optional<SteadyTime> deadline);

// Ignores SIGPIPE for the whole process, so a closed pipe is a write error.
void ignoreSigpipe();

// Reads until end of file, at most `limit` bytes; more is an error. When a
// deadline is given and passes first, the read fails with "deadline exceeded".
Result<std::string> readAllLimited(int fd, size_t limit,
                                   std::optional<SteadyTime> deadline = std::nullopt);

}  // namespace quilla
