/*
 * Checks how file references are gathered from shell commands, free text and activity details,
 * then fitted to a workspace. Small readers come first: line ranges, status letters, and the
 * removal of diffs from detail text. The push functions build on them and share a result list and
 * a set of seen paths, which belong together and must be started or cleared together. The extract
 * functions run such steps over a whole activity, and the resolve functions apply the workspace
 * root to finished lists. Much depends on which files exist on disk, so the fixture creates a
 * small real tree.
 */
#include "chat/presentation/content/files/file_refs/activity_references.hpp"
#include "chat/presentation/content/files/file_refs/command_reader.hpp"
#include "chat/presentation/content/files/file_refs/detail_text.hpp"
#include "chat/presentation/content/files/file_refs/reference_collection.hpp"
#include "chat/presentation/content/files/file_refs/text.hpp"
#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovalo::chat::presentation::content::files::file_refs {
namespace {

namespace fs = std::filesystem;

// Folder is the parent with its trailing slash, such as "src/", and nullopt for a file directly in
// the root. Line and end line are the only positions the tests set.
ChatPresentationFileReference ref(std::string path, std::string name, std::optional<std::string> folder,
                                  std::optional<std::uint32_t> line = std::nullopt,
                                  std::optional<std::uint32_t> end_line = std::nullopt) {
    return ChatPresentationFileReference{std::move(path), std::move(name), std::move(folder), line, std::nullopt,
                                         end_line, std::nullopt};
}

// A workspace with src/main.rs, src/a.rs, a.rs, b.rs and docs/, inside a fake home.
class FileRefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical() needs an existing path, so it is applied to the temporary directory before
        // "home" is appended. It also resolves symbolic links, which keeps absolute paths built
        // from root_ in one form where the system's temporary directory is itself a link.
        home_ = fs::canonical(temp_.path()) / "home";
        root_ = home_ / "p";
        fs::create_directories(root_ / "src");
        fs::create_directories(root_ / "docs");
        // Tests rely on this exact set: names such as gone.rs, missing.rs and src/new.rs must stay
        // absent.
        for (const char* file : {"src/main.rs", "src/a.rs", "a.rs", "b.rs", "docs/guide.md"}) {
            // The stream is a temporary, so it is closed and its text written out by the end of
            // the statement.
            std::ofstream(root_ / file) << "x\n";
        }
        workspace_ = {root_.native(), home_.native()};
    }

    testing::TempDir temp_;
    fs::path home_;
    fs::path root_;
    DisplayPathRoots workspace_;
};

// A range needs -n and a print command. A single line becomes both ends, 7p giving {7, 7}, and a
// reversed pair gives nothing. Ends must fit in 32 bits: 4294967296 is one above the largest
// value, so it is rejected instead of wrapping to 0.
TEST(ReadLineRange, SedPrintRanges) {
    using Range = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* command;
        Range range;
    } cases[] = {
        {"sed -n '12,40p' src/a.rs", Range({12, 40})},
        {"sed -n 12,40p src/a.rs", Range({12, 40})},
        {"sed  -n \"12 , 40p\" a", Range({12, 40})},
        {"sed -n 40,12p a.rs", std::nullopt},
        {"sed -n 7p a.rs", Range({7, 7})},
        {"sed -n '5,5p' a.rs", Range({5, 5})},
        {"sed -n 4294967296p a.rs", std::nullopt},
        {"sed -n 1,4294967296p a.rs; sed -n 3p b", std::nullopt},  // no fallback after a range match
        {"sed -n '\u0663,\u0665p' a.rs", std::nullopt},           // digits of another script
        {"sed -e 3p a.rs", std::nullopt},
        {"cat a.rs", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_line_range(c.command), c.range) << c.command;
}

// In " D" the blank column is skipped and D decides; in "RM" the R decides and M is ignored. A
// copy counts as a rename, and an empty status or a letter without a verb of its own falls back to
// Edited.
TEST(StatusToVerb, FirstNonBlankCharacterDecides) {
    struct Case {
        const char* status;
        FileUpdateVerb verb;
    } cases[] = {{"??", FileUpdateVerb::Created}, {"A ", FileUpdateVerb::Created}, {" D", FileUpdateVerb::Deleted},
                 {"RM", FileUpdateVerb::Renamed}, {"C", FileUpdateVerb::Renamed},  {"M", FileUpdateVerb::Edited},
                 {"", FileUpdateVerb::Edited},    {"\t\r\n\f U", FileUpdateVerb::Edited}};
    for (const auto& c : cases) EXPECT_EQ(status_to_verb(c.status), c.verb) << c.status;
    EXPECT_EQ(verb_text(FileUpdateVerb::Renamed), "Renamed");
}

