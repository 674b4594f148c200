/*
 * Checks splitting a text into views at line feeds, where a carriage return goes only directly
 * before one and a final line feed adds no empty line.
 */
#include "utils/text/lines.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tovalo::utils::text {
namespace {

TEST(SplitLines, CutsAtLineFeedsLikeGitPrintsThem) {
    EXPECT_EQ(split_lines("a\nb\r\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
    EXPECT_TRUE(split_lines("").empty());
}

} // namespace
} // namespace tovalo::utils::text
