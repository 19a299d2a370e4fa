// What the agent does to its own process at start: drop the descriptors it
// inherited from the program that started it, and take all the open-files
// room the system grants, so that many idle local connections cannot make it
// unreachable. And what a short-lived child does so that it never outlives
// the one that started it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/error.hpp"

namespace quilla {

// Closes every descriptor above 2 that the process inherited: those without
// close-on-exec (every descriptor this program opens has it). Call it first
// thing, before any thread starts. Returns how many were closed.
size_t closeInheritedDescriptors();

// Raises the soft limit on open descriptors to the hard limit; returns the
// soft limit now in force.
Result<uint64_t> raiseOpenFilesLimit();

// Has the kernel kill this process the moment the thread that started it
// ends; ends the process at once (status 2) if its parent is already gone.
// No thread is needed to watch. The starting thread must wait for this
// process for as long as it runs.
void endWithParent();

}  // namespace quilla