// Blank lines are ignored, but at least one status line must be present and no other text may
// appear. A trailing carriage return does no harm.
TEST(DetailText, StatusOnlyTexts) {
    EXPECT_TRUE(contains_only_status_lines("M  src/a.rs\n?? notes.md\n\nD\tgone.rs\r\n R  x -> y\n"));
    EXPECT_TRUE(contains_only_status_lines("A\t\tnew.rs"));
    EXPECT_FALSE(contains_only_status_lines("M  src/a.rs\nChanged one file"));
    // Empty and blank texts are not status-only, although they contain no line that breaks the
    // rule.
    EXPECT_FALSE(contains_only_status_lines(""));
    EXPECT_FALSE(contains_only_status_lines(" \n\t\n"));
    EXPECT_FALSE(contains_only_status_lines("M src/a.rs"));  // one letter needs a tab
}

TEST(DetailText, DiffsAreDropped) {
    const std::string text =
        "Applied the change.\n"
        "diff --git a/src/a.rs b/src/a.rs\n"
        "index 1234..5678 100644\n"
        "--- a/src/a.rs\n"
        "+++ b/src/a.rs\n"
        "@@ -1,2 +1,2 @@\n"
        " context\n"
        "-old\n"
        "+new\n"
        "\n"
        "\\ No newline at end of file\n"
        "Then checked docs/guide.md.\r\n"
        "diff --git a/img.png b/img.png\n"
        "GIT binary patch\n"
        "literal 6\n"
        "Nc${NkVq{=oU|<0K00aO5\n"
        "\n"
        "literal 0\n"
        "HcmV?d00001\n"
        "Done.";
    EXPECT_EQ(detail_text_outside_diffs(text), "Applied the change.\nThen checked docs/guide.md.\nDone.");
    EXPECT_EQ(detail_text_outside_diffs("diff --cc merged.rs\n+x\nafter"), "after");
    // Without a diff header a leading plus is ordinary text; removing such lines everywhere would
    // lose prose.
    EXPECT_EQ(detail_text_outside_diffs("no diff\n+plus stays"), "no diff\n+plus stays");
}

TEST_F(FileRefsTest, CommandReadsAndTheirRange) {
    // The range of the sed command, 10 to 20, becomes the line and end line of the reference.
    const auto expected = std::vector{ref("src/main.rs", "main.rs", "src/", 10, 20)};
    EXPECT_EQ(command_file_read_references("sed -n '10,20p' src/main.rs", workspace_), expected);
    std::vector<ChatPresentationFileReference> pushed;
    SeenPaths seen;
    // The pushing form has to give the same result as the returning one when it starts from an
    // empty list and set.
    push_command_file_references(pushed, seen, "sed -n '10,20p' src/main.rs", workspace_);
    EXPECT_EQ(pushed, expected);

    // This reader takes no workspace, so it reports paths as written without asking the disk. The
    // repeated a.rs is reported once, which leaves two locations from three arguments.
    const auto locations = command_file_read_locations("cat a.rs a.rs b.rs");
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0].path, "a.rs");
    EXPECT_EQ(locations[1].path, "b.rs");

    // Missing files are dropped in a workspace and kept lexically without one.
    EXPECT_EQ(command_file_read_references("cat missing.rs a.rs", workspace_),
              std::vector{ref("a.rs", "a.rs", std::nullopt)});
    // Neither -n nor its value 3 is taken for a file, and the count does not turn into a line
    // number.
    EXPECT_EQ(command_file_read_references("head -n 3 missing.rs", {std::nullopt, home_.native()}),
              std::vector{ref("missing.rs", "missing.rs", std::nullopt)});
}

