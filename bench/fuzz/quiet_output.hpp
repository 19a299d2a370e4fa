// For targets whose code logs every input on standard error: libFuzzer is
// told to close it (and standard output) for the runs, keeping its own report.
#pragma once

#include <vector>

namespace quilla::fuzz {

// Call from LLVMFuzzerInitialize with its arguments.
inline void closeOutputDuringRuns(int* argc, char*** argv) {
    static char quiet[] = "-close_fd_mask=3";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

}  // namespace quilla::fuzz
