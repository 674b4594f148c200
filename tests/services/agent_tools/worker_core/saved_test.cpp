// The rules of result folders: naming a folder and its file, recognising a
// path the agent hands back, linking a result, and marking a folder in use.
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::services::agent_tools::worker_core::saved {
namespace {

namespace fs = std::filesystem;

// The last value is the one name a rule refuses although its extension fits: draft.mp4 in a result
// folder is not accepted, while video-a.mp4 beside it is. The first two values return word for
// word in the refusal text below.
constexpr SavedFileRule kVideo{"videoPath", "an MP4 file", ".mp4", "draft.mp4"};
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRefused =
    "videoPath must be the `path` of an earlier result of this tool: an MP4 file in the documents folder of Tovalo.";

// The id must remain one path component under the root. A slash would add a level, ".." would
// climb out, and an empty id would put the result directly under the root. The length limit is
// tested on both sides: 120 characters pass, 121 fail.
TEST(SavedFolders, SessionIdsThatCanNameAFolder) {
    const fs::path root = "/data/agent-documents";
    EXPECT_EQ(new_folder(root, std::string(120, 'a'), kUuid), fs::path(root / std::string(120, 'a') / kUuid));
    EXPECT_EQ(new_folder(root, "chat-1_B", kUuid), fs::path(root / "chat-1_B" / kUuid));
    for (const std::string& bad : {std::string(121, 'a'), std::string("a.b"), std::string("a/b"), std::string(""),
                                  std::string("..")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(new_folder(root, bad, kUuid).error(), "Session '" + bad + "' cannot name a document folder.");
    }
}

TEST(SavedFolders, PublishedFileNames) {
    struct Case {
        std::string_view title;
        std::string expected;
    };
    // A run of punctuation and spaces becomes one hyphen and leaves none at the end: ": " in the
    // first title gives "sales-q3", and the final "!" gives nothing. A title with nothing usable
    // loses the joining hyphen too, hence "video.mp4". The long title is cut after 26 + 14 = 40
    // letters, so no X survives.
    const Case cases[] = {
        {"Quarterly Sales: Q3 Review!", "video-quarterly-sales-q3-review.mp4"},
        {"", "video.mp4"},
        {"?!: --", "video.mp4"},
        {"Été 2024", "video-été-2024.mp4"},
        // Only the first 40 characters count.
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmnXXXXXXXXXXXXXXXXXXXX"),
         "video-abcdefghijklmnopqrstuvwxyzabcdefghijklmn.mp4"},
        {"日本語 ２０２４", "video-日本語-２０２４.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(file_name("video", c.title, ".mp4"), c.expected);
    }
}

TEST(SavedFolders, MarkdownLinks) {
    // Label and target are escaped by different rules: backslashes before brackets in the label,
    // percent codes within angle brackets in the target. The colon stays as it is.
    EXPECT_EQ(markdown_link("A [first] (cut)", "/home/u/My Docs/a:b.mp4"),
              "[A \\[first\\] \\(cut\\)](</home/u/My%20Docs/a:b.mp4>)");
    // In the target, é becomes its two UTF-8 bytes, C3 and A9, each encoded on its own; the label
    // keeps the letter.
    EXPECT_EQ(markdown_link("Été", "/tmp/é~x_y.mp4"), "[Été](</tmp/%C3%A9~x_y.mp4>)");
}

TEST(SavedFolders, FolderNames) {
    EXPECT_EQ(folder_name("/a/b/0f8f"), "0f8f");
    // The root path has no last component to return.
    EXPECT_EQ(folder_name("/"), std::nullopt);
    // The byte 0xff cannot occur in UTF-8, so this name has no valid text form.
    EXPECT_EQ(folder_name(std::string("/a/\xff")), std::nullopt);
}

// Builds one acceptable result, video-a.mp4, among neighbours that each break a rule. The accepted
// shape is root/session/uuid/file.
class SavedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_ / "chat-1" / std::string(kUuid);
        fs::create_directories(folder_);
        write(folder_ / "video-a.mp4");
        write(folder_ / "draft.mp4");
        write(folder_ / "video-a.html");
        write(root_ / "chat-1" / "stray.mp4");
        fs::create_directories(root_ / "chat-1" / "not-a-uuid");
        write(root_ / "chat-1" / "not-a-uuid" / "video.mp4");
        write(dir_.path() / "outside.mp4");
        // Name, extension and depth all fit here; only following the link shows that the file lies
        // outside the root.
        fs::create_symlink(dir_.path() / "outside.mp4", folder_ / "link.mp4");
        fs::create_directories(folder_ / "deeper");
        write(folder_ / "deeper" / "video.mp4");
    }
    static void write(const fs::path& path) { std::ofstream(path) << "x"; }

    testing::TempDir dir_;
    // The space in "My Docs" makes the plain path differ from its percent-encoded link form. The
    // member must follow dir_, since members are initialised in the order of declaration.
    fs::path root_ = dir_.path() / "My Docs" / "agent-documents";
    fs::path folder_;
};

TEST_F(SavedFiles, AnEarlierResultIsAccepted) {
    auto found = saved_file(root_, (folder_ / "video-a.mp4").string(), kVideo);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (SavedFile{folder_, "video-a.mp4"}));
    // Through another spelling of the same path.
    auto dotted = saved_file(root_, (root_ / "chat-1" / "." / std::string(kUuid) / "video-a.mp4").string(), kVideo);
    ASSERT_TRUE(dotted);
    EXPECT_EQ(*dotted, (SavedFile{folder_, "video-a.mp4"}));
}

TEST_F(SavedFiles, EveryOtherPathIsRefused) {
    // Added when an absolute path leads to no file, as when the agent copies "My%20Docs" out of
    // the link.
    const std::string hint = kRefused + " No file is at that path; use the plain path, not the encoded link.";
    struct Case {
        std::string name;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"relative", "chat-1/video-a.mp4", kRefused},
        {"the link form", (dir_.path() / "My%20Docs" / "agent-documents" / "chat-1" / std::string(kUuid) / "video-a.mp4").string(), hint},
        {"the draft", (folder_ / "draft.mp4").string(), kRefused},
        {"another tool's file", (folder_ / "video-a.html").string(), kRefused},
        {"too shallow", (root_ / "chat-1" / "stray.mp4").string(), kRefused},
        {"too deep", (folder_ / "deeper" / "video.mp4").string(), kRefused},
        {"not a result folder", (root_ / "chat-1" / "not-a-uuid" / "video.mp4").string(), kRefused},
        {"a link out of the root", (folder_ / "link.mp4").string(), kRefused},
        {"outside", (dir_.path() / "outside.mp4").string(), kRefused},
        {"a folder", folder_.string() + "/deeper", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = saved_file(root_, c.path, kVideo);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.expected);
    }
    // A missing root has its own ending, even though the file named here exists under another
    // root.
    EXPECT_EQ(saved_file(dir_.path() / "never", (folder_ / "video-a.mp4").string(), kVideo).error(),
              kRefused + " No document was saved yet.");
}

TEST(FolderMarks, OneCallAtATime) {
    auto first = FolderInUse::take("f-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(FolderInUse::take("f-1").error(), kFolderInUse);
    auto other = FolderInUse::take("f-2");
    EXPECT_TRUE(other);
    {
        // Moving hands the mark over: it is held while `moved` lives and freed at the end of the
        // block. The last take succeeds while `first` still exists, so a moved-from mark must hold
        // nothing.
        auto moved = std::move(*first);
        EXPECT_FALSE(FolderInUse::take("f-1"));
    }
    EXPECT_TRUE(FolderInUse::take("f-1"));
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core::saved
