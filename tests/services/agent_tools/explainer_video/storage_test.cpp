// The folder of a saved explainer video: names, the history each commit
// appends, strict reading of "metadata.json", the reservation of a folder and
// what a handle dropped without a commit leaves behind.
#include "services/agent_tools/explainer_video/storage/storage.hpp"

#include "platform/json/json.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tovalo::services::agent_tools::explainer_video::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Names the document folder, and metadata must repeat it as documentId.
constexpr std::string_view kId = "0b8f4c52-3f4e-4b0a-9a0e-2f1d4c5b6a7e";

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so callers that expect content fail on the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next line reads them. An existing file is replaced.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

scenes::Scene scene(std::string id) {
    scenes::Scene s;
    s.id = std::move(id);
    s.svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1920 1080'/>";
    s.duration_ms = 30000;
    s.narration = "Words.";
    return s;
}

// The numbers agree with scene(): one scene of 30000 ms, and 900 frames over those 30 seconds are
// 30 a second.
chat::contracts::ChatExplainerVideo facts(std::uint64_t revision) {
    chat::contracts::ChatExplainerVideo video;
    video.revision = revision;
    video.scenes = 1;
    video.duration_ms = 30000;
    video.frames_total = 900;
    video.frames_rendered = 900;
    video.review = chat::contracts::ChatWorkerReview{chat::contracts::ChatWorkerVisual::Checked, {"c"}, {}};
    return video;
}

// Every test gets a new fixture and with it an empty temporary directory, so the fixed session and
// document id cannot clash between tests.
class VideoDraftsTest : public ::testing::Test {
protected:
    // Returns the handle by move, and the caller's scope then decides when the folder's
    // reservation ends. EXPECT is used because ASSERT needs a function that returns void.
    VideoDrafts fresh(std::string_view title = "Hello, World: Part 2") {
        auto drafts = VideoDrafts::new_video(root(), "session-1", kId, title);
        EXPECT_TRUE(drafts) << drafts.error();
        return std::move(*drafts);
    }
    // Plays the part of the encoder: the draft and narration files must be in the folder before
    // drafts.commit turns the draft into the saved video. A failed ASSERT leaves this helper but
    // not the calling test.
    void commit(VideoDrafts& drafts, std::uint64_t revision, std::string_view brief = "Why.\nMore.",
                std::optional<std::string> run = "run-1") {
        write_file(drafts.folder() / kDraftFile, "mp4 bytes");
        write_file(drafts.folder() / kNarrationFile, "wav");
        auto done = drafts.commit({"session-1", std::move(run), "/project"}, "Title", brief, {scene("a")}, facts(revision));
        ASSERT_TRUE(done) << done.error();
    }
    fs::path root() const { return dir_.path() / "agent-documents"; }
    fs::path folder() const { return root() / "session-1" / std::string(kId); }
    // Reads the file anew on each call, so a value kept from before a commit stays as it was. A
    // missing file makes the parse throw, which fails the test.
    json metadata() const { return json::parse(read_file(folder() / kMetadataFile)); }

    tovalo::testing::TempDir dir_;
};

// The title is lowered and each run of other characters becomes one hyphen: "Hello, World: Part 2"
// gives hello-world-part-2.
TEST_F(VideoDraftsTest, ANewVideoIsNamedFromItsTitle) {
    {
        auto drafts = fresh();
        EXPECT_EQ(drafts.file_name(), "video-hello-world-part-2.mp4");
        EXPECT_EQ(drafts.folder(), folder());
        EXPECT_TRUE(fs::is_directory(folder()));
        // A new video has no metadata until its first commit.
        EXPECT_FALSE(drafts.metadata());
        commit(drafts, 1);
    }
    // Nothing of this title can be used in a name, so the hyphen and suffix are dropped too. It
    // takes another id because the first folder now holds a saved video.
    auto punctuation = VideoDrafts::new_video(root(), "session-1", "11111111-2222-4333-8444-555555555555", "?!…");
    ASSERT_TRUE(punctuation);
    EXPECT_EQ(punctuation->file_name(), "video.mp4");
    // A slash would split the session into two path levels, so it is refused before it can name a
    // folder.
    auto bad_session = VideoDrafts::new_video(root(), "a/b", kId, "T");
    ASSERT_FALSE(bad_session);
    EXPECT_EQ(bad_session.error(), "Session 'a/b' cannot name a document folder.");
}

