// main() of test programs whose code under test starts token workers: the
// program acts as a token worker when started with "--token-worker".
#include <gtest/gtest.h>

#include "support/worker_main.hpp"

int main(int argc, char** argv) {
    quilla::test::runTokenWorkerIfAsked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
