// The brief of an explainer job on real repositories: every kind of change,
// the file list's limit and the patch budget.
#include "services/explainers/brief.hpp"

#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::services::explainers {
namespace {

using commands::filesystem::git::git_types::GitDiffDetailResponse;
using commands::filesystem::git::git_types::GitDiffFileSummaryResponse;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;
namespace fs = std::filesystem;

// The first argument list sets path, old path, status letter, staged, unstaged and untracked
// flags, added and removed lines, then the binary flag. An old path puts "old -> " in front, and a
// binary file gets "binary file" in place of the line counts. With no flag set, the place between
// the commas stays empty, as in "(M, , +3 -1 lines)".
TEST(ExplainerBriefTest, FileChangeWords) {
    GitDiffFileSummaryResponse renamed{"new", std::string("old"), "R", true, false, false, 1, 0, false, false};
    EXPECT_EQ(brief::file_change_words(renamed), "old -> new (R, staged, +1 -0 lines)");
    GitDiffFileSummaryResponse plain{"path", std::nullopt, "M", false, false, false, 3, 1, false, false};
    EXPECT_EQ(brief::file_change_words(plain), "path (M, , +3 -1 lines)");
    GitDiffFileSummaryResponse all{"b.bin", std::nullopt, "A", true, true, true, 0, 0, true, false};
    EXPECT_EQ(brief::file_change_words(all), "b.bin (A, staged, not staged, not tracked, binary file)");
}

TEST(ExplainerBriefTest, Titles) {
    EXPECT_EQ(brief::project_title("/work/a"), "Explanation: uncommitted changes in a");
    // A trailing slash must not turn the project name into an empty one.
    EXPECT_EQ(brief::project_title("/work/a/"), "Explanation: uncommitted changes in a");
    // Control characters are dropped, not replaced by a space, so "a\tb" becomes "ab"; the white
    // space around the subject is trimmed.
    EXPECT_EQ(brief::title("  a\tb\x01\n "), "Explanation: ab");
    // "uncommitted changes in " is 23 characters: a 37-character name fits.
    EXPECT_EQ(brief::project_title("/w/" + std::string(37, 'x')), "Explanation: uncommitted changes in " + std::string(37, 'x'));
    // 23 + 38 = 61 characters is one over the limit of 60. The cut keeps 57 of them (23 + 34), and
    // the three dots bring it back to 60.
    EXPECT_EQ(brief::project_title("/w/" + std::string(38, 'x')),
              "Explanation: uncommitted changes in " + std::string(34, 'x') + "...");
    // Characters, not bytes; trailing white space of the cut is trimmed.
    EXPECT_EQ(brief::title(std::string(56, 'x') + " \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
              "Explanation: " + std::string(56, 'x') + "...");
    // 55 + 6 = 61 characters, so the cut keeps 57: the 55 letters and two of the accented ones.
    // Counting bytes would have kept fewer of the two-byte characters or split one.
    EXPECT_EQ(brief::title(std::string(55, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
              "Explanation: " + std::string(55, 'x') + "\xC3\xA9\xC3\xA9...");
}

TEST(ExplainerBriefTest, TheListOfFilesWithoutPatchesStaysWithinItsRoom) {
    std::string brief = "x";
    // An empty list adds nothing, not even the heading.
    brief::write_omitted(brief, {});
    EXPECT_EQ(brief, "x");
    std::vector<std::string> omitted;
    for (int i = 0; i < 200; ++i) omitted.push_back(std::string(40, 'a') + std::to_string(i));
    brief::write_omitted(brief, omitted);
    // The 200 lines would need about 9,000 bytes. The heading and the names share 3,072 bytes, and
    // the 17 bytes of the closing "- and more files\n" may come on top. The one byte taken off is
    // the "x" that was there before.
    EXPECT_LE(brief.size() - 1, 3072u + 17u);
    EXPECT_EQ(brief.substr(brief.size() - 17), "- and more files\n");
    EXPECT_EQ(brief.find("\nThe brief has no room for the patches of these files. Read the files in the project:\n"), 1u);

    std::string big(70000, 'y');
    // A character across the cut at byte 65,451 is cut before it.
    big.replace(65450, 2, "\xC3\xA9");
    // The closing note takes 85 bytes, so 65,536 - 85 = 65,451 bytes remain for the text. That cut
    // would leave half of the two-byte character that starts at 65,450, so the text ends one byte
    // earlier and the result is 65,535 bytes long.
    brief::limit_size(big);
    EXPECT_EQ(big.size(), 65450u + 85u);
    EXPECT_EQ(big.substr(65450), "\n\n(The brief reached its size limit. Read the project files for the remaining facts.)");
}

// Builds briefs from a real repository in repo_. The tests change the working tree and then call
// build(), which reads the Git details anew and passes them on to the brief.
class ExplainerBriefRepoTest : public tovalo::testing::GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    }
    GitDiffDetailResponse detail() {
        // The tests write files between two builds, so a cached answer could describe the tree as
        // it was before the last write.
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        auto d = run_git_task(commands::filesystem::git_commands::get_git_diff_detail_command(repo_.string()));
        EXPECT_TRUE(d) << d.error();
        // A failed command has already failed the test above; the empty detail lets the test run
        // on without reading a result that is not there.
        return d ? *d : GitDiffDetailResponse{};
    }
    brief::ChangesBrief build(bool update = false) {
        return run_git_task(brief::changes_brief(repo_.string(), detail(), update));
    }
};

TEST_F(ExplainerBriefRepoTest, EveryKindOfChangeIsListedAndPatchedButBinaryFiles) {
    write_file(repo_ / "staged.txt", "one\n");
    write_file(repo_ / "unstaged.txt", "one\n");
    write_file(repo_ / "old.txt", "moved content\nline\nline\n");
    // The length is given because the text starts with a null byte, which would otherwise end it
    // at once. That byte is also what makes Git treat the file as binary.
    write_file(repo_ / "image.bin", std::string("\0\1\2\3", 4));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    write_file(repo_ / "staged.txt", "one\ntwo\n");
    git({"add", "staged.txt"});
    write_file(repo_ / "unstaged.txt", "one\nthree\n");
    git({"mv", "old.txt", "new.txt"});
    write_file(repo_ / "untracked.txt", "fresh\n");
    write_file(repo_ / "image.bin", std::string("\0\1\2\4\5", 5));

    const auto built = build();
    const auto& text = built.brief;
    EXPECT_EQ(text.rfind("Reader: a person who works on this project", 0), 0u);
    EXPECT_NE(text.find("Question: What do the uncommitted changes of this project do, and why?\n\nMake an explainer page."),
              std::string::npos);
    // The rename counts as one file, so the five are staged.txt, unstaged.txt, new.txt,
    // untracked.txt and image.bin.
    EXPECT_NE(text.find("\n\nFacts of the uncommitted changes\nProject: " + repo_.string() + "\nBranch: main\nChanged files: 5\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- staged.txt (modified, staged, +1 -0 lines)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- unstaged.txt (modified, not staged, +1 -0 lines)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- old.txt -> new.txt (renamed, staged, +0 -0 lines)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- untracked.txt (untracked, not staged, not tracked, +1 -0 lines)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("image.bin"), std::string::npos);
    EXPECT_NE(text.find("- image.bin (modified, not staged, binary file)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nstaged.txt:\n```diff\n"), std::string::npos) << text;
    EXPECT_NE(text.find("+two"), std::string::npos);
    EXPECT_NE(text.find("\nunstaged.txt:\n```diff\n"), std::string::npos);
    EXPECT_NE(text.find("+three"), std::string::npos);
    EXPECT_NE(text.find("\nuntracked.txt:\n```diff\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nimage.bin:\n```diff"), std::string::npos);
    // The binary file is not among the files without patches either.
    const auto omitted = text.find("The brief has no room for the patches of these files.");
    // The section is written only when a patch was left out, so its absence is fine here.
    if (omitted != std::string::npos) EXPECT_EQ(text.find("- image.bin", omitted), std::string::npos);
    EXPECT_EQ(built.title, "Explanation: uncommitted changes in repo");

    EXPECT_EQ(build(true).brief.rfind("The saved document explains older facts of the same subject.", 0), 0u);
}

TEST_F(ExplainerBriefRepoTest, OverOneHundredAndFiftyFilesAndPatchesBeyondTheBudget) {
    write_file(repo_ / "seed.txt", "s\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    // 160 small untracked files: 150 lines and a count of the rest.
    for (int i = 0; i < 160; ++i) {
        // Three digits with leading zeros make the order of the names equal the order of the
        // numbers: f149.txt is the 150th file and f150.txt the first one not listed.
        write_file(repo_ / fmt::format("f{:03}.txt", i), std::string(10, 'a' + i % 26) + "\n");
    }
    const auto text = build().brief;
    EXPECT_LE(text.size(), 65536u);
    EXPECT_NE(text.find("- f149.txt (untracked"), std::string::npos);
    EXPECT_EQ(text.find("- f150.txt (untracked"), std::string::npos);
    EXPECT_NE(text.find("- and 10 more files\n"), std::string::npos);
    // Patches are tried for the files beyond the listed ones, while the budget lasts.
    EXPECT_NE(text.find("\nf155.txt:\n```diff\n"), std::string::npos) << text.substr(text.find("Patches:"), 3000);

    // Patches larger than the budget go to the list of files without patches.
    for (int i = 0; i < 8; ++i) write_file(repo_ / fmt::format("big{}.txt", i), std::string(20000, 'b') + "\n");
    const auto cut = build().brief;
    EXPECT_LE(cut.size(), 65536u);
    const auto omitted = cut.find("\nThe brief has no room for the patches of these files. Read the files in the project:\n");
    ASSERT_NE(omitted, std::string::npos) << cut.size();
    // The search starts at the heading because the list of changed files further up has "- f"
    // lines too.
    EXPECT_NE(cut.find("- f", omitted), std::string::npos);
}

TEST_F(ExplainerBriefRepoTest, ASubmodulesOwnFilterRunsNothingWhileTheBriefIsMade) {
    const fs::path canary = root_ / "canaries" / "own-clean";
    const fs::path script = root_ / "bin" / "own-clean";
    fs::create_directories(canary.parent_path());
    // The script leaves a line in the canary file as proof that it ran, and passes the content
    // through unchanged as a clean filter has to.
    write_file(script, fmt::format("#!/bin/sh\necho ran >> '{}'\ncat\n", canary.string()));
    fs::permissions(script, fs::perms::owner_all);
    const fs::path source = root_ / "subsource";
    fs::create_directories(source);
    git({"init", "-q", "-b", "main"}, source);
    write_file(source / "data.txt", "data\n");
    write_file(source / ".gitattributes", "*.txt filter=own\n");
    git({"add", "-A"}, source);
    git({"commit", "-q", "-m", "sub"}, source);
    write_file(repo_ / "top.txt", "top\n");
    // Git refuses to clone a submodule from a local path by default, so the file protocol is
    // allowed for this one command.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    // The filter's command goes into the submodule's own configuration, not the project's. It is
    // set after the commits, so making the repositories does not run it.
    git({"config", "-f", (repo_ / ".git" / "modules" / "sub" / "config").string(), "filter.own.clean", script.string()});
    // The new text is as long as the old one. Git cannot tell from the size that the file changed
    // and has to read it through the clean filter.
    write_file(repo_ / "sub" / "data.txt", "DATA\n");
    write_file(repo_ / "top.txt", "top\nchanged\n");
    const std::string status = git({"status", "--porcelain"});
    // Without this check the test would also pass if the filter were set up wrongly and could
    // never run.
    ASSERT_TRUE(fs::exists(canary)) << "plain git runs the planted filter: " << status;
    fs::remove(canary);
    // Another change of the same length gives Git a reason to read the file again after the canary
    // is gone.
    write_file(repo_ / "sub" / "data.txt", "DAta\n");

    const auto text = build().brief;
    // The patch of top.txt shows that the brief did read the changes, so the missing canary is not
    // due to a brief that looked at nothing.
    EXPECT_NE(text.find("+changed"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(canary)) << text;
}

} // namespace
} // namespace tovalo::services::explainers
