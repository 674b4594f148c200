// The parsers and pure helpers of the Git views, on output written by hand.
#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "commands/filesystem/git/git_ops/summary.hpp"
#include "commands/filesystem/git/git_types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {
namespace {

using namespace std::string_literals;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GitStatusParsing, CountsColumnsAsBytesAndKeepsEveryNonEmptyLine) {
    struct Case {
        std::string label;
        std::string output;
        std::vector<std::string> lines;
        std::uint64_t staged, unstaged, untracked;
    };
    const std::vector<Case> cases = {
        {"four kinds", "M  a\n M b\nMM c\n?? d\n", {"M  a", " M b", "MM c", "?? d"}, 2, 2, 1},
        {"crlf like lf", "M  a\r\n M b\r\nMM c\r\n?? d", {"M  a", " M b", "MM c", "?? d"}, 2, 2, 1},
        {"one byte and blanks kept, not counted", "X\n\n   \n", {"X", "   "}, 0, 0, 0},
        {"a non-ASCII first byte counts as staged", "\xc3\xa9 x\n", {"\xc3\xa9 x"}, 1, 1, 0},
        {"empty", "", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = status::parse_status_snapshot_lines(c.output);
        EXPECT_EQ(parsed.lines, c.lines);
        EXPECT_EQ(parsed.staged_count, c.staged);
        EXPECT_EQ(parsed.unstaged_count, c.unstaged);
        EXPECT_EQ(parsed.untracked_count, c.untracked);
    }
    EXPECT_EQ(status::status_lines_from_stdout("X\n\n   \n M b\r\n"), (std::vector<std::string>{"X", " M b"}));
}

TEST(GitStatusParsing, NumstatTotals) {
    struct Case {
        std::string label;
        std::string output;
        std::uint64_t added, deleted;
    };
    const std::string huge = std::to_string(kMax);
    const std::vector<Case> cases = {
        {"binary and unreadable fields", "3\t1\ta.txt\n-\t-\tb.bin\n+2\tx\tc.txt\n", 5, 1},
        {"crlf", "3\t1\ta\r\n+2\tx\tc\r\n", 5, 1},
        {"sums saturate", huge + "\t" + huge + "\ta\n5\t5\tb\n", kMax, kMax},
        {"overflowing field adds nothing", "18446744073709551616\t2\ta\n", 0, 2},
        {"no tab: all added field", "7\n", 7, 0},
        {"blank lines skipped", "\n  \n1\t1\ta\n", 1, 1},
        {"one dash is binary", "4\t-\ta\n", 0, 0},
        {"double plus is no number", "++4\t1\ta\n", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(status::parse_numstat_totals(c.output), std::make_pair(c.added, c.deleted));
    }
}

TEST(GitStatusParsing, LineLimit) {
    EXPECT_EQ(status::snapshot_line_limit(std::nullopt), 120u);
    EXPECT_EQ(status::snapshot_line_limit(1000), 400u);
    EXPECT_EQ(status::snapshot_line_limit(0), 0u);
    EXPECT_EQ(status::snapshot_line_limit(7), 7u);
}

TEST(GitSummary, NumstatRenameForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/{a => b}/f.rs", "src/b/f.rs"},
        {"{old => new}.txt", "new.txt"},
        {"a/{ => sub}/f", "a/sub/f"},
        {"old.txt => new.txt", "new.txt"},
        {"x/{a => b}/y/{c => d}", "x/b/y/d"},
        {"{unclosed => x", "x"},
        {"plain/path.txt", "plain/path.txt"},
    };
    for (const auto& [field, expected] : cases) EXPECT_EQ(summary::numstat_new_path(field), expected) << field;
}

TEST(GitSummary, StatusLinesAndNumstatFoldIntoOneRecordPerPath) {
    summary::DiffFileMap files;
    for (const char* line : {"R  old.txt -> new.txt", "MM both.txt", "?? new file.txt", "A  added.txt",
                             " D gone.txt", "M  later.txt", "ab", "?? "})
        summary::apply_status_line(line, files);
    // A later line refines "modified" but no other status.
    summary::apply_status_line("AM later.txt", files);
    summary::apply_status_line("DM added.txt", files);
    summary::apply_numstat_lines("2\t1\t{old.txt => new.txt}\n3\t0\tboth.txt\n-\t-\tpic.png\n", files);
    summary::apply_numstat_lines("1\t4\tboth.txt\n\nno-tabs\n1\t1\t\n", files);

    ASSERT_EQ(files.size(), 7u);
    const auto& renamed = files.at("new.txt");
    EXPECT_EQ(renamed.status, "renamed");
    EXPECT_EQ(renamed.old_path, "old.txt");
    EXPECT_TRUE(renamed.staged);
    EXPECT_FALSE(renamed.unstaged);
    EXPECT_EQ(renamed.additions, 2u);
    EXPECT_EQ(renamed.deletions, 1u);

    const auto& both = files.at("both.txt");
    EXPECT_TRUE(both.staged && both.unstaged);
    EXPECT_EQ(both.additions, 4u);
    EXPECT_EQ(both.deletions, 4u);

    const auto& untracked = files.at("new file.txt");
    EXPECT_EQ(untracked.status, "untracked");
    EXPECT_TRUE(untracked.untracked && untracked.unstaged && !untracked.staged);

    EXPECT_EQ(files.at("later.txt").status, "added");
    EXPECT_EQ(files.at("added.txt").status, "added");
    EXPECT_EQ(files.at("gone.txt").status, "deleted");
    EXPECT_TRUE(files.at("pic.png").binary);
    EXPECT_EQ(files.at("pic.png").status, "modified");
}

TEST(GitSummary, OrderIsStagedThenUnstagedThenPathBytes) {
    summary::DiffFileMap files;
    for (const char* line : {"?? a", " M B", "M  z", "?? ab", "MM c", " M a/b"}) summary::apply_status_line(line, files);
    std::vector<std::string> order;
    for (const auto& file : detail::diff_summary_responses(files)) order.push_back(file.path);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "z", "B", "a", "a/b", "ab"}));
    // An accumulator no status line named reads as modified.
    summary::DiffFileAccumulator bare;
    bare.path = "p";
    EXPECT_EQ(detail::diff_summary_response(bare).status, "modified");
}

