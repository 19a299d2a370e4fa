// The reader watcher against a real pcscd with the virtual reader driver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/pcscd.hpp"
#include "token/globals.hpp"
#include "token/pcsc_status.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using Readers = std::vector<SmartCardReader>;

const Readers kNoCard{{test::kVpcdReader0, false}, {test::kVpcdReader1, false}};
const Readers kCardIn{{test::kVpcdReader0, true}, {test::kVpcdReader1, false}};

// The watcher in a thread of the test, stopped at the end; it tries PC/SC
// again after 100 ms instead of the agent's 5 s and 2 s.
SmartCardWatchTimings shortPauses() {
    SmartCardWatchTimings t;
    t.retryWithoutService = 100ms;
    t.retryAfterLoss = 100ms;
    return t;
}

class WatcherThread {
  public:
    WatcherThread()
        : thread_([](std::stop_token stop) { watchSmartCardsUntil(stop, shortPauses()); }) {}

  private:
    std::jthread thread_;
};

// Waits for the watcher's next change signal, at most `limit` (stretched by
// testTime()); the state it published is then in the snapshot.
SmartCardSnapshot nextChange(std::chrono::seconds limit = 15s) {
    EXPECT_TRUE(smartCardChanges.waitFor(test::testTime(limit))) << "no change signalled";
    return smartCardSnapshot();
}

// Waits until the watcher has published `want`, taking each change signal on
// the way, at most `limit` (stretched by testTime()). pcscd may pass through a state of its own
// first (a virtual card that answers late on a loaded machine shows as briefly absent), so the test
// asks for the state it expects rather than for an exact count of changes.
SmartCardSnapshot changeTo(const Readers& want, std::chrono::seconds limit = 15s) {
    auto deadline = test::testDeadline(limit);
    SmartCardSnapshot s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!smartCardChanges.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()))) {
            break;
        }
        s = smartCardSnapshot();
        if (s.readers == want && s.error.empty()) {
            return s;
        }
    }
    ADD_FAILURE() << "the watcher never published the expected readers";
    return s;
}

TEST(PcscWatcher, ReadersAppearAndACardRaisesTheRevision) {
    auto pcscd = test::Pcscd::start();
    ASSERT_TRUE(pcscd);
    smartCardChanges.tryTake();
    uint64_t rev = hardwareRevision.load();
    WatcherThread watcher;

    SmartCardSnapshot s = changeTo(kNoCard);
    EXPECT_GT(hardwareRevision.load(), rev);

    rev = hardwareRevision.load();
    auto card = test::VirtualCard::insert();
    ASSERT_TRUE(card);
    s = changeTo(kCardIn);
    EXPECT_EQ(s.readers, kCardIn) << pcscd->log();
    EXPECT_GT(hardwareRevision.load(), rev);

    rev = hardwareRevision.load();
    card->remove();
    s = changeTo(kNoCard);
    EXPECT_EQ(s.readers, kNoCard) << pcscd->log();
    EXPECT_GT(hardwareRevision.load(), rev);
    EXPECT_EQ(writeJsonCompact(toJson(s.readers)),
              R"([{"name":"Virtual PCD 00 00","present":false},)"
              R"({"name":"Virtual PCD 00 01","present":false}])");

    // Once the state has settled, the watcher publishes nothing more.
    rev = hardwareRevision.load();
    EXPECT_FALSE(smartCardChanges.waitFor(3s));
    EXPECT_EQ(hardwareRevision.load(), rev);
}

TEST(PcscWatcher, WithoutPcscdTheFailureShowsAndTheWatcherKeepsRetrying) {
    EXPECT_EQ(SmartCardWatchTimings{}.retryWithoutService, 5s);  // the agent's own pause
    smartCardChanges.tryTake();
    WatcherThread watcher;
    SmartCardSnapshot s = nextChange();
    EXPECT_TRUE(s.readers.empty());
    EXPECT_EQ(s.error, "PC/SC: 0x8010001d");  // SCARD_E_NO_SERVICE

    // The watcher tries again after its pause and finds the service once it runs.
    auto pcscd = test::Pcscd::start();
    ASSERT_TRUE(pcscd);
    s = changeTo(kNoCard);
    EXPECT_EQ(s.error, "");

    // A card already in the reader when the service goes away.
    auto card = test::VirtualCard::insert();
    ASSERT_TRUE(card);
    changeTo(kCardIn);
    pcscd->stop();
    s = nextChange();
    EXPECT_TRUE(s.readers.empty());
    EXPECT_EQ(s.error.rfind("PC/SC: 0x", 0), 0u) << s.error;
}

TEST(PcscWatcher, NoReaderAttachedIsNoFailure) {
    smartCardChanges.tryTake();
    WatcherThread watcher;
    EXPECT_EQ(nextChange().error, "PC/SC: 0x8010001d");
    auto pcscd = test::Pcscd::start(/*virtualReader=*/false);
    ASSERT_TRUE(pcscd);
    SmartCardSnapshot s = nextChange();
    EXPECT_TRUE(s.readers.empty());
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(writeJsonCompact(toJson(s.readers)), "[]");
}

}  // namespace
}  // namespace quilla
