/*
 * Checks how file changes reported by an agent become patches with diffs in git format. The lower
 * tests cover the parts: building whole-file diffs, recognising hunk fragments and finding the
 * first changed line. The later ones feed JSON events, as an array or as an object keyed by path,
 * through the whole conversion. A recurring rule is that one malformed change voids the patch,
 * whereas an unknown status merely leaves the status empty.
 */
#include "agents/codex/rows/patches.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::patches {
namespace {

using chat::contracts::ChatFileChangeKind;
using chat::contracts::ChatPatchStatus;
using nlohmann::json;

TEST(PatchRows, WholeFileDiffsInGitFormat) {
    struct Case {
        bool add;
        std::string content;
        std::string expected;
    };
    // Line counts in the hunk header ignore a final newline: "x\ny\n" is two lines, hence +1,2,
    // and the diff itself ends without a newline. Carriage returns are dropped. Empty content
    // differs by direction: an added file still gets a hunk header with a count of 0, a deleted
    // one gets no hunk at all.
    const Case cases[] = {
        {true, "x\ny\n",
         "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+x\n+y"},
        {true, "", "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,0 @@"},
        {true, "x\r\n\r\ny", "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n"
                             "@@ -0,0 +1,3 @@\n+x\n+\n+y"},
        {false, "", "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null"},
        {false, "x",
         "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-x"},
        // Hunk fragments get git headers; one with its own "---"/"+++" lines keeps them.
        {true, "@@ -0,0 +1 @@\n+x\n",
         "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+x"},
        {false, "\n@@ -1 +0,0 @@\n-x",
         "diff --git a/a.txt b/a.txt\ndeleted file mode 100644\n--- a/a.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x"},
        {true, "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b",
         "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b"},
        // Without a hunk header the "---"/"+++" lines are plain content.
        {true, "--- a/x\n+++ b/x\nplain",
         "diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,3 @@\n"
         "+--- a/x\n++++ b/x\n+plain"},
        // A complete diff is taken as it is, trimmed.
        {false, "  diff --git a/q b/q\nwhatever\n", "diff --git a/q b/q\nwhatever"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.add ? build_add_diff("a.txt", c.content) : build_delete_diff("a.txt", c.content), c.expected)
            << c.content;
    }
}

// A hunk header needs both ranges and the closing "@@". File lines before it must come as a pair,
// and "+++" needs its trailing space even when no name follows. Other lines may stand between them
// and the hunk, and \r\n endings are accepted.
TEST(PatchRows, FragmentRecognition) {
    const std::pair<std::string, bool> cases[] = {
        {"@@ -1 +1 @@", true},
        {"@@ -1 +1 @@\r\n-a", true},
        {"@@ -1 +1", false},
        {"@@ -1 @@", false},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@", true},
        {"--- a/x\r\n+++ b/x\r\nz\r\n@@ -2 +2 @@\r\n", true},
        {"--- a/x\n+++ b/x\nno hunk", false},
        {"--- a/x\n+++ \n@@ -1 +1 @@", true},
        {"--- a/x\n+++\n@@ -1 +1 @@", false},
        {"--- a/x", false},
        {"plain", false},
    };
    for (const auto& [text, fragment] : cases) EXPECT_EQ(is_unified_diff_fragment(text), fragment) << text;
}

// The number is the start of the new-side range, so "+12,6" gives 12. A zero start or a header
// without a "+" range is passed over and the search continues. A start that is not a number, or
// does not fit 32 bits such as 4294967296, ends the search with no result, even if a good header
// follows. An indented "@@" is not a header.
TEST(PatchRows, FirstModifiedLine) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"@@ -10,4 +12,6 @@\n", 12},
        {"@@ -0,0 +0,0 @@\n@@ -1 +7 @@", 7},
        {"@@ -0,0 +0,0 @@\n@@ -1 +5 @@", 5},
        {"@@ -1 +x @@\n@@ -1 +7 @@", std::nullopt},
        {"@@ -1 +4294967295 @@", 4294967295U},
        {"@@ -1 +4294967296 @@\n@@ -1 +3 @@", std::nullopt},
        {"@@ -1,2 @@\n@@ -1 +3 @@", 3},
        {"context\n @@ -1 +9 @@\n@@ -2 +8 @@", 8},
        {"@@ -0,0 +0 @@", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [diff, line] : cases) EXPECT_EQ(first_modified_line_number(diff), line) << diff;
    EXPECT_EQ(leading_ascii_digits("123abc"), "123");
    EXPECT_EQ(leading_ascii_digits("abc"), "");
}