TEST_F(VideoDraftsTest, CommitsAppendRevisionsAndKeepTheFirstTime) {
    {
        auto drafts = fresh();
        // A Windows line end and a missing run id go in here, and the stored revision must show
        // "Why." without the carriage return and a null runId.
        commit(drafts, 1, "Why.\r\nMore.", std::nullopt);
    }
    const fs::path video = folder() / "video-hello-world-part-2.mp4";
    EXPECT_EQ(read_file(video), "mp4 bytes");
    EXPECT_FALSE(fs::exists(folder() / kDraftFile));
    EXPECT_FALSE(fs::exists(folder() / kNarrationFile));
    json first = metadata();
    EXPECT_EQ(first["documentId"], kId);
    EXPECT_EQ(first["videoFile"], "video-hello-world-part-2.mp4");
    EXPECT_EQ(first["projectDirectory"], "/project");
    ASSERT_EQ(first["revisions"].size(), 1u);
    EXPECT_EQ(first["revisions"][0]["revision"], 1);
    // The first commit stamps both times with one value. Later commits must leave createdAt alone.
    EXPECT_EQ(first["revisions"][0]["savedAt"], first["createdAt"]);
    EXPECT_EQ(first["revisions"][0]["runId"], nullptr);
    EXPECT_EQ(first["revisions"][0]["brief"], "Why.");
    // The size of the saved file: "mp4 bytes" is 9 bytes long.
    EXPECT_EQ(first["revisions"][0]["videoBytes"], 9);
    EXPECT_EQ(first["revisions"][0]["facts"]["framesTotal"], 900);
    EXPECT_FALSE(first["revisions"][0]["facts"].contains("phase"));
    const std::string created = first["createdAt"];
    // Twenty characters ending in Z fit a UTC time in whole seconds, in the form
    // YYYY-MM-DDThh:mm:ssZ.
    EXPECT_EQ(created.size(), 20u);
    EXPECT_EQ(created.back(), 'Z');
    // Written indented, every object's members in byte order.
    const std::string text = read_file(folder() / kMetadataFile);
    // rfind with position 0 tests for a prefix. The member createdAt comes first because it sorts
    // before documentId and the rest.
    EXPECT_EQ(text.rfind("{\n  \"createdAt\"", 0), 0u) << text;

    // Each pass reopens the video by its path, finds the previous revision last in the history and
    // appends one more. The handle dies at the end of the pass, which frees the folder for the
    // next one.
    for (std::uint64_t next : {2u, 3u}) {
        auto reopened = VideoDrafts::open_saved(root(), video.string());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(reopened->metadata()->revisions.back().revision, next - 1);
        commit(*reopened, next);
    }
    json third = metadata();
    ASSERT_EQ(third["revisions"].size(), 3u);
    EXPECT_EQ(third["revisions"][2]["revision"], 3);
    EXPECT_EQ(third["revisions"][2]["runId"], "run-1");
    EXPECT_EQ(third["createdAt"], created);
}

// The limit is 240 characters, not bytes: "é" takes two bytes in UTF-8, yet 239 more letters still
// fit after it. A brief that starts with a line end is stored as an empty string.
TEST_F(VideoDraftsTest, TheStoredBriefIsItsFirstLineCut) {
    const std::string long_line(300, 'b');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {long_line + "\nrest", std::string(240, 'b')}, {"\nsecond", ""}, {"one\r\ntwo", "one"}, {"é" + long_line, "é" + std::string(239, 'b')}};
    for (const auto& [brief, stored] : cases) EXPECT_EQ(brief_line(brief), stored);
}

TEST_F(VideoDraftsTest, AFolderServesOneCallAtATime) {
    {
        auto drafts = fresh();
        commit(drafts, 1);
    }
    const std::string video = (folder() / "video-hello-world-part-2.mp4").string();
    // The optional lets the test drop the handle at a chosen point, between the refused call and
    // the one that succeeds.
    std::optional<VideoDrafts> first;
    first.emplace(std::move(*VideoDrafts::open_saved(root(), video)));
    auto second = VideoDrafts::open_saved(root(), video);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "This file is being revised by another call. Wait for that call to end.");
    // Destroying the handle releases the folder. No commit is needed for that.
    first.reset();
    auto third = VideoDrafts::open_saved(root(), video);
    EXPECT_TRUE(third) << third.error();
}

