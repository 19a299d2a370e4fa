// For test programs whose code under test starts token workers: a token worker
// is the running executable started again with "--token-worker", so such a
// test program must act as one when started that way. Call first in main().
#pragma once

#include <string_view>

#include "token/token_worker.hpp"

namespace quilla::test {

inline void runTokenWorkerIfAsked(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        quilla::runTokenWorker();
    }
}

}  // namespace quilla::test
