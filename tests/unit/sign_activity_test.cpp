/*
 * Checks the two progress records that are written out as JSON, the state of a signing and the
 * state of a token scan. Each test drives a tracker through begin, some changes and finish, then
 * compares the copy that current() or snapshot() returns. Most trackers take their time from a
 * clock the test moves by hand, so durations are exact to the millisecond. The two tests with
 * threads use the default clock and check instead that a copy taken between concurrent writes is
 * consistent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "token/sign_activity.hpp"
#include "token/token_scan_status.hpp"

namespace quilla {
namespace {

using namespace std::chrono_literals;
using SteadyPoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test says so.
struct FakeClock {
    // Starts well away from zero, so a duration measured from an unset start time would show up as
    // 1000 s.
    std::atomic<int64_t> ms{1'000'000};
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
    SteadyPoint now() const { return SteadyPoint(std::chrono::milliseconds(ms.load())); }
    // The returned function points back at this clock, so the clock has to outlive the tracker;
    // the tests declare it first for that reason.
    auto fn() {
        return [this] { return now(); };
    }
};

TEST(SignActivity, StartsInactiveAndWritesTheStatusKeys) {
    FakeClock clock;
    SignActivityTracker t(clock.fn());
    EXPECT_EQ(writeJsonCompact(toJson(t.current())),
              R"({"active":false,"phase":"","message":"","elapsed":0})");
}

TEST(SignActivity, ElapsedCountsThePhaseWhileActiveAndTheWholeActivityAfter) {
    FakeClock clock;
    SignActivityTracker t(clock.fn());
    t.begin();
    // One reading. The clock moves before the phase changes, so the time in advance still belongs
    // to the old phase, and a row with a new phase reads 0.
    struct Step {
        std::chrono::milliseconds advance;
        const char* newPhase;  // set before reading, when not null
        const char* phase;
        int64_t elapsed;
    } steps[] = {
        {0ms, nullptr, "pin", 0},
        {75'000ms, nullptr, "pin", 75},
        {0ms, kSignPhaseWaiting, "waiting", 0},
        {1'999ms, nullptr, "waiting", 1},
        {1ms, kSignPhaseSigning, "signing", 0},
        {3'500ms, nullptr, "signing", 3},
    };
    // Whole seconds are cut, not rounded: 1,999 ms of waiting reads 1. The last millisecond of
    // waiting passes in the next row, where signing starts again from 0.
    for (const auto& s : steps) {
        clock.advance(s.advance);
        if (s.newPhase != nullptr) {
            t.setPhase(s.newPhase, "text");
        }
        SignActivity a = t.current();
        EXPECT_TRUE(a.Active);
        EXPECT_EQ(a.Phase, s.phase);
        EXPECT_EQ(a.Elapsed, s.elapsed) << s.phase;
    }
    clock.advance(400ms);  // 75 + 2 + 3.9 = 80.9 s in all
    // No error means success. From here on the elapsed time covers the whole activity and no
    // longer the last phase.
    t.finish(std::nullopt);
    SignActivity done = t.current();
    EXPECT_FALSE(done.Active);
    EXPECT_EQ(done.Phase, "success");
    EXPECT_EQ(done.Message, "Đã tạo chữ ký thành công");
    EXPECT_EQ(done.Elapsed, 80);
    clock.advance(60s);
    EXPECT_EQ(t.current().Elapsed, 80) << "a finished activity keeps its length";
}

TEST(SignActivity, ShortActivityIsTruncatedAndErrorsKeepTheirText) {
    FakeClock clock;
    SignActivityTracker t(clock.fn());
    t.begin();
    clock.advance(2'900ms);
    // The error's text becomes the message as it is, angle brackets included, and 2.9 s reads as
    // 2.
    t.finish(Error("Sai mã PIN <còn 2 lần>"));
    SignActivity a = t.current();
    EXPECT_EQ(a.Elapsed, 2);
    EXPECT_EQ(a.Phase, "error");
    EXPECT_EQ(a.Message, "Sai mã PIN <còn 2 lần>");
}

TEST(SignActivity, PhaseChangesWhileInactiveChangeNothing) {
    FakeClock clock;
    SignActivityTracker t(clock.fn());
    // Nothing has begun, so the phase is dropped.
    t.setPhase(kSignPhaseSigning, kSignMessageSigningUSB);
    EXPECT_EQ(t.current().Phase, "");

    t.begin();
    clock.advance(5s);
    t.finish(std::nullopt);
    // A late phase change must not reopen a finished activity: the outcome stays success and the
    // length stays 5 s, although 10 s have passed since begin.
    t.setPhase(kSignPhaseSigning, kSignMessageSigningUSB);
    clock.advance(5s);
    SignActivity a = t.current();
    EXPECT_FALSE(a.Active);
    EXPECT_EQ(a.Phase, "success");
    EXPECT_EQ(a.Elapsed, 5);

    t.begin();  // a new activity overwrites the finished one
    a = t.current();
    EXPECT_TRUE(a.Active);
    EXPECT_EQ(a.Phase, "pin");
    EXPECT_EQ(a.Message, "Chờ nhập mã PIN");
    EXPECT_EQ(a.Elapsed, 0);
}

TEST(SignActivity, ReadersNeverSeeAPhaseWithAnotherPhasesMessage) {
    SignActivityTracker t;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                // Phase and message carry the same number, from 0 to 6, so a mixed pair can be
                // told from a matching one. Few values and four writers make close overlaps
                // likely.
                std::string n = std::to_string((w * 2000 + i) % 7);
                t.begin();
                t.setPhase("x" + n, "m" + n);
                if (i % 3 == 0) {
                    t.finish(Error("e"));
                }
            }
        });
    }
    std::thread reader([&] {
        while (!stop) {
            SignActivity a = t.current();
            // begin and finish set phases of their own, such as "pin" and "error"; just the pairs
            // written by this test are compared.
            if (a.Phase.size() > 1 && a.Phase[0] == 'x') {
                ASSERT_EQ(a.Message, "m" + a.Phase.substr(1));
            }
        }
    });
    for (auto& w : writers) {
        w.join();
    }
    // Set after the writers are joined, so the reader keeps reading during the whole run.
    stop = true;
    reader.join();
}

TEST(ScanProgress, EmptyRecordsWriteAnEmptyDriverArray) {
    FakeClock clock;
    ScanTelemetry s(clock.fn());
    EXPECT_EQ(
        writeJsonCompact(toJson(s.snapshot())),
        R"({"active":false,"current":"","completed":0,"total":0,"durationMs":0,"drivers":[]})");
    // A scan with no drivers is still a scan: it has a duration, and the driver list is written as
    // [] rather than null or left out.
    s.begin(0);
    clock.advance(3ms);
    s.finish();
    EXPECT_EQ(
        writeJsonCompact(toJson(s.snapshot())),
        R"({"active":false,"current":"","completed":0,"total":0,"durationMs":3,"drivers":[]})");
}

TEST(ScanProgress, RowsCarryTimesTokensAndErrorsOnlyWhenThereIsOne) {
    FakeClock clock;
    ScanTelemetry s(clock.fn());
    s.begin(3);
    s.current("/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so");
    EXPECT_EQ(s.snapshot().Current, "opensc-pkcs11.so");
    // The start of a driver's turn is kept by the caller and handed to record, which measures from
    // it to now: 1250 ms for the first driver and 40 ms for the second.
    SteadyPoint listing = clock.now();
    clock.advance(1'250ms);
    s.record("/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so", listing, 0,
             Error("failed to get slot list: CKR_GENERAL_ERROR"));
    s.current("/opt/a/libsofthsm2.so");
    listing = clock.now();
    clock.advance(40ms);
    s.record("/opt/a/libsofthsm2.so", listing, 2, std::nullopt);
    // The scan gives way to a signing before its third driver.
    s.finish();
    // Finishing clears the current driver but keeps total at 3 with 2 completed, so an interrupted
    // scan can be recognised. The duration is 1250 + 40 = 1290 ms, and a row without an error has
    // no error key.
    ScanProgress p = s.snapshot();
    EXPECT_EQ(
        writeJsonCompact(toJson(p)),
        R"({"active":false,"current":"","completed":2,"total":3,"durationMs":1290,"drivers":[)"
        R"({"name":"opensc-pkcs11.so","durationMs":1250,"tokens":0,"error":"failed to get slot list: CKR_GENERAL_ERROR"},)"
        R"({"name":"libsofthsm2.so","durationMs":40,"tokens":2}]})");
}

TEST(ScanProgress, DurationGrowsWhileActiveAndStaysAfterTheEnd) {
    FakeClock clock;
    ScanTelemetry s(clock.fn());
    s.begin(1);
    clock.advance(1'000ms);
    EXPECT_EQ(s.snapshot().DurationMS, 1000);
    clock.advance(1'000ms);
    EXPECT_EQ(s.snapshot().DurationMS, 2000);
    s.finish();
    // Time after finish no longer counts; the duration was fixed at 2000 ms.
    clock.advance(5'000ms);
    EXPECT_EQ(s.snapshot().DurationMS, 2000);
    s.begin(4);  // a new scan starts from nothing
    ScanProgress p = s.snapshot();
    EXPECT_TRUE(p.Active);
    EXPECT_EQ(p.Total, 4);
    EXPECT_EQ(p.DurationMS, 0);
    EXPECT_TRUE(p.Drivers.empty());
}

TEST(ScanProgress, ConcurrentWritersLoseNoRowAndSnapshotsStayConsistent) {
    ScanTelemetry s;
    constexpr int kWriters = 4, kRows = 500;
    s.begin(kWriters * kRows);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            ScanProgress p = s.snapshot();
            // Holds only if the count and the rows are copied in one step; copied apart, a record
            // in between would make them differ.
            ASSERT_EQ(p.Completed, static_cast<int64_t>(p.Drivers.size()));
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRows; ++i) {
                std::string path = "/m/w" + std::to_string(w) + ".so";
                s.current(path);
                // The row's index serves as its token count, so the sum checked below also notices
                // a row that was lost or overwritten.
                s.record(path, std::chrono::steady_clock::now(), i, std::nullopt);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    stop = true;
    reader.join();
    s.finish();
    ScanProgress p = s.snapshot();
    EXPECT_EQ(p.Completed, kWriters * kRows);
    ASSERT_EQ(p.Drivers.size(), static_cast<size_t>(kWriters * kRows));
    int64_t tokenSum = 0;
    for (const auto& d : p.Drivers) {
        tokenSum += d.Tokens;
    }
    // Each writer adds 0 to 499, which is 500 * 499 / 2 = 124,750, so four give 499,000.
    EXPECT_EQ(tokenSum, kWriters * (kRows * (kRows - 1) / 2));
}

TEST(ScanProgress, LastPathElement) {
    // Trailing slashes are dropped before the last element is taken. An empty path gives "." and a
    // path of slashes alone gives "/", so the name is never empty.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"/usr/lib/a.so", "a.so"},
                 {"a.so", "a.so"},
                 {"/opt/x/", "x"},
                 {"", "."},
                 {"/", "/"},
                 {"//", "/"}};
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathElement(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace quilla
