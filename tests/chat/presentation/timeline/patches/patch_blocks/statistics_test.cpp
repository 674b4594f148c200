/*
 * Checks how added and removed lines are counted in a diff. count_change_stats counts body lines,
 * hunk_range_count reads one side of a hunk header, and count_file_change_stats falls back to
 * those header ranges when an added or deleted file comes without body lines.
 */
#include "chat/presentation/timeline/patches/patch_blocks/statistics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {
namespace {

using contracts::ChatFileChange;
using contracts::ChatFileChangeKind;
using Type = ChatFileChangeKind::Type;

TEST(ChangeStats, CountsBodyLinesButNotFileHeaders) {
    // "++b" is an added line; "+++ ..." would be a header even for a source line starting with "++".
    EXPECT_EQ(count_change_stats("+++ b/x\n+a\n++b\n-c\n\n"), (ChangeStats{2, 1}));
    EXPECT_EQ(count_change_stats("--- a/x\r\n+++ b/x\r\n@@ -1 +1 @@\r\n-old\r\n+new\r\n context\r\n\\ No newline"),
              (ChangeStats{1, 1}));
    EXPECT_EQ(count_change_stats("+last line without break"), (ChangeStats{1, 0}));
    EXPECT_EQ(count_change_stats("++++ added line whose text starts with +++"), (ChangeStats{}));
    EXPECT_EQ(count_change_stats(""), (ChangeStats{}));
}

TEST(ChangeStats, HunkRangeCounts) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> old_side;
        std::optional<std::uint32_t> new_side;
    };
    // A missing, unreadable or too large count is taken as 1, as in "-5" or "1,4294967296". An
    // unreadable or too large start gives no value at all. Reading stops at a second comma, so
    // "1,4,7" gives 4. The limit is 4294967295, the largest 32-bit value.
    const Case cases[] = {
        {"@@ -0,0 +1,3 @@", 0, 3},
        {"@@ -5 +5,2 @@", 1, 2},
        {"@@ -5,x +5,2 @@", 1, 2},
        {"@@ -x,3 +5,2 @@", std::nullopt, 2},
        {"@@-1,2 +1,2 @@", std::nullopt, std::nullopt},
        {"  @@ -1,4 +1,9 @@ fn main() {  ", 4, 9},
        {"@@ -1,4 +1,9@@", 4, 9},
        {"@@ -1,4,7 +1,+9 @@", 4, 9},
        {"@@ -4294967296,2 +1,4294967295 @@", std::nullopt, 4294967295u},
        {"@@ -1,4294967296 +1 @@", 1, 1},
        {"@@ -+ +1 @@", std::nullopt, 1},
        {"@@ nothing", std::nullopt, std::nullopt},
        {" context", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The sides are read independently, so one may fail while the other still gives its count.
        EXPECT_EQ(hunk_range_count(c.line, '-'), c.old_side) << c.line;
        EXPECT_EQ(hunk_range_count(c.line, '+'), c.new_side) << c.line;
    }
}

TEST(ChangeStats, FileChangesWithoutBodiesFallBackToHunkHeaders) {
    struct Case {
        Type type;
        const char* diff;
        ChangeStats expected;
    };
    // Ranges also cover context lines, so for an update they say nothing exact and the result
    // stays 0. For an added file the new sides are summed, 2 + 3 = 5, and a sum past 32 bits stops
    // at the maximum instead of wrapping. Where a body line exists, it is counted.
    const Case cases[] = {
        {Type::Add, "@@ -0,0 +1,12 @@", {12, 0}},
        {Type::Delete, "@@ -1,7 +0,0 @@", {0, 7}},
        {Type::Update, "@@ -1,7 +1,9 @@\n@@ -20,2 +22,2 @@", {0, 0}},
        {Type::Add, "@@ -0,0 +1,2 @@\n@@ -0,0 +10,3 @@", {5, 0}},
        {Type::Delete, "diff --git a/x b/x\n-gone", {0, 1}},
        {Type::Add, "@@ -0,0 +1,4294967295 @@\n@@ -0,0 +1,4294967295 @@", {4294967295u, 0}},
    };
    for (const auto& c : cases) {
        ChatFileChange change{"x.txt", ChatFileChangeKind{c.type, std::nullopt}, c.diff, std::nullopt};
        EXPECT_EQ(count_file_change_stats(change), c.expected) << c.diff;
    }
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
