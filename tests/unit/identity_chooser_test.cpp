// The certificate picker's own protocol: its one command line, the rows it
// reads and the reply lines it writes (which the agent's reader accepts).
#include <gtest/gtest.h>

#include "bridges/common/selection.hpp"
#include "chooser_logic.hpp"

namespace {

// Null and absent members both read as empty strings, unknown members are ignored, and markup in a
// subject is kept as it came.
TEST(IdentityChooserInput, RowsAndTheirErrors) {
    auto rows = chooser::parseRows(
        R"([{"subject": "<b>A</b>", "issuer": "CA", "serial": "0F", "expiry": "2031-06-30",
             "extra": 1}, {"subject": null}, {}])");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].subject, "<b>A</b>");
    EXPECT_EQ((*rows)[0].issuer, "CA");
    EXPECT_EQ((*rows)[0].serial, "0F");
    EXPECT_EQ((*rows)[0].expiry, "2031-06-30");
    EXPECT_EQ((*rows)[1].subject, "");
    EXPECT_EQ((*rows)[2].expiry, "");

    // An empty array is refused, so a successful result has at least one row. A number is refused
    // where null is not: serial 15 fails the whole input.
    for (const char* bad : {"", "[", "{}", "[]", "[[]]", R"([{"serial": 15}])", "\"x\"",
                            "[{\"subject\": \"\xff\"}]"}) {
        EXPECT_FALSE(chooser::parseRows(bad)) << bad;
    }
}

// Exactly two arguments match, compared with case; an extra argument is enough to refuse.
TEST(IdentityChooserInput, OneCommandLine) {
    EXPECT_TRUE(chooser::isChooserCommandLine({"/x/IdentityChooser", "--choose-certificate"}));
    EXPECT_FALSE(chooser::isChooserCommandLine({"/x/IdentityChooser"}));
    EXPECT_FALSE(chooser::isChooserCommandLine({"/x/IdentityChooser", "--Choose-Certificate"}));
    EXPECT_FALSE(
        chooser::isChooserCommandLine({"/x/IdentityChooser", "--choose-certificate", "x"}));
}

TEST(IdentityChooserOutput, RepliesTheAgentReads) {
    EXPECT_EQ(chooser::chosenLine(1), "{\"index\":1,\"cancelled\":false}\n");
    EXPECT_EQ(chooser::cancelledLine(), "{\"index\":0,\"cancelled\":true}\n");
    // The line goes to the agent's parser with its newline still on it, so a change of format on
    // either side shows up here.
    auto chosen = quilla::parseIdentityChooserReply(chooser::chosenLine(12));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->index, 12);
    EXPECT_FALSE(chosen->cancelled);
    auto cancelled = quilla::parseIdentityChooserReply(chooser::cancelledLine());
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->cancelled);
}

}  // namespace