TEST_F(VideoDraftsTest, DroppedDraftsLeaveTheSavedVideo) {
    {
        auto drafts = fresh();
        write_file(drafts.folder() / kDraftFile, "half");
    }
    // A new video that was never committed takes its whole folder with it, so fresh() can create
    // the same one again below.
    EXPECT_FALSE(fs::exists(folder()));

    {
        auto drafts = fresh();
        commit(drafts, 1);
    }
    const fs::path video = folder() / "video-hello-world-part-2.mp4";
    const std::string saved_metadata = read_file(folder() / kMetadataFile);
    {
        // For a video that was saved before, dropping the handle removes just the working files.
        // The MP4 and the metadata must keep their bytes.
        auto reopened = VideoDrafts::open_saved(root(), video.string());
        ASSERT_TRUE(reopened);
        write_file(folder() / kDraftFile, "newer");
        write_file(folder() / kNarrationFile, "wav");
    }
    EXPECT_FALSE(fs::exists(folder() / kDraftFile));
    EXPECT_FALSE(fs::exists(folder() / kNarrationFile));
    EXPECT_EQ(read_file(video), "mp4 bytes");
    EXPECT_EQ(read_file(folder() / kMetadataFile), saved_metadata);
    // Opening once more shows that the dropped handle also gave up its reservation.
    EXPECT_TRUE(VideoDrafts::open_saved(root(), video.string()));
}

TEST_F(VideoDraftsTest, SavedMetadataMustBeReadableAndMatchThePath) {
    {
        auto drafts = fresh();
        commit(drafts, 1);
    }
    const fs::path video = folder() / "video-hello-world-part-2.mp4";
    const json good = metadata();
    // Overwrites the metadata and reports how opening the video went, as the error text or
    // "opened". A handle that did open is destroyed on return, so the folder is free for the next
    // case.
    auto refusal = [&](const json& stored) {
        write_file(folder() / kMetadataFile, stored.dump(2));
        auto opened = VideoDrafts::open_saved(root(), video.string());
        return opened ? std::string("opened") : opened.error();
    };
    json extra = good;
    extra["note"] = 1;
    EXPECT_EQ(refusal(extra).rfind("unknown field `note`", 0), 0u) << refusal(extra);
    // Unknown members are refused inside a revision as well, not just at the top level.
    json revision_extra = good;
    revision_extra["revisions"][0]["note"] = 1;
    EXPECT_EQ(refusal(revision_extra).rfind("unknown field `note`", 0), 0u);
    json missing = good;
    missing.erase("createdAt");
    EXPECT_EQ(refusal(missing), "missing field `createdAt`");
    // The error for a wrong type names the structure that was expected.
    json wrong_type = good;
    wrong_type["revisions"][0] = 5;
    EXPECT_NE(refusal(wrong_type).find("struct VideoRevision"), std::string::npos) << refusal(wrong_type);
    // From here the JSON reads well but disagrees with the path or has no history. These cases
    // share one message, and each changes a single member of the good copy.
    json other_file = good;
    other_file["videoFile"] = "video-other.mp4";
    EXPECT_EQ(refusal(other_file), kMetadataMismatch);
    json no_revisions = good;
    no_revisions["revisions"] = json::array();
    EXPECT_EQ(refusal(no_revisions), kMetadataMismatch);
    json other_id = good;
    other_id["documentId"] = "33333333-2222-4333-8444-555555555555";
    EXPECT_EQ(refusal(other_id), kMetadataMismatch);
    // The project directory and the run id are optional: without them the file still opens, and
    // both read as nullopt.
    json no_directory = good;
    no_directory.erase("projectDirectory");
    no_directory["revisions"][0].erase("runId");
    EXPECT_EQ(refusal(no_directory), "opened");
    auto read = read_metadata_text(no_directory.dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->project_directory, std::nullopt);
    EXPECT_EQ(read->revisions[0].run_id, std::nullopt);
    // A repeated member makes the file unreadable.
    write_file(folder() / kMetadataFile, R"({"documentId": "a", "documentId": "b"})");
    // The repeated member had to be written as raw text, because a json object holds each key
    // once.
    auto repeated = VideoDrafts::open_saved(root(), video.string());
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `documentId`");
    // The draft name is never a saved video.
    auto draft = VideoDrafts::open_saved(root(), (folder() / kDraftFile).string());
    ASSERT_FALSE(draft);
    EXPECT_NE(draft.error().find("videoPath must be the `path` of an earlier result of this tool: an MP4 file"),
              std::string::npos);
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::storage
