/*
 * Checks that deletions which arrive without their removed lines get them from the repository's
 * HEAD commit. The fixture commits files with the real git program and removes them from the work
 * tree, then filled() wraps changes in patch rows and runs fill_deleted_texts over them on the
 * global runtime. Rows that cannot be filled, or whose text would pass a size bound, must come
 * back exactly as they went in. The last test calls build_delete_diff directly, without a
 * repository.
 */
#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"

#include "platform/async/runtime.hpp"

#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {
namespace {

using contracts::ChatFileChange;
using contracts::ChatFileChangeKind;
using Type = ChatFileChangeKind::Type;
using models::timeline_blocks::ChatTimelineBlock;

// Identity and signing are set for each command, so a commit does not depend on the user's git
// configuration. An ASSERT leaves only this helper: the test is marked as failed, but the caller
// goes on with its next step.
void git(const std::filesystem::path& repo, std::vector<std::string> args) {
    platform::process::Command command("git");
    command.args({"-C", repo.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                  "commit.gpgsign=false"});
    command.args(std::move(args));
    const auto output = platform::process::run(command, std::chrono::seconds(30));
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(output->status.success()) << output->stderr_bytes;
}

void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps line breaks and odd bytes as given on each platform. The temporary stream
    // closes at the end of the statement, so the content is on disk before git add reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// A repository whose HEAD holds the given files, all deleted from the work tree since.
class CommittedWorkspace : public ::testing::Test {
protected:
    // The files must be removed after the commit, so that HEAD still holds the content while the
    // work tree does not. The removal is neither staged nor committed.
    void commit(const std::vector<std::pair<std::string, std::string>>& files) {
        git(dir_.path(), {"init", "-q"});
        for (const auto& [path, content] : files) write(dir_.path() / path, content);
        git(dir_.path(), {"add", "-A"});
        git(dir_.path(), {"commit", "-q", "-m", "files"});
        for (const auto& [path, content] : files) std::filesystem::remove(dir_.path() / path);
    }
    std::optional<std::string> workspace() const { return dir_.path().string(); }
    // gtest creates a new fixture object for each test, so each test starts with a directory and
    // repository of its own.
    testing::TempDir dir_;
};

// The line number 9 is a marker: filling the diff must leave it alone, which the first test
// checks.
ChatFileChange deletion(std::string path, std::string diff = {}) {
    return ChatFileChange{std::move(path), ChatFileChangeKind{Type::Delete, std::nullopt}, std::move(diff), 9};
}

// One patch row per change, as the builders make them.
ChatTimelineBlock row_of(ChatFileChange change) {
    models::timeline_blocks::ChatTimelineActivityBlock row;
    row.id = "row-" + change.path;
    actions::ChatPresentationPatchAction patch;
    patch.file_change = std::move(change);
    row.activity.action = actions::ChatPresentationAction{std::move(patch)};
    return ChatTimelineBlock{std::move(row)};
}

// Returns a reference into the row, so the row must outlive it. The row must be an activity with a
// patch action: std::get throws on another alternative, and an empty action must not be
// dereferenced.
const actions::ChatPresentationPatchAction& patch_of(const ChatTimelineBlock& row) {
    return std::get<actions::ChatPresentationPatchAction>(
        std::get<models::timeline_blocks::ChatTimelineActivityBlock>(row.value).activity.action->value);
}

// The rows after a desktop load's pass in `workspace`.
std::vector<ChatTimelineBlock> filled(std::vector<ChatFileChange> changes, std::optional<std::string> workspace) {
    std::vector<ChatTimelineBlock> rows;
    for (auto& change : changes) rows.push_back(row_of(std::move(change)));
    auto& runtime = platform::async::Runtime::global();
    // The pass changes the rows in place, so block_on has to finish before they are returned. The
    // hang guard is handed over as the limit for that wait.
    auto done = platform::async::block_on(
        runtime, fill_deleted_texts(rows, std::move(workspace), desktop_deleted_text_admission()), tovalo::testing::kHangGuard);
    EXPECT_TRUE(done.has_value());
    return rows;
}

ChatFileChange filled_one(ChatFileChange change, std::optional<std::string> workspace) {
    // The rows are a temporary, but returning by value copies the change before the vector is
    // destroyed at the end of the statement.
    return patch_of(filled({std::move(change)}, std::move(workspace)).at(0)).file_change;
}

TEST_F(CommittedWorkspace, EmptyDeletionsGetTheCommittedContent) {
    // The first file mixes a CRLF break, an LF break and a byte that is not valid UTF-8. The
    // expected diff has no carriage return and shows the byte as U+FFFD, written below as EF BF
    // BD. The final break adds no line, so the count is 3.
    commit({{"docs/old.md", "# Old\r\nsecond\n\xff bad byte\n"}, {"empty.txt", ""}});
    const auto rows = filled({deletion("docs/old.md"), deletion("empty.txt"), deletion("docs/old.md")}, workspace());
    const auto& docs = patch_of(rows.at(0));
    EXPECT_EQ(docs.file_change.diff,
              "diff --git a/docs/old.md b/docs/old.md\ndeleted file mode 100644\n--- a/docs/old.md\n+++ /dev/null\n"
              "@@ -1,3 +0,0 @@\n-# Old\n-second\n-\xEF\xBF\xBD bad byte");
    EXPECT_EQ(docs.file_change.path, "docs/old.md");
    EXPECT_EQ(docs.file_change.initial_modified_line_number, 9u);
    EXPECT_EQ(docs.additions, 0u);
    EXPECT_EQ(docs.deletions, 3u);
    // The same path twice in one load: both rows, from one read.
    EXPECT_EQ(patch_of(rows.at(2)), docs);

    // A file without content has no lines to remove, so its diff ends after the "+++" line, with
    // neither a hunk nor a final break.
    EXPECT_EQ(patch_of(rows.at(1)).file_change.diff,
              "diff --git a/empty.txt b/empty.txt\ndeleted file mode 100644\n--- a/empty.txt\n+++ /dev/null");
}

TEST_F(CommittedWorkspace, AWorkspaceBelowTheRepositoryTopReadsItsOwnPaths) {
    // Both levels hold a file of the same name, so looking the name up from the top of the
    // repository would give "outer" and fail the check.
    commit({{"sub/kept.txt", "inner\n"}, {"kept.txt", "outer\n"}});
    const auto inner = filled_one(deletion("kept.txt"), (dir_.path() / "sub").string());
    EXPECT_TRUE(inner.diff.ends_with("\n-inner")) << inner.diff;
}

TEST_F(CommittedWorkspace, OtherChangesAndFailuresStayAsTheyCame) {
    commit({{"kept.txt", "a\n"}, {"folder/inside.txt", "b\n"}});
    // The path with a line break names two files that both exist in HEAD, so a lookup that split
    // it at the break would find content and fail here.
    const std::vector<std::pair<ChatFileChange, std::optional<std::string>>> cases{
        {deletion("kept.txt", "-a"), workspace()},                    // the diff already has lines
        {deletion("../kept.txt"), workspace()},                       // outside the workspace
        {deletion(dir_.path().string() + "/kept.txt"), workspace()},  // absolute
        {deletion("missing.txt"), workspace()},                       // not in HEAD
        {deletion("folder"), workspace()},                            // a tree, no blob
        {deletion("kept.txt\nfolder/inside.txt"), workspace()},       // one name only per line
        {deletion("kept.txt"), std::nullopt},                         // no workspace
        {deletion("kept.txt"), std::string("  ")},                    // blank workspace
        {ChatFileChange{"kept.txt", ChatFileChangeKind{Type::Update, std::nullopt}, "", std::nullopt}, workspace()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Comparing the whole change shows that path, kind, diff and line number are all
        // untouched.
        EXPECT_EQ(filled_one(cases[i].first, cases[i].second), cases[i].first) << i;
    }
    // Hunk headers without line bodies count as empty too.
    EXPECT_EQ(filled_one(deletion("kept.txt", "@@ -1 +0,0 @@"), workspace()).diff,
              "diff --git a/kept.txt b/kept.txt\ndeleted file mode 100644\n--- a/kept.txt\n+++ /dev/null\n"
              "@@ -1,1 +0,0 @@\n-a");

    testing::TempDir not_a_repository;
    EXPECT_EQ(filled_one(deletion("kept.txt"), not_a_repository.path().string()), deletion("kept.txt"));
}

TEST_F(CommittedWorkspace, ContentPastTheSizeBoundsIsNotRead) {
    // The two sizes lie one byte above and one byte below the bound for a single file.
    commit({{"huge.txt", std::string(kCommittedContentMaxBytes + 1, 'x')},
            {"fits.txt", std::string(kCommittedContentMaxBytes - 1, 'y')}});
    const auto rows = filled({deletion("huge.txt"), deletion("fits.txt")}, workspace());
    EXPECT_EQ(patch_of(rows.at(0)).file_change, deletion("huge.txt"));
    const auto fits = patch_of(rows.at(1)).file_change.diff;
    EXPECT_TRUE(fits.starts_with("diff --git a/fits.txt b/fits.txt\n")) << fits.substr(0, 80);
    EXPECT_NE(fits.find("@@ -1,1 +0,0 @@\n-yyyy"), std::string::npos);
    // The position of "\n-yyyy" plus 2 is the first y, and the bound less 1 is the number of them.
    // The sum equals the size only if the diff ends with the last y, so nothing was cut off or
    // added.
    EXPECT_EQ(fits.size(), fits.find("\n-yyyy") + 2 + kCommittedContentMaxBytes - 1);
}

TEST_F(CommittedWorkspace, TheLoadsTextsTogetherStayWithinTheirBound) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<ChatFileChange> changes;
    // Each fits; nine of them pass the load's bound, so the ninth is left out.
    const std::size_t each = kDeletedTextsMaxBytes / 8;
    for (int i = 0; i < 9; ++i) {
        // Each file gets its own letter, so the contents differ and git stores nine separate
        // blobs.
        files.emplace_back("f" + std::to_string(i) + ".txt", std::string(each, static_cast<char>('a' + i)));
        changes.push_back(deletion("f" + std::to_string(i) + ".txt"));
    }
    commit(files);
    // The list is copied into the call, because the ninth change is needed again for the
    // comparison below.
    const auto rows = filled(changes, workspace());
    // A file without a line break is still one line, hence one deletion however long it is.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(patch_of(rows.at(i)).deletions, 1u) << i;
    EXPECT_EQ(patch_of(rows.at(8)).file_change, changes.at(8));
}

TEST(DeleteDiff, CountsLinesWithoutTheFinalBreak) {
    EXPECT_EQ(build_delete_diff("a", "x\ny\n"), "diff --git a/a b/a\ndeleted file mode 100644\n--- a/a\n+++ /dev/null\n"
                                                "@@ -1,2 +0,0 @@\n-x\n-y");
    // A lone break is one empty line, not zero lines, so the hunk counts 1 and holds a bare "-".
    EXPECT_EQ(build_delete_diff("a", "\n"), "diff --git a/a b/a\ndeleted file mode 100644\n--- a/a\n+++ /dev/null\n"
                                            "@@ -1,1 +0,0 @@\n-");
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
