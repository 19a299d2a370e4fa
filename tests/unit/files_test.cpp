/*
 * Writes files into a temporary directory and reads them back through readFileLimited, which must
 * return the exact bytes up to and including the limit and an error past it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "support/files.hpp"
#include "support/helpers.hpp"

namespace quilla {
namespace {

TEST(Files, ReadLimitedTakesAFileUpToItsLimitWhole) {
    test::TempDir dir;
    std::string big(200'001, 'x');
    std::string huge(5u << 20, 'h');  // read into huge pages where the system has them
    huge[12345] = 'q';
    // Letters set 997 bytes apart (a, j, s, b and so on) make a misplaced chunk show up in the
    // comparison, which a run of x alone would hide.
    for (size_t i = 0; i < big.size(); i += 997) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    // A limit equal to the size must pass. SIZE_MAX must work too, although adding one to it would
    // wrap to zero.
    const std::pair<std::string, size_t> cases[] = {
        {"", 0}, {"", 10}, {"abc", 3}, {big, big.size()}, {big, SIZE_MAX}, {huge, huge.size()}};
    for (const auto& [content, limit] : cases) {
        SCOPED_TRACE(std::to_string(content.size()) + " bytes, limit " + std::to_string(limit));
        std::string path = dir.file("f");
        test::writeFile(path, content);
        auto got = readFileLimited(path, limit);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, content);
    }
    for (const auto& [content, limit] :
         {std::pair<std::string, size_t>{"abc", 2}, {big, big.size() - 1}, {big, 65536}}) {
        std::string path = dir.file("f");
        test::writeFile(path, content);
        auto got = readFileLimited(path, limit);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), path + " is too large");
    }
    EXPECT_FALSE(readFileLimited(dir.path(), 10));
    EXPECT_FALSE(readFileLimited(dir.file("missing"), 10));
}

}  // namespace
}  // namespace quilla
