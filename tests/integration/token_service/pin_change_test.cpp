// The PIN change over a real token worker (this test program started with
// "--token-worker"), SoftHSM and the fault module: the worker's deadline is
// the caller's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "service/usb_token_routes.hpp"
#include "support/fault_pkcs11.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/reader.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;

TEST(PINChange, AWorkerThatNeverAnswersIsEndedAtTheCallersDeadline) {
    test::TempDir home, files;
    ::setenv("HOME", home.path().c_str(), 1);
    test::SoftHsmToken token;
    token.activate();
    std::string hanging = test::makeFaultModule(files.path(), "pinhang.so", {"setpin_hang"});
    auto reader = newTokenReaderFromPaths({hanging});
    ASSERT_TRUE(reader);
    auto tokens = (*reader)->ScanTokens();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_EQ(tokens->size(), 1u);

    EXPECT_EQ(TokenTimings{}.worker.changePIN, 30s);  // the agent's own deadline
    TokenTimings timings;
    timings.worker.changePIN = 500ms;
    auto start = std::chrono::steady_clock::now();
    Status changed = performPINChange(tokens->front(), token.pin(), "654321", timings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, TokenTimings{}.worker.changePIN / 2)
        << "the agent's own deadline";
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(),
              "Không nhận được kết quả đổi PIN. PIN có thể đã thay đổi; không tự thử lại");
    EXPECT_EQ(tokenInteractions.load(), 0);
}

}  // namespace
}  // namespace quilla
