// What another process holds in memory, for tests that a secret does not
// stay behind: its writable mappings (heap, stacks, anonymous memory, data)
// read through /proc/<pid>/mem. Needs the right to trace the process (root,
// or the same user without Yama restrictions).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace quilla::test {

// How many times `needle` occurs in the writable memory of `pid`; a mapping
// that cannot be read (it went away meanwhile) counts nothing.
size_t occurrencesInMemory(pid_t pid, std::string_view needle);

}  // namespace quilla::test
