// The parsers and pure helpers of the Git views, on output written by hand.
#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "commands/filesystem/git/git_ops/summary.hpp"
#include "commands/filesystem/git/git_ops/view_rules.hpp"
#include "commands/filesystem/git/git_types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {
namespace {

using namespace std::string_literals;
// Equals 2^64 - 1, or 18446744073709551615. The numstat cases use it as the value sums stop at,
// and their overflowing field is this number plus one.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GitStatusParsing, RecordsAreEntriesOfTheNamesAsTheyAre) {
    using status::StatusEntry;
    // `output` holds NUL bytes, so its literals carry the `s` suffix. Without it the conversion
    // from a character pointer would stop at the first NUL and cut off the later records.
    struct Case {
        std::string label;
        std::string output;
        std::vector<StatusEntry> entries;
        std::uint64_t staged, unstaged, untracked;
    };
    const std::vector<Case> cases = {
        {"four kinds", "M  a\0 M b\0MM c\0?? d\0"s,
         {{'M', ' ', "a", {}}, {' ', 'M', "b", {}}, {'M', 'M', "c", {}}, {'?', '?', "d", {}}}, 2, 2, 1},
        {"names of any bytes but NUL", "?? sp ace\0 M tab\tline\nfeed\0 D back\\slash\0?? \"q\"\0"s,
         {{'?', '?', "sp ace", {}}, {' ', 'M', "tab\tline\nfeed", {}}, {' ', 'D', "back\\slash", {}}, {'?', '?', "\"q\"", {}}},
         0, 2, 2},
        {"a rename's old name follows it", "R  new name\0old name\0 R wt-new\0wt-old\0C  copy\0orig\0"s,
         {{'R', ' ', "new name", "old name"}, {' ', 'R', "wt-new", "wt-old"}, {'C', ' ', "copy", "orig"}}, 2, 1, 0},
        {"the last NUL missing", " M a\0?? b"s, {{' ', 'M', "a", {}}, {'?', '?', "b", {}}}, 0, 1, 1},
        {"short records and a rename without its old name left out", "X\0M a\0\0R  lone"s, {}, 0, 0, 0},
        {"a non-ASCII first byte counts as staged", "\xc3\xa9 x\0"s, {{'\xc3', '\xa9', "x", {}}}, 1, 1, 0},
        {"empty", "", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = status::parse_status(c.output);
        EXPECT_EQ(parsed.entries, c.entries);
        EXPECT_EQ(parsed.staged_count, c.staged);
        EXPECT_EQ(parsed.unstaged_count, c.unstaged);
        EXPECT_EQ(parsed.untracked_count, c.untracked);
    }
    // The record gives the new name first, while the displayed line puts the old name first, so
    // the two must be swapped on the way.
    EXPECT_EQ(status::status_lines(status::parse_status("R  new name\0old name\0?? sp ace\0"s).entries),
              (std::vector<std::string>{"R  old name -> new name", "?? sp ace"}));
}

TEST(GitStatusParsing, NumstatRecords) {
    struct Case {
        std::string label;
        std::string output;
        std::vector<std::string> paths;
        std::uint64_t added, deleted;
    };
    // Starting the first record at the maximum means the 5 in the next record would wrap the sum
    // round to 4 if the addition did not saturate.
    const std::string huge = std::to_string(kMax);
    // Some literals are split after `\0` because a digit right behind it would be read as part of
    // an octal escape. In the first case 3 + 2 gives 5 added, while the unreadable `x` counts as 0
    // and leaves 1 deleted. A dash in either field drops both counts, so `4\t-` adds nothing. An
    // empty name field announces a rename, whose old and new names follow as two fields of their
    // own.
    const std::vector<Case> cases = {
        {"binary and unreadable fields", "3\t1\ta.txt\0-\t-\tb.bin\0+2\tx\tc.txt\0"s, {"a.txt", "b.bin", "c.txt"}, 5, 1},
        {"names as they are", "1\t0\tsp ace\0" "2\t0\tmod-\xc3\xbc.txt\0" "0\t1\tnew\nline\0"s,
         {"sp ace", "mod-\xc3\xbc.txt", "new\nline"}, 3, 1},
        {"a rename gives its new name", "2\t1\t\0old => x\0{new}\0" "1\t1\tb\0"s, {"{new}", "b"}, 3, 2},
        {"sums saturate", huge + "\t" + huge + "\ta\0" "5\t5\tb\0"s, {"a", "b"}, kMax, kMax},
        {"overflowing field adds nothing", "18446744073709551616\t2\ta\0"s, {"a"}, 0, 2},
        {"no tabs, no name: left out", "7\0" "1\t1\t"s, {}, 0, 0},
        {"one dash is binary", "4\t-\ta\0"s, {"a"}, 0, 0},
        {"double plus is no number", "++4\t1\ta\0"s, {"a"}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> paths;
        for (const auto& entry : status::parse_numstat(c.output)) paths.emplace_back(entry.path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(status::parse_numstat_totals(c.output), std::make_pair(c.added, c.deleted));
    }
}

// An absent limit becomes 120 and a large one is capped at 400. There is no lower bound, so 0
// stays 0 and asks for no lines.
TEST(GitStatusParsing, LineLimit) {
    EXPECT_EQ(status::snapshot_line_limit(std::nullopt), 120u);
    EXPECT_EQ(status::snapshot_line_limit(1000), 400u);
    EXPECT_EQ(status::snapshot_line_limit(0), 0u);
    EXPECT_EQ(status::snapshot_line_limit(7), 7u);
}

TEST(GitSummary, StatusEntriesAndNumstatFoldIntoOneRecordPerPath) {
    summary::DiffFileMap files;
    // Entries are folded into the same map on each call, so a second call refines the records left
    // by the first. Looping over a member of the returned temporary is sound, since binding it
    // keeps the whole temporary alive for the loop.
    const auto apply = [&](std::string_view output) {
        for (const auto& entry : status::parse_status(output).entries) summary::apply_status_entry(entry, files);
    };
    apply("R  new.txt\0old.txt\0MM both.txt\0?? new file.txt\0A  added.txt\0 D gone.txt\0M  later.txt\0"s);
    // A later entry refines "modified" but no other status.
    apply("AM later.txt\0DM added.txt\0"s);
    // A numstat rename lists the old name before the new one, the reverse of a status record. The
    // counts 2 and 1 must therefore land on `new.txt`, with no record made for `old.txt`.
    summary::apply_numstat("2\t1\t\0old.txt\0new.txt\0" "3\t0\tboth.txt\0-\t-\tpic.png\0"s, files);
    // A second numstat adds to the first instead of replacing it: `both.txt` goes from 3 and 0 to
    // 4 and 4. The record without tabs creates no file.
    summary::apply_numstat("1\t4\tboth.txt\0no-tabs\0"s, files);

    // Six paths come from the status entries and `pic.png` from numstat alone. This is an ASSERT
    // so that a wrong count ends the test before the lookups below, where `at` throws on an absent
    // path.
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
    // No status entry named this path, so its status is the fallback "modified".
    EXPECT_TRUE(files.at("pic.png").binary);
    EXPECT_EQ(files.at("pic.png").status, "modified");
}

// `z` precedes `B` because staged files come first, whatever their names. Untracked files sort
// among the unstaged ones, not after them. Within that group bytes decide: `B` (0x42) comes before
// `a` (0x61), and `a/b` before `ab` because `/` (0x2f) is below `b`.
TEST(GitSummary, OrderIsStagedThenUnstagedThenPathBytes) {
    summary::DiffFileMap files;
    for (const auto& entry : status::parse_status("?? a\0 M B\0M  z\0?? ab\0MM c\0 M a/b\0"s).entries)
        summary::apply_status_entry(entry, files);
    std::vector<std::string> order;
    for (const auto& file : detail::diff_summary_responses(files)) order.push_back(file.path);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "z", "B", "a", "a/b", "ab"}));
    // An accumulator no status line named reads as modified.
    summary::DiffFileAccumulator bare;
    bare.path = "p";
    EXPECT_EQ(detail::diff_summary_response(bare).status, "modified");
}

