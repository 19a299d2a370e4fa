// The status route while a driver operation holds tokenModuleMu: a refresh that
// drops the last reference to an old token router must not hold statusMu while
// that router is released, so /api/status keeps answering during a token hang.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "service/local_api.hpp"
#include "support/fault_pkcs11.hpp"
#include "support/helpers.hpp"
#include "support/softhsm.hpp"
#include "token/reader.hpp"
#include "token/services.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StatusDuringAHang : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        identity = test::makeIdentity(files.path(), "signer");
        token.importIdentity(identity, "a1b2");
        token.activate();
    }
    void TearDown() override { globalTokenSvc.reset(); }

    test::TempDir home, files;
    test::SoftHsmToken token;
    test::TestIdentity identity;
};

// The refresh after the token is gone releases the router that the old signing
// identities held, while another router's driver hangs in C_Initialize. The hang
// lasts until the test has seen the refresh end and enough status calls (at
// most 20 s, stretched by testTime(): a refresh that waits for the hang ends
// only after it).
TEST_F(StatusDuringAHang, StatusAnswersPromptlyWhileAReleasedRouterWaitsForTheTokenLock) {
    std::string driver = test::makeFaultModule(files.path(), "driver.so", {});
    std::string marks = files.file("hang.marks");
    std::string gate = files.file("hang.gate");
    std::string hanging = test::makeFaultModule(
        files.path(), "hanging.so",
        {"init_wait=" + gate, "init_wait_max_ms=" + std::to_string(test::testTime(20s).count()),
         "touch=" + marks});
    TokenTimings patient;
    patient.worker.scan = test::testTime(60s);

    std::future<Result<std::vector<TokenInfo>>> hang;
    std::promise<void> hangStarted;
    int routersMade = 0;
    TokenServiceHooks hooks;
    hooks.signingMode = [] { return SigningModeView{}; };
    hooks.newTokenReader = [&](const std::string&) -> Result<std::shared_ptr<LocalTokenRouter>> {
        auto fresh = newTokenReaderFromPaths({driver});
        if (!fresh) {
            return fail(fresh.error());
        }
        if (++routersMade == 2) {
            // The first router is closed; its identities still hold it. Another
            // router now takes tokenModuleMu for the whole of its driver's hang.
            auto other = newTokenReaderFromPaths({hanging}, patient);
            EXPECT_TRUE(other);
            hang = std::async(std::launch::async, [r = *other] { return r->ScanTokens(); });
            while (test::readFile(marks).find("init ") == std::string::npos) {
                std::this_thread::sleep_for(5ms);
            }
            hangStarted.set_value();
        }
        return localTokenRouter(std::move(*fresh));
    };
    auto svc = std::make_shared<TokenService>(driver, hooks);
    globalTokenSvc = svc;

    ASSERT_TRUE(svc->updateHardwareStatus());
    ASSERT_EQ(svc->identityView().identities.size(), 1u);

    test::writeFile(driver + ".conf", "no_tokens\n");  // the token is unplugged
    auto refresh = std::async(std::launch::async, [&] { return svc->updateHardwareStatus(); });
    hangStarted.get_future().wait();

    std::vector<Clock::duration> calls;
    bool refreshedDuringTheHang = false;
    std::string statusDuringTheHang;
    while (hang.wait_for(0s) != std::future_status::ready) {
        http::Request req;
        req.method = "GET";
        req.target = "/api/status";
        http::Response res;
        auto start = Clock::now();
        serveStatus(req, res);
        calls.push_back(Clock::now() - start);
        if (!refreshedDuringTheHang && refresh.wait_for(0s) == std::future_status::ready) {
            refreshedDuringTheHang = hang.wait_for(0s) != std::future_status::ready;
            http::Response after;
            serveStatus(req, after);
            statusDuringTheHang = after.body;
        }
        if (refreshedDuringTheHang && calls.size() >= 50) {
            test::writeFile(gate, "");  // the hang ends
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(hang.get());
    EXPECT_TRUE(refresh.get());

    // Many calls through the whole hang, each answered at once.
    std::sort(calls.begin(), calls.end());
    EXPECT_LT(calls.back(), test::testTime(1s))
        << "the slowest status call waited for the token lock";
    ASSERT_GE(calls.size(), 50u);
    EXPECT_LT(calls[calls.size() * 95 / 100], test::testTime(50ms));
    EXPECT_TRUE(refreshedDuringTheHang) << "the refresh waited for the hanging driver";
    EXPECT_NE(statusDuringTheHang.find("Chưa nhận được USB Token"), std::string::npos)
        << statusDuringTheHang;
}

}  // namespace
}  // namespace quilla