TEST_F(FileRefsTest, FirstReferenceOfAPathWinsAndBorrowsALaterLocation) {
    std::vector<ChatPresentationFileReference> list;
    SeenPaths seen;
    // The first mention has no line, so it keeps its place in the list and takes 12 from the
    // second.
    push_text_file_references(list, seen, "see src/a.rs then src/a.rs:12", workspace_);
    EXPECT_EQ(list, std::vector{ref("src/a.rs", "a.rs", "src/", 12)});

    // Both are cleared: a leftover src/a.rs in the set would count as already seen and keep the
    // reference out of the empty list.
    list.clear();
    seen.clear();
    // A location already present is never replaced: 12 stays although 30 follows.
    push_text_file_references(list, seen, "see src/a.rs:12 then src/a.rs:30 and src/a.rs", workspace_);
    EXPECT_EQ(list, std::vector{ref("src/a.rs", "a.rs", "src/", 12)});

    // A path in the set from elsewhere: the new reference is dropped.
    list.clear();
    seen = {"b.rs"};
    push_unique_file_reference(list, seen, ref("b.rs", "b.rs", std::nullopt, 3));
    EXPECT_TRUE(list.empty());
}

TEST_F(FileRefsTest, FinalResolutionByWorkspace) {
    const std::vector input{ref("src/main.rs", "main.rs", "src/", 4), ref("gone.rs", "gone.rs", std::nullopt),
                            ref((root_ / "src/main.rs").native(), "main.rs", std::nullopt, 9),
                            ref((root_ / "a.rs").native(), "a.rs", std::nullopt)};
    EXPECT_EQ(resolve_existing_file_references(input, workspace_),
              (std::vector{ref("src/main.rs", "main.rs", "src/", 4), ref("a.rs", "a.rs", std::nullopt)}));
    // No root at all returns the input as it is, duplicates and absent files included; a relative
    // root, in the next check, drops everything.
    EXPECT_EQ(resolve_existing_file_references(input, {std::nullopt, std::nullopt}), input);
    EXPECT_TRUE(resolve_existing_file_references(input, {"relative/p", std::nullopt}).empty());

    const std::vector<UpdatedFileRef> updated{{"src/new.rs", 1, std::nullopt, std::nullopt, std::nullopt,
                                               FileUpdateVerb::Created},
                                              {"../x.rs", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               FileUpdateVerb::Edited}};
    // src/new.rs stays although it is not on disk, so for updated files the test is whether the
    // path lies inside the root. "../x.rs" leads out of it and is dropped.
    EXPECT_EQ(resolve_existing_updated_file_refs(updated, workspace_), std::vector{updated[0]});
    EXPECT_EQ(resolve_existing_updated_file_refs(updated, {std::nullopt, std::nullopt}), updated);
    EXPECT_TRUE(resolve_existing_updated_file_refs(updated, {"relative/p", std::nullopt}).empty());
}

TEST_F(FileRefsTest, UpdatedFilesFromDetails) {
    std::vector<UpdatedFileRef> list;
    SeenPaths seen;
    // The absolute path is stored as src/new.rs, which lets the relative one below be recognised
    // as the same file. The first verb, Created, then holds against the later Deleted.
    push_updated_file_ref(list, seen, FileUpdateVerb::Created, (root_ / "src/new.rs").native(), workspace_);
    push_updated_file_ref(list, seen, FileUpdateVerb::Deleted, "src/new.rs", workspace_);
    push_updated_file_ref(list, seen, FileUpdateVerb::Edited, "not-a-path", workspace_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "src/new.rs");
    EXPECT_EQ(list[0].verb, FileUpdateVerb::Created);

    // src/a.rs appears as a deleted status line and in a diff header; Edited is expected, so the
    // header takes precedence. A rename yields the path after the arrow, and the path outside the
    // workspace and the prose line yield nothing.
    const std::string details =
        "D  src/a.rs\n"
        "diff --git a/src/a.rs b/src/a.rs\n"
        "@@ -1 +1 @@\n"
        "R  old.txt -> new/place.txt\n"
        "?? notes.md\n"
        "M\tsrc/main.rs\n"
        "  ?? padded.md  \n"
        "?? ../outside.md\n"
        "Some prose line\n";
    const auto refs = extract_updated_file_refs_from_activity_details(details, workspace_);
    const std::vector<std::pair<std::string, FileUpdateVerb>> expected{
        {"src/a.rs", FileUpdateVerb::Edited},        {"new/place.txt", FileUpdateVerb::Renamed},
        {"notes.md", FileUpdateVerb::Created},       {"src/main.rs", FileUpdateVerb::Edited},
        {"padded.md", FileUpdateVerb::Created}};
    // Must stop the test on a difference, because the loop below indexes `expected` by the size of
    // `refs`.
    ASSERT_EQ(refs.size(), expected.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(refs[i].path, expected[i].first) << i;
        EXPECT_EQ(refs[i].verb, expected[i].second) << i;
    }
    EXPECT_TRUE(extract_updated_file_refs_from_activity_details("  ", workspace_).empty());
    EXPECT_TRUE(extract_updated_file_refs_from_activity_details(std::nullopt, workspace_).empty());

    // Name and folder are derived from the path alone, with no need for the file to exist, and the
    // verb is not carried over.
    const auto reference = to_presentation_reference(refs[1], workspace_);
    EXPECT_EQ(reference, ref("new/place.txt", "place.txt", "new/"));
    // std::get throws if the action holds something other than a file reference, so the kind of
    // action is checked as well.
    EXPECT_EQ(std::get<ChatPresentationFileReference>(to_presentation_action(refs[1], workspace_).value), reference);
}