TEST(GitRunSupport, OutcomeBecomesStdoutOrOneText) {
    // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, written below as its three
    // bytes, and the call still succeeds.
    platform::process::Output ok;
    ok.status.code = 0;
    ok.stdout_bytes = "bad \xff byte";
    EXPECT_EQ(extract_stdout(ok, "git x"), "bad \xef\xbf\xbd byte");

    // A nonzero exit turns into an error made of the command label, the exit status and stderr,
    // whose final line feed is kept.
    platform::process::Output failed;
    failed.status.code = 128;
    failed.stderr_bytes = "fatal: nope\n";
    EXPECT_EQ(extract_stdout(failed, "git diff --numstat").error(),
              "git diff --numstat failed (exit status: 128): fatal: nope\n");

    // With no process output there is no exit status to report, so the text holds only the label
    // and the error's message.
    EXPECT_EQ(extract_stdout(std::unexpected(AppError::io_error("Permission denied")), "git x").error(),
              "git x failed: Permission denied");
}

// Requests are clamped to 20'000 through 2'000'000, with 450'000 when none is given. Zero is
// raised to the minimum here, whereas `snapshot_line_limit` keeps it.
TEST(GitPatch, ByteLimit) {
    EXPECT_EQ(patch::patch_byte_limit(std::nullopt), 450'000u);
    EXPECT_EQ(patch::patch_byte_limit(0), 20'000u);
    EXPECT_EQ(patch::patch_byte_limit(100), 20'000u);
    EXPECT_EQ(patch::patch_byte_limit(30'000), 30'000u);
    EXPECT_EQ(patch::patch_byte_limit(5'000'000), 2'000'000u);
}

TEST(GitPatch, CutKeepsWholeCharactersAndAddsTheMarker) {
    ASSERT_EQ(patch::kTruncationMarker.size(), 87u);
    // Exactly 20 bytes at a limit of 20 is not a cut. One byte more is, and the marker then comes
    // on top of the limit: 20 + 87 = 107 bytes.
    const std::string fits(20, 'a');
    EXPECT_EQ(patch::truncate_patch(fits, 20), std::make_pair(fits, false));
    EXPECT_EQ(patch::truncate_patch(fits + "b", 20), std::make_pair(fits + std::string(patch::kTruncationMarker), true));
    // A three-byte character starting one byte before the limit is kept whole.
    const std::string euro = "\xe2\x82\xac";
    // The character fills bytes 19 to 21, so the kept text is 22 bytes long, two past the limit.
    // Callers must not take the limit as a strict bound on the result.
    const std::string text = std::string(19, 'a') + euro + "tail";
    EXPECT_EQ(patch::truncate_patch(text, 20).first, std::string(19, 'a') + euro + std::string(patch::kTruncationMarker));
    // One starting at the limit is left out.
    EXPECT_EQ(patch::truncate_patch(std::string(20, 'a') + euro, 20).first,
              std::string(20, 'a') + std::string(patch::kTruncationMarker));
}

TEST(GitPatch, PathValidation) {
    // Only `..` standing as a whole component between forward slashes is refused, so `..b` and
    // `a\..\b` pass. Accepted paths come back unchanged, even with a leading `./`. A name of
    // blanks alone counts as empty, though blanks around other text are kept.
    const std::vector<std::pair<std::string, GitResult<std::string>>> cases = {
        {"", std::unexpected("Path cannot be empty"s)},
        {"  \t ", std::unexpected("Path cannot be empty"s)},
        {"/abs", std::unexpected("Path must be relative to project directory"s)},
        {"a/../b", std::unexpected("Path must not contain traversal components (..)"s)},
        {"..", std::unexpected("Path must not contain traversal components (..)"s)},
        {"a/..", std::unexpected("Path must not contain traversal components (..)"s)},
        {"a\0b"s, std::unexpected("Path must not contain NUL characters"s)},
        // A backslash and blanks around the name are the name's own bytes.
        {" src\\main.rs ", " src\\main.rs "s},
        {"\\abs", "\\abs"s},
        {"a\\..\\b", "a\\..\\b"s},
        {"./a/..b/c.", "./a/..b/c."s},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(patch::validate_relative_patch_path(path), expected) << path;
}

// The settings read before a status or a diff become one rename rule for
// both, as `git status` takes them; a value Git refuses is left to Git.
TEST(GitViewRules, RenamesAreFoundAsGitStatusFindsThem) {
    const std::string untracked = "status.showUntrackedFiles=all";
    // Both keys get the same value, so status and diff cannot disagree on what is a rename.
    const auto renames = [&](const std::string& value) {
        return std::vector<std::string>{untracked, "status.renames=" + value, "diff.renames=" + value};
    };
    struct Case {
        std::string listing;
        std::vector<std::string> rules;
    };
    // Each setting is a key, a line feed and a value, ended by NUL. A key without a line feed
    // means true, but one with an empty value means false. `status.renames` beats `diff.renames`
    // in either order, and the last of repeated keys wins. `2k` is 2 * 1024 = 2048. An unusable
    // limit drops just the limit rules, while an unusable `status.renames` drops the rename rules
    // too.
    const std::vector<Case> cases = {
        {""s, renames("true")},
        {"filter.lfs.clean\ngit-lfs clean\0filter.lfs.required\0"s, renames("true")},
        {"diff.renames\nfalse\0"s, renames("false")},
        {"diff.renames\nCopies\0status.renames\nno\0"s, renames("false")},
        {"status.renames\ncopy\0diff.renames\nfalse\0"s, renames("copies")},
        {"status.renames\0"s, renames("true")},
        {"status.renames\n\0"s, renames("false")},
        {"diff.renames\n0x10\0"s, renames("true")},
        {"diff.renames\ntrue\0diff.renames\noff\0"s, renames("false")},
        {"status.renames\nmaybe\0"s, {untracked}},
        {"diff.renamelimit\n2k\0status.renamelimit\n7\0"s,
         {untracked, "status.renames=true", "diff.renames=true", "status.renameLimit=7", "diff.renameLimit=7"}},
        {"diff.renamelimit\n2k\0"s, {untracked, "status.renames=true", "diff.renames=true", "status.renameLimit=2048",
                                     "diff.renameLimit=2048"}},
        {"diff.renamelimit\nmany\0"s, renames("true")},
    };
    for (const auto& c : cases) EXPECT_EQ(view_rules(c.listing), c.rules) << c.listing;
}

TEST(GitChangesKey, StdinPathLines) {
    // A name is written as it stands, even with bytes that are not UTF-8, unless it starts with a
    // double quote or holds a character such as a line feed that would break the line. Once
    // quoted, control characters become three octal digits (a line feed, 10, is `\012`), and
    // quotes and backslashes are escaped. A quote in mid-name does not trigger this.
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
    // Comparing whole strings pins the key order and shows unset optional fields written as null,
    // not left out. `total_files` is set by hand since it is a field apart from the length of
    // `files`.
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
    // The values are given by position, so swapping the two patch fields in the struct would still
    // compile; the distinct "s" and "u" make this check catch it.
    EXPECT_EQ(git_types::to_json_text(git_types::GitFileDiffPatchResponse{"p", "s", "u", true}),
              R"({"path":"p","stagedPatch":"s","unstagedPatch":"u","truncated":true})");
}

} // namespace
} // namespace tovalo::commands::filesystem::git::git_ops