// After a move the change is listed under its new path, while the diff header names both. The line
// number 5 comes from "+5,4".
TEST(PatchRows, UpdateOfAMovedFile) {
    const auto change = build_update_change("a.rs", "@@ -3,2 +5,4 @@\n-a\n+b\n", std::string("b.rs"));
    EXPECT_EQ(change.path, "b.rs");
    // The extra parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(change.kind, (ChatFileChangeKind{ChatFileChangeKind::Type::Update, "b.rs"}));
    EXPECT_EQ(change.initial_modified_line_number, 5U);
    EXPECT_EQ(change.diff, "diff --git a/a.rs b/b.rs\nrename from a.rs\nrename to b.rs\n--- a/a.rs\n+++ b/b.rs\n"
                           "@@ -3,2 +5,4 @@\n-a\n+b");
    EXPECT_EQ(to_json_text(change),
              R"({"path":"b.rs","kind":{"type":"update","movePath":"b.rs"},"diff":"diff --git a/a.rs b/b.rs\n)"
              R"(rename from a.rs\nrename to b.rs\n--- a/a.rs\n+++ b/b.rs\n@@ -3,2 +5,4 @@\n-a\n+b",)"
              R"("initialModifiedLineNumber":5})");

    // Without a move there are no rename lines, and file lines already present are kept, not
    // doubled.
    const auto same = build_update_change("a.rs", "--- a/a.rs\n+++ b/a.rs\n@@ -1 +1 @@", std::nullopt);
    EXPECT_EQ(same.diff, "diff --git a/a.rs b/a.rs\n--- a/a.rs\n+++ b/a.rs\n@@ -1 +1 @@");
    EXPECT_EQ(same.kind.move_path, std::nullopt);
    EXPECT_EQ(build_update_change("a.rs", " diff --git a/a.rs b/a.rs\n@@ -0,0 +0,0 @@", std::nullopt).diff,
              "diff --git a/a.rs b/a.rs\n@@ -0,0 +0,0 @@");
}

TEST(PatchRows, ChangesAsAnArray) {
    const auto patch = build_patch_from_event_changes(json::parse(R"([
        {"path": " new.txt ", "kind": {"type": "add"}, "diff": "hi\n"},
        {"path": "old.txt", "kind": {"type": "delete"}, "diff": ""},
        {"path": "a.rs", "kind": {"type": "update", "move_path": "b.rs"}, "diff": "@@ -1 +2 @@"}
    ])"),
                                                      "call-1", std::string("completed"));
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->call_id, "call-1");
    EXPECT_EQ(patch->status, ChatPatchStatus::Completed);
    // A wrong size must stop the test here, because the checks below index into the vector.
    ASSERT_EQ(patch->changes.size(), 3U);
    EXPECT_EQ(patch->changes[0].path, "new.txt");
    EXPECT_EQ(patch->changes[0].kind.type, ChatFileChangeKind::Type::Add);
    EXPECT_EQ(patch->changes[0].initial_modified_line_number, 1U);
    EXPECT_EQ(patch->changes[0].diff, build_add_diff("new.txt", "hi\n"));
    EXPECT_EQ(patch->changes[1].kind.type, ChatFileChangeKind::Type::Delete);
    EXPECT_EQ(patch->changes[1].initial_modified_line_number, std::nullopt);
    EXPECT_EQ(patch->changes[2].path, "b.rs");
    EXPECT_EQ(patch->changes[2].initial_modified_line_number, 2U);
}