// The skip of status-only details and the updated files taken from them read
// each line the same way: a first column that is a space belongs to the
// status (the first line's too), an indented line is still a status line.
TEST_F(FileRefsTest, BothReadersTakeTheSameStatusLines) {
    struct Case {
        const char* details;
        std::vector<std::pair<std::string, FileUpdateVerb>> updated;
    };
    // Trimming the details as a whole would turn " M src/main.rs" into "M src/main.rs", which is
    // no status line, since one letter needs a tab. Blank lines before the first status line must
    // not shift its columns either.
    const Case cases[] = {
        {" M src/main.rs", {{"src/main.rs", FileUpdateVerb::Edited}}},
        {"\n\n D src/a.rs\r\n?? b.rs\n", {{"src/a.rs", FileUpdateVerb::Deleted}, {"b.rs", FileUpdateVerb::Created}}},
        {"  ?? a.rs  \n\tM\tdocs/guide.md", {{"a.rs", FileUpdateVerb::Created}, {"docs/guide.md", FileUpdateVerb::Edited}}},
        {"MM src/main.rs\n M b.rs", {{"src/main.rs", FileUpdateVerb::Edited}, {"b.rs", FileUpdateVerb::Edited}}},
    };
    for (const auto& c : cases) {
        // Adds the details to each failure message until the end of this iteration.
        SCOPED_TRACE(c.details);
        // Status lines alone name no file to open: the detail adds no reference.
        std::vector<ChatPresentationFileReference> references;
        // A fresh list and set for each case, since src/main.rs, a path used by two cases, would
        // otherwise count as seen.
        SeenPaths seen;
        // The paths in these cases exist in the workspace, so an empty result comes from skipping
        // status-only text and not from a failed lookup.
        push_detail_file_references(references, seen, std::string(c.details), workspace_);
        EXPECT_EQ(references, std::vector<ChatPresentationFileReference>{});
        std::vector<std::pair<std::string, FileUpdateVerb>> updated;
        for (const auto& r : extract_updated_file_refs_from_activity_details(std::string(c.details), workspace_))
            updated.emplace_back(r.path, r.verb);
        EXPECT_EQ(updated, c.updated);
    }
}

TEST_F(FileRefsTest, AllReferencesOfAnActivity) {
    const std::string details = "diff --git a/b.rs b/b.rs\n+x\nLooked at docs/guide.md and gone.md";
    // The order of the result differs from the order of the arguments: the file of the diff
    // header, then the prose of the details, then the command, and the summary last. gone.md is
    // dropped because it does not exist.
    const auto refs = extract_activity_file_references("Summary names a.rs", details, "cat src/main.rs", workspace_);
    EXPECT_EQ(refs, (std::vector{ref("b.rs", "b.rs", std::nullopt), ref("docs/guide.md", "guide.md", "docs/"),
                                 ref("src/main.rs", "main.rs", "src/"), ref("a.rs", "a.rs", std::nullopt)}));

    // A summary equal to the command adds nothing of its own.
    EXPECT_EQ(extract_activity_file_references(" cat a.rs ", std::nullopt, "cat a.rs", workspace_),
              std::vector{ref("a.rs", "a.rs", std::nullopt)});
    // Without a workspace neither the details' text nor the summary is searched.
    EXPECT_EQ(extract_activity_file_references("see a.rs", "see b.rs", "cat src/main.rs", {std::nullopt, home_.native()}),
              std::vector{ref("src/main.rs", "main.rs", "src/")});
    // Status-only details name no extra paths.
    EXPECT_TRUE(extract_activity_file_references(std::nullopt, "?? ../x.md", std::nullopt, workspace_).empty());
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::file_refs
