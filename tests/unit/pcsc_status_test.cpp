/*
 * Feeds made-up reader listings to the PC/SC status code and checks what counts as a change, what
 * is published and how it is written as text. A listing goes into a store that compares it with
 * the last one. A real change raises the global hardware revision and sets one signal for the
 * poller. The last test covers the native reader table, which splits a NUL-separated name list
 * within fixed limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pcsc_native.hpp"
#include "token/globals.hpp"
#include "token/pcsc_status.hpp"

namespace quilla {
namespace {

using Readers = std::vector<SmartCardReader>;

TEST(PcscState, OnlyRealChangesCount) {
    PcscState s;
    Readers ab{{"A", false}, {"B", true}};
    struct Step {
        const char* what;
        Readers readers;
        std::string error;
        bool changed;
    } steps[] = {
        {"empty listing at start", {}, "", false},
        {"readers appear", ab, "", true},
        {"same listing again", ab, "", false},
        {"same readers in another order", {{"B", true}, {"A", false}}, "", true},
        {"a card is taken out", {{"B", false}, {"A", false}}, "", true},
        {"a reader name differs only in case", {{"b", false}, {"A", false}}, "", true},
        {"service gone", {}, "PC/SC: 0x8010001d", true},
        {"the same failure repeated", {}, "PC/SC: 0x8010001d", false},
        {"another failure while still empty", {}, "PC/SC: 0x80100017", true},
        {"back with no readers", {}, "", true},
    };
    // The steps share one store, and each is judged against the one before, so their order is part
    // of the test.
    for (const auto& st : steps) {
        EXPECT_EQ(s.store(st.readers, st.error), st.changed) << st.what;
        SmartCardSnapshot snap = s.snapshot();
        EXPECT_EQ(snap.readers, st.readers) << st.what;
        EXPECT_EQ(snap.error, st.error) << st.what;
    }
}

TEST(PcscState, TwoChangesBeforeThePollerLeaveOneSignalAndTwoRevisions) {
    // The signal and the revision are shared by the whole process. A signal left by an earlier
    // test is taken away first, and the revision is compared with its value at the start.
    smartCardChanges.tryTake();
    uint64_t before = hardwareRevision.load();
    std::string tag = std::to_string(before);  // a listing unlike any earlier one
    publishSmartCards({{"Reader " + tag, false}}, "");
    publishSmartCards({{"Reader " + tag, true}}, "");
    publishSmartCards({{"Reader " + tag, true}}, "");  // no change
    EXPECT_EQ(hardwareRevision.load(), before + 2);
    EXPECT_TRUE(smartCardChanges.tryTake());
    EXPECT_FALSE(smartCardChanges.tryTake());
    SmartCardSnapshot snap = smartCardSnapshot();
    EXPECT_EQ(snap.readers, (Readers{{"Reader " + tag, true}}));
}

TEST(PcscState, ReadersAreAlwaysAnArrayAndCodesPrintAs32Bits) {
    EXPECT_EQ(writeJsonCompact(toJson(Readers{})), "[]");
    EXPECT_EQ(writeJsonCompact(toJson(Readers{{"Virtual PCD 00 00", true}})),
              R"([{"name":"Virtual PCD 00 00","present":true}])");
    EXPECT_EQ(pcscFailureText(0x8010001D), "PC/SC: 0x8010001d");
    // The code may arrive as a negative 32-bit number and must not be widened with its sign, which
    // would print leading f digits.
    EXPECT_EQ(pcscFailureText(static_cast<int32_t>(0x8010002E)), "PC/SC: 0x8010002e");
    EXPECT_EQ(pcscFailureText(6), "PC/SC: 0x00000006");
}

TEST(QxReaderTable, TakesAtMost32ReaderNamesInOrder) {
    auto table = qx_table_new();
    ASSERT_TRUE(table);
    std::string multi;
    for (int i = 0; i < 33; ++i) {
        multi += "Reader " + std::to_string(i) + '\0';
    }
    // A second NUL in a row, which is an empty name, ends the list.
    multi += '\0';
    EXPECT_EQ(qx_take_names(table.get(), multi), 32u);
    EXPECT_EQ(qx_count(table.get()), 32u);
    EXPECT_EQ(qx_name(table.get(), 0), "Reader 0");
    EXPECT_EQ(qx_name(table.get(), 31), "Reader 31");
    EXPECT_EQ(qx_name(table.get(), 32), "") << "the 33rd is not listed";
    EXPECT_EQ(qx_present(table.get(), 0), 0);

    EXPECT_EQ(qx_take_names(table.get(), std::string("\0\0", 2)), 0u);
    // The length is given because the literal contains NULs. "Three" comes after the empty name
    // that ends the list, so only two names count.
    EXPECT_EQ(qx_take_names(table.get(), std::string("One\0Two\0\0Three\0", 15)), 2u);
    // A buffer filled to the end without its final NUL stays within bounds.
    std::string full(9000, 'x');
    EXPECT_EQ(qx_take_names(table.get(), full), 1u);
    EXPECT_EQ(qx_name(table.get(), 0).size(), 8191u);
}

}  // namespace
}  // namespace quilla
