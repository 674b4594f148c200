/*
 * Follows a received file change through the steps that make it fit for display:
 * canonicalize_file_change gives it a workspace path and rewrites its diff headers,
 * file_change_text derives title, name and folder, and the identity functions build stable ids.
 * The text step needs both the received and the canonical change, since after a move only the
 * received one still has the old path. The tests use plain values and touch neither disk nor git.
 */
#include "chat/presentation/timeline/patches/patch_blocks/file_change.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {
namespace {

using contracts::ChatFileChange;
using contracts::ChatFileChangeKind;
using models::blocks::ChatPresentationTextStyle;
using Type = ChatFileChangeKind::Type;

const std::optional<std::string> kWorkspace = "/work/project";

// The line number 3 is a marker that must survive the canonical form.
ChatFileChange change(std::string path, Type type, std::string diff = {},
                      std::optional<std::string> move_path = std::nullopt) {
    return ChatFileChange{std::move(path), ChatFileChangeKind{type, std::move(move_path)}, std::move(diff), 3};
}

TEST(FileChangeCanonicalForm, HeaderLinesBeforeTheFirstHunkGetTheWorkspacePath) {
    struct Case {
        const char* received;
        const char* diff;
        const char* expected;
    };
    // Absolute paths put after "a/" or "b/" give the double slash seen here, and it must vanish
    // with the workspace prefix. In the first case the last line starts with "+++" too, but it
    // comes after the hunk header, so it is added text and keeps its absolute path.
    const Case cases[] = {
        {"/work/project/src/a.rs",
         "diff --git a//work/project/src/a.rs b//work/project/src/a.rs\n--- a//work/project/src/a.rs\n"
         "+++ b//work/project/src/a.rs\n@@ -1 +1 @@\n-/work/project/src/a.rs\n+++ /work/project/src/a.rs\n",
         "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n"
         "-/work/project/src/a.rs\n+++ /work/project/src/a.rs\n"},
        {"src\\a.rs", "--- src\\a.rs\n+++ src\\a.rs\n@@ -1 +1 @@\n-src\\a.rs\n+x",
         "--- src/a.rs\n+++ src/a.rs\n@@ -1 +1 @@\n-src\\a.rs\n+x"},
        // A line that merely mentions the path is no header line.
        {"/work/project/a.rs", "index 1..2 /work/project/a.rs\n-x", "index 1..2 /work/project/a.rs\n-x"},
        // "@" alone does not end the header; "@@" does.
        {"src\\a.rs", "@\n--- src\\a.rs", "@\n--- src/a.rs"},
        {"src\\a.rs", "@@\n--- src\\a.rs", "@@\n--- src\\a.rs"},
    };
    for (const auto& c : cases) {
        // The caller supplies the canonical path. It becomes the result's path as it stands,
        // whatever form the received path had.
        const auto canonical = canonicalize_file_change(change(c.received, Type::Update, c.diff), "src/a.rs",
                                                        kWorkspace);
        EXPECT_EQ(canonical.diff, c.expected) << c.received;
        EXPECT_EQ(canonical.path, "src/a.rs");
        EXPECT_EQ(canonical.initial_modified_line_number, 3u);
    }
    // Already canonical: the diff is copied as it is.
    const std::string plain = "-a\n+b";
    EXPECT_EQ(canonicalize_file_change(change("src/a.rs", Type::Update, plain), "src/a.rs", kWorkspace).diff, plain);
}

TEST(FileChangeCanonicalForm, MovesKeepOnlyANormalisedMovePath) {
    const auto moved = canonicalize_file_change(
        change("/work/project/src/a.rs", Type::Update, "--- a//work/project/src/a.rs\n+++ b//work/project/src/b.rs",
               "/work/project/src/b.rs"),
        "src/b.rs", kWorkspace);
    // After a move, both the path and the move path name the target; the old name is left only in
    // the diff's "---" line.
    EXPECT_EQ(moved.kind, (ChatFileChangeKind{Type::Update, "src/b.rs"}));
    EXPECT_EQ(moved.path, "src/b.rs");
    EXPECT_EQ(moved.diff, "--- a/src/a.rs\n+++ b/src/b.rs");

    const auto unmoved =
        canonicalize_file_change(change("src/a.rs", Type::Update, "", "https://example.com/a"), "src/a.rs", kWorkspace);
    // A web address is no workspace path, so the move path is dropped and the change counts as a
    // plain edit, in its title as well as in its id.
    EXPECT_EQ(unmoved.kind, (ChatFileChangeKind{Type::Update, std::nullopt}));
    EXPECT_EQ(file_change_text(change("src/a.rs", Type::Update), unmoved, kWorkspace).title, "Edited a.rs");
    EXPECT_EQ(stable_file_change_target(unmoved), "update-src%2Fa.rs");
}

TEST(FileChangeText, TitlesAndFolders) {
    struct Case {
        ChatFileChange received;
        ChatFileChange canonical;
        FileChangeText expected;
    };
    // A file at the top level has no folder and uses plain text style. A rename within one folder
    // shows the two names, "a.rs → b.rs"; one between folders shows the folders instead, with "./"
    // for the workspace root. The absolute /work/project/a.rs is made relative first, so its
    // folder is "./" too.
    const Case cases[] = {
        {change("src/x.rs", Type::Add), change("src/x.rs", Type::Add),
         {"Created x.rs", "x.rs", "src/", ChatPresentationTextStyle::Path}},
        {change("x.rs", Type::Delete), change("x.rs", Type::Delete),
         {"Deleted x.rs", "x.rs", std::nullopt, ChatPresentationTextStyle::Plaintext}},
        {change("/work/project/lib/y.rs", Type::Update), change("lib/y.rs", Type::Update),
         {"Edited y.rs", "y.rs", "lib/", ChatPresentationTextStyle::Path}},
        {change("src/a.rs", Type::Update, "", "src/b.rs"), change("src/b.rs", Type::Update, "", "src/b.rs"),
         {"Renamed b.rs", "b.rs", "a.rs → b.rs", ChatPresentationTextStyle::Plaintext}},
        {change("/work/project/a.rs", Type::Update, "", "src/b.rs"), change("src/b.rs", Type::Update, "", "src/b.rs"),
         {"Renamed b.rs", "b.rs", "./ → src/", ChatPresentationTextStyle::Path}},
        {change("src/a.rs", Type::Update, "", "b.rs"), change("b.rs", Type::Update, "", "b.rs"),
         {"Renamed b.rs", "b.rs", "src/ → ./", ChatPresentationTextStyle::Path}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_change_text(c.received, c.canonical, kWorkspace), c.expected) << c.received.path;
    }
}

TEST(FileChangeIdentity, SegmentsTargetsAndIds) {
    // "-" and ":" separate the parts of an id, so inside a part they are escaped. "%" is escaped
    // as well, so that a literal "%2F" in a name cannot be mixed up with an escaped slash. Dots
    // and non-ASCII letters stay.
    EXPECT_EQ(stable_id_segment("src/a-b.rs"), "src%2Fa%2Db.rs");
    EXPECT_EQ(stable_id_segment("100%:C:\\é"), "100%25%3AC%3A%5Cé");

    contracts::ChatTimelineEntry entry;
    entry.id = "e1";
    const auto added = change("x.txt", Type::Add);
    // Without a call id, the entry id and the position in the patch make the id unique. With one,
    // both are left out, so the same call reported through another entry gives the same row id.
    EXPECT_EQ(patch_block_id(entry, std::nullopt, 0, added), "e1::file-change::0-add-x.txt");
    EXPECT_EQ(patch_block_id(entry, "c7", 0, added), "patch-call::c7::file-change::add-x.txt");
    EXPECT_EQ(patch_block_id(entry, std::nullopt, 4, change("a/b.rs", Type::Delete)),
              "e1::file-change::4-delete-a%2Fb.rs");
    // A move has its own form, "update-to-" with the move path and then the path, which keeps it
    // apart from an edit of the same file.
    EXPECT_EQ(stable_file_change_target(change("src/b.rs", Type::Update, "", "src/b.rs")),
              "update-to-src%2Fb.rs-src%2Fb.rs");
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