TEST(GitRunSupport, OutcomeBecomesStdoutOrOneText) {
    platform::process::Output ok;
    ok.status.code = 0;
    ok.stdout_bytes = "bad \xff byte";
    EXPECT_EQ(extract_stdout(ok, "git x"), "bad \xef\xbf\xbd byte");

    platform::process::Output failed;
    failed.status.code = 128;
    failed.stderr_bytes = "fatal: nope\n";
    EXPECT_EQ(extract_stdout(failed, "git diff --numstat").error(),
              "git diff --numstat failed (exit status: 128): fatal: nope\n");

    EXPECT_EQ(extract_stdout(std::unexpected(AppError::io_error("Permission denied")), "git x").error(),
              "git x failed: Permission denied");
}

TEST(GitPatch, ByteLimit) {
    EXPECT_EQ(patch::patch_byte_limit(std::nullopt), 450'000u);
    EXPECT_EQ(patch::patch_byte_limit(0), 20'000u);
    EXPECT_EQ(patch::patch_byte_limit(100), 20'000u);
    EXPECT_EQ(patch::patch_byte_limit(30'000), 30'000u);
    EXPECT_EQ(patch::patch_byte_limit(5'000'000), 2'000'000u);
}

TEST(GitPatch, CutKeepsWholeCharactersAndAddsTheMarker) {
    ASSERT_EQ(patch::kTruncationMarker.size(), 87u);
    const std::string fits(20, 'a');
    EXPECT_EQ(patch::truncate_patch(fits, 20), std::make_pair(fits, false));
    EXPECT_EQ(patch::truncate_patch(fits + "b", 20), std::make_pair(fits + std::string(patch::kTruncationMarker), true));
    // A three-byte character starting one byte before the limit is kept whole.
    const std::string euro = "\xe2\x82\xac";
    const std::string text = std::string(19, 'a') + euro + "tail";
    EXPECT_EQ(patch::truncate_patch(text, 20).first, std::string(19, 'a') + euro + std::string(patch::kTruncationMarker));
    // One starting at the limit is left out.
    EXPECT_EQ(patch::truncate_patch(std::string(20, 'a') + euro, 20).first,
              std::string(20, 'a') + std::string(patch::kTruncationMarker));
}

TEST(GitPatch, PathValidation) {
    const std::vector<std::pair<std::string, GitResult<std::string>>> cases = {
        {"", std::unexpected("Path cannot be empty"s)},
        {"  \t ", std::unexpected("Path cannot be empty"s)},
        {"/abs", std::unexpected("Path must be relative to project directory"s)},
        {"\\abs", std::unexpected("Path must be relative to project directory"s)},
        {"a/../b", std::unexpected("Path must not contain traversal components (..)"s)},
        {"a\\..\\b", std::unexpected("Path must not contain traversal components (..)"s)},
        {"..", std::unexpected("Path must not contain traversal components (..)"s)},
        {"a/..", std::unexpected("Path must not contain traversal components (..)"s)},
        {"a\0b"s, std::unexpected("Path must not contain NUL characters"s)},
        {" src\\main.rs ", "src/main.rs"s},
        {"./a/..b/c.", "./a/..b/c."s},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(patch::validate_relative_patch_path(path), expected) << path;
}

TEST(GitChangesKey, StdinPathLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9 \xff.txt", "caf\xc3\xa9 \xff.txt"},
        {"line\nfeed", "\"line\\012feed\""},
        {"\"quoted", "\"\\\"quoted\""},
        {"tab\tand\\slash", "\"tab\\011and\\\\slash\""},
        {"mid\"dle", "mid\"dle"},
    };
    for (const auto& [name, line] : cases) EXPECT_EQ(stdin_path_line(name), line) << name;
}

TEST(GitTypes, KeysInDeclaredOrder) {
    git_types::GitDiffDetailResponse detail;
    git_types::GitDiffFileSummaryResponse file;
    file.path = "b";
    file.status = "modified";
    detail.files.push_back(file);
    detail.total_files = 1;
    EXPECT_EQ(git_types::to_json_text(detail),
              R"({"branch":null,"statusSummary":"","files":[{"path":"b","oldPath":null,"status":"modified",)"
              R"("staged":false,"unstaged":false,"untracked":false,"additions":0,"deletions":0,"binary":false,)"
              R"("statsIncomplete":false}],"totalFiles":1,"truncated":false})");
    EXPECT_EQ(git_types::to_json_text(git_types::GitStatusSnapshotResponse{}),
              R"({"isGitRepo":false,"branch":null,"changedFilesCount":0,"stagedCount":0,"unstagedCount":0,)"
              R"("untrackedCount":0,"linesAdded":0,"linesDeleted":0,"lines":[]})");
    EXPECT_EQ(git_types::to_json_text(git_types::GitFileDiffPatchResponse{"p", "s", "u", true}),
              R"({"path":"p","stagedPatch":"s","unstagedPatch":"u","truncated":true})");
}

} // namespace
} // namespace tovalo::commands::filesystem::git::git_ops
