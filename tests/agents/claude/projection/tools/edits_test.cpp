/*
 * Turns file-changing tool calls into diffs in two stages and checks each stage with a table of
 * cases. file_patch builds a provisional, in-progress patch from the tool input alone, or gives
 * nothing when that input shows no change. complete_patch then alters such a patch in place once
 * the tool result is known, marking it completed and taking over the hunks the result reports. The
 * second test starts from patches made by file_patch, so a change to the provisional format
 * reaches both tests.
 */
#include "agents/claude/projection/tools/edits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection::tools::edits {
namespace {

using chat::contracts::ChatActivityPatch;
using chat::contracts::ChatFileChangeKind;
using chat::contracts::ChatPatchStatus;
using nlohmann::json;

// Serves the Update rows only. An added file has /dev/null as its old side and a mode line, so
// those rows spell out their header. There is no newline at the end, which is why each expected
// hunk text begins with one.
constexpr std::string_view kEditsHeader = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt";

TEST(ClaudeFileEdits, ProvisionalPatchesFromTheInput) {
    using Type = ChatFileChangeKind::Type;
    struct Case {
        const char* what;
        const char* name;
        json input;
        std::optional<std::string> diff;  // none: no patch
        // Update is the default so that only the Write rows have to name a type.
        Type type = Type::Update;
    };
    const std::string header(kEditsHeader);
    // Line splitting decides most of these diffs. A CRLF is one line break and a final newline
    // adds no further line, so "a\r\nb\n" gives just -a and -b. Content of "\n" is still one empty
    // line, shown as a bare + under +1,1, while empty content gives +1,0 and yet a patch, since
    // the file is created all the same. Edit hunks have a bare @@ because the input holds no line
    // numbers.
    const std::vector<Case> cases{
        {"edit", "Edit", {{"file_path", " f.txt "}, {"old_string", "a\r\nb\n"}, {"new_string", "c"}},
         header + "\n@@\n-a\n-b\n+c"},
        {"edit with equal strings", "Edit", {{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "a"}}, {}},
        {"edit of a blank path", "Edit", {{"file_path", " "}, {"old_string", "a"}, {"new_string", "b"}}, {}},
        {"edit adding to nothing", "Edit", {{"file_path", "f.txt"}, {"new_string", "x\ny"}}, header + "\n@@\n+x\n+y"},
        {"edit where neither is a text", "Edit", {{"file_path", "f.txt"}, {"old_string", 1}, {"new_string", 2}}, {}},
        {"multi edit", "MultiEdit",
         {{"file_path", "f.txt"},
          {"edits", {{{"old_string", "a"}, {"new_string", "a"}}, {{"old_string", "b"}, {"new_string", "c"}}}}},
         header + "\n@@\n-b\n+c"},
        {"multi edit changing nothing", "MultiEdit",
         {{"file_path", "f.txt"}, {"edits", {{{"old_string", "a"}, {"new_string", "a"}}}}}, {}},
        {"multi edit without edits", "MultiEdit", {{"file_path", "f.txt"}, {"edits", "x"}}, {}},
        {"write of nothing", "Write", {{"file_path", "f.txt"}, {"content", ""}},
         "diff --git a/f.txt b/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,0 @@", Type::Add},
        {"write of two lines", "Write", {{"file_path", "f.txt"}, {"content", "one\r\ntwo\n"}},
         "diff --git a/f.txt b/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+one\n+two",
         Type::Add},
        {"write of an empty line", "Write", {{"file_path", "f.txt"}, {"content", "\n"}},
         "diff --git a/f.txt b/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,1 @@\n+", Type::Add},
        {"write without content", "Write", {{"file_path", "f.txt"}}, {}},
        {"notebook delete", "NotebookEdit", {{"notebook_path", "f.txt"}, {"edit_mode", "delete"}, {"new_source", "x"}},
         {}},
        {"notebook insert", "NotebookEdit", {{"notebook_path", "f.txt"}, {"edit_mode", "insert"}, {"new_source", "x"}},
         header + "\n@@\n+x"},
        {"notebook without source", "NotebookEdit", {{"notebook_path", "f.txt"}}, {}},
        {"another tool", "Read", {{"file_path", "f.txt"}}, {}},
    };
    for (const auto& c : cases) {
        const auto patch = file_patch(c.name, "t1", c.input);
        // Stops the test on a mismatch, so that past the next line both the patch and c.diff can
        // be dereferenced.
        ASSERT_EQ(patch.has_value(), c.diff.has_value()) << c.what;
        if (!patch) continue;
        EXPECT_EQ(patch->call_id, "t1") << c.what;
        EXPECT_EQ(patch->status, ChatPatchStatus::InProgress) << c.what;
        ASSERT_EQ(patch->changes.size(), 1U) << c.what;
        const auto& change = patch->changes[0];
        EXPECT_EQ(change.path, "f.txt") << c.what;
        EXPECT_EQ(change.diff, *c.diff) << c.what;
        EXPECT_EQ(change.kind.type, c.type) << c.what;
        EXPECT_FALSE(change.kind.move_path) << c.what;
        EXPECT_EQ(change.initial_modified_line_number,
                  c.type == Type::Add ? std::optional<std::uint32_t>(1) : std::nullopt)
            << c.what;
    }
}

// Takes json instead of integers and strings so that a row can pass a negative count, a start of
// 4294967295 or a line that is not a text.
json edits_hunk(json old_start, json old_lines, json new_start, json new_lines, json lines) {
    return json{{"oldStart", old_start}, {"oldLines", old_lines}, {"newStart", new_start},
                {"newLines", new_lines}, {"lines", lines}};
}

TEST(ClaudeFileEdits, CompletionAppliesTheStructuredPatch) {
    using Type = ChatFileChangeKind::Type;
    const std::string header(kEditsHeader);
    // Dereferenced without a check: the two strings must differ, or file_patch returns nothing.
    const auto edit = *file_patch("Edit", "t1", {{"file_path", "f.txt"}, {"old_string", "a"}, {"new_string", "b"}});
    const auto write = *file_patch("Write", "t1", {{"file_path", "f.txt"}, {"content", "x\ny\n"}});
    struct Case {
        const char* what;
        ChatActivityPatch patch;
        json result;
        std::string diff;
        Type type;
        std::optional<std::uint32_t> first_line;
    };
    const std::vector<Case> cases{
        {"context then a removal", edit,
         {{"structuredPatch", {edits_hunk(9, 3, 10, 2, {" c1", " c2", "-a", "", "+b"})}}},
         header + "\n@@ -9,3 +10,2 @@\n c1\n c2\n-a\n\n+b", Type::Update, 12},
        {"a later hunk gives the number", edit,
         {{"structuredPatch",
           {edits_hunk(1, 1, 1, 1, {" same", 5}), edits_hunk(20, 1, 4294967295ULL, 1, {"", "+x"}),
            edits_hunk(30, 1, 31, 1, {"-y"})}}},
         header + "\n@@ -1,1 +1,1 @@\n same\n@@ -20,1 +4294967295,1 @@\n\n+x\n@@ -30,1 +31,1 @@\n-y", Type::Update, 31},
        {"a hunk with negative old lines keeps the provisional diff", edit,
         {{"structuredPatch", {edits_hunk(1, -1, 1, 1, {"-a"})}}}, edit.changes[0].diff, Type::Update, std::nullopt},
        {"a hunk without lines keeps it too", edit, {{"structuredPatch", {{{"oldStart", 1}}}}}, edit.changes[0].diff,
         Type::Update, std::nullopt},
        {"an empty structured patch", edit, {{"structuredPatch", json::array()}}, edit.changes[0].diff, Type::Update,
         std::nullopt},
        {"a write over an existing file", write, {{"type", "update"}, {"structuredPatch", {{{"oldLines", -1}}}}},
         header + "\n@@\n+x\n+y", Type::Update, std::nullopt},
        {"a write of a new file", write, {{"type", "create"}}, write.changes[0].diff, Type::Add, 1},
        {"a write with the applied hunks", write,
         {{"type", "update"}, {"structuredPatch", {edits_hunk(1, 1, 1, 2, {"-o", "+x", "+y"})}}},
         header + "\n@@ -1,1 +1,2 @@\n-o\n+x\n+y", Type::Update, 1},
    };
    // Copied by value because complete_patch changes the patch and the table is const.
    for (auto c : cases) {
        complete_patch(c.patch, c.result);
        // Holds for the rows with unusable hunks as well: completion does not depend on getting a
        // better diff.
        EXPECT_EQ(c.patch.status, ChatPatchStatus::Completed) << c.what;
        const auto& change = c.patch.changes[0];
        EXPECT_EQ(change.diff, c.diff) << c.what;
        EXPECT_EQ(change.kind.type, c.type) << c.what;
        EXPECT_EQ(change.initial_modified_line_number, c.first_line) << c.what;
    }
}

} // namespace
} // namespace tovalo::agents::claude::projection::tools::edits