// In the object form the key is the path, and a change comes either nested under its kind, as for
// b.txt, or flat with a type, as for the others. The json type keeps object keys sorted, so b, a,
// c in the text come out as a, b, c; the last is then shown under its move target d.rs.
TEST(PatchRows, ChangesAsAnObjectInAscendingPathOrder) {
    const auto patch = build_patch_from_event_changes(json::parse(R"({
        "b.txt": {"add": {"content": "x"}},
        "a.txt": {"type": "delete", "content": "y"},
        "c.rs": {"type": "update", "unified_diff": "@@ -1 +4 @@", "move_path": "d.rs"}
    })"),
                                                      "p", std::nullopt);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->status, std::nullopt);
    ASSERT_EQ(patch->changes.size(), 3U);
    EXPECT_EQ(patch->changes[0].path, "a.txt");
    EXPECT_EQ(patch->changes[0].kind.type, ChatFileChangeKind::Type::Delete);
    EXPECT_EQ(patch->changes[1].path, "b.txt");
    EXPECT_EQ(patch->changes[1].kind.type, ChatFileChangeKind::Type::Add);
    EXPECT_EQ(patch->changes[2].path, "d.rs");
    EXPECT_EQ(patch->changes[2].kind.move_path, "d.rs");
    EXPECT_EQ(patch->changes[2].initial_modified_line_number, 4U);
}

// The cases with two changes show that a valid first one does not survive a bad second. Kinds are
// case-sensitive, so "Add" fails, and an object holding both add and delete is refused. In the
// object form an update must use unified_diff; the diff key belongs to the array form. Empty
// collections give no patch either.
TEST(PatchRows, AnyMalformedChangeGivesNoPatch) {
    const char* cases[] = {
        R"({"a.txt": {"type": "rename", "content": "x"}})",
        R"({"a.txt": {"add": {"content": "x"}}, "b.txt": {"type": "move"}})",
        R"({"a.txt": {"add": {"content": 1}}})",
        R"({"a.txt": {"add": {}, "delete": {}}})",
        R"({"a.txt": {}})",
        R"({" ": {"add": {"content": "x"}}})",
        R"({"a.txt": {"type": "update", "diff": "@@ -1 +1 @@"}})",
        R"([{"path": " ", "kind": {"type": "add"}, "diff": "x"}])",
        R"([{"path": "a", "kind": {"type": "add"}, "diff": "x"}, {"path": "b", "kind": {"type": "Add"}, "diff": "x"}])",
        R"([{"path": "a", "kind": {"type": "add"}}])",
        R"([{"path": "a", "diff": "x"}])",
        R"([{"path": "a", "kind": "add", "diff": "x"}])",
        R"([])",
        R"({})",
        R"("a.txt")",
        R"(null)",
    };
    for (const char* changes : cases) {
        EXPECT_EQ(build_patch_from_event_changes(json::parse(changes), "p", std::string("completed")), std::nullopt)
            << changes;
    }
}

// Status text is trimmed and compared without regard to case, and several words share one status:
// applied, done and complete all mean Completed.
TEST(PatchRows, StatusTexts) {
    const std::pair<std::string, std::optional<ChatPatchStatus>> cases[] = {
        {"In_Progress", ChatPatchStatus::InProgress},
        {" inprogress ", ChatPatchStatus::InProgress},
        {"APPLIED", ChatPatchStatus::Completed},
        {"done", ChatPatchStatus::Completed},
        {"complete", ChatPatchStatus::Completed},
        {"requested", ChatPatchStatus::Requested},
        {"Error", ChatPatchStatus::Failed},
        {"failed", ChatPatchStatus::Failed},
        {"Rejected", ChatPatchStatus::Declined},
        {"declined", ChatPatchStatus::Declined},
        {"pending", std::nullopt},
        {"", std::nullopt},
    };
    const json changes = json::parse(R"([{"path": "a", "kind": {"type": "add"}, "diff": "x"}])");
    for (const auto& [text, status] : cases) {
        const auto patch = build_patch_from_event_changes(changes, "p", text);
        // The patch must exist for "pending" and "" too: an unrecognised status costs the status,
        // not the changes.
        ASSERT_TRUE(patch) << text;
        EXPECT_EQ(patch->status, status) << text;
    }
}

} // namespace
} // namespace tovalo::agents::codex::rows::patches
