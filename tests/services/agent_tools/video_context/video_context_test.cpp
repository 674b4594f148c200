// The video context tool: its arguments in their order, the checks before
// anything is read, the roots a local video must lie under, and calls through
// the program's dispatcher that reach the extraction over the scripted Gemini API.
#include "services/agent_tools/video_context/video_context.hpp"

#include "commands/media/video_analysis/gemini_endpoint.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"

#include <fstream>

namespace tovalo::services::agent_tools::video_context {
namespace {

using nlohmann::json;
using testing_support::claude_routing;
using testing_support::reply_success;
using testing_support::reply_text;
using tovalo::testing::FakeGeminiApi;
namespace fs = std::filesystem;
namespace extraction = commands::media::video_analysis::extraction;

TEST(VideoContextArguments, AreReadInOrderWithTheirOwnTexts) {
    // A complete, valid set of arguments. Each case changes as little of it as possible, so the
    // expected text belongs to that change; the blanks around source and goal test the trimming.
    const json base = {{"sourceType", "youtube_url"}, {"source", " https://youtu.be/x "}, {"intent", "tutorial"},
                       {"goal", " learn "}};
    // Returns a changed copy of the base: a null removes the key, any other value replaces or adds
    // it. A case can therefore test a missing argument but not one that is null.
    auto with = [&](json changes) {
        json out = base;
        for (auto& [key, value] : changes.items()) {
            if (value.is_null()) out.erase(key);
            else out[key] = value;
        }
        return out;
    };
    // Where two arguments are wrong, the expected text shows which is checked first: with intent
    // "Tutorial" and type "dvd" the intent is reported. Consent given as the string "true" counts
    // as missing, whereas the boolean false gets a text of its own.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::array(), "sourceType is required."},
        {with({{"sourceType", nullptr}}), "sourceType is required."},
        {with({{"source", "  "}}), "source is required."},
        {with({{"intent", "Tutorial"}, {"sourceType", "dvd"}}), "Unsupported video extraction intent: Tutorial."},
        {with({{"goal", 3}}), "goal is required."},
        {with({{"sourceType", "local_file"}, {"localFileConsent", "true"}}), "localFileConsent is required."},
        {with({{"sourceType", "local_file"}}), "localFileConsent is required."},
        {with({{"sourceType", "local_file"}, {"localFileConsent", false}}),
         "localFileConsent must be true for local_file video extraction."},
        {with({{"sourceType", "video_url"}}), "mimeType is required."},
        {with({{"sourceType", " dvd "}}), "Unsupported video sourceType: dvd."},
    };
    for (const auto& [arguments, text] : refused) {
        auto parsed = parse_video_context_tool_arguments(arguments);
        ASSERT_FALSE(parsed) << arguments.dump();
        EXPECT_EQ(parsed.error(), text) << arguments.dump();
    }
    // A mimeType given for a YouTube video is accepted and left out of the source. The intent is
    // trimmed, but its case matters, as the refused "Tutorial" above shows.
    auto youtube = parse_video_context_tool_arguments(with({{"mimeType", "video/mp4"}, {"intent", "  meeting "}}));
    ASSERT_TRUE(youtube) << youtube.error();
    EXPECT_EQ(youtube->source, extraction::VideoExtractionSource(extraction::YoutubeVideoSource{"https://youtu.be/x"}));
    EXPECT_EQ(youtube->intent, extraction::GeminiVideoExtractionIntent::Meeting);
    EXPECT_EQ(youtube->goal, "learn");
    // The consent flag matters for local files alone, so false does not stop a remote video.
    auto remote = parse_video_context_tool_arguments(
        with({{"sourceType", "video_url"}, {"mimeType", " video/ogg "}, {"localFileConsent", false}}));
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->source,
              extraction::VideoExtractionSource(extraction::RemoteVideoSource{"https://youtu.be/x", "video/ogg"}));
    // The schema requires just the four arguments that every source type needs. mimeType and
    // localFileConsent depend on the type, so the parser enforces them.
    EXPECT_EQ(tool_spec()["inputSchema"]["required"], json::array({"sourceType", "source", "intent", "goal"}));
}

// Sends calls through the dispatcher with a project directory and a sibling directory outside it,
// while a fake Gemini API can take the place of the real one.
class VideoContextCall : public testing_support::AppToolsTest {
protected:
    void SetUp() override {
        AppToolsTest::SetUp();
        fs::create_directories(project);
        fs::create_directories(outside);
        offer();  // remembers the handle
    }
    // Starts a fake with the given script and directs the extraction to it. The returned reference
    // is good until the next call of this method, which destroys that fake.
    FakeGeminiApi& gemini(FakeGeminiApi::Script script) {
        origin.reset();  // the scope is not nested: the old one ends first
        fake = std::make_unique<FakeGeminiApi>(std::move(script));
        origin = std::make_unique<commands::media::video_analysis::ScopedVideoGeminiOriginForTests>(fake->origin());
        return *fake;
    }
    // The content is plain text, so what these tests decide about a local video rests on its path
    // and not on its format.
    static fs::path write(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "not really a video";
        return path;
    }
    // Everything but the path is valid and the consent is given, which leaves the path as the one
    // reason for a refusal.
    static json local(const fs::path& path) {
        return {{"sourceType", "local_file"}, {"source", path.string()}, {"localFileConsent", true},
                {"intent", "tutorial"}, {"goal", "fix the build"}};
    }
    // The route has a session and a project but no run.
    json call_from_project(json arguments) {
        return call("extract_video_context", std::move(arguments), claude_routing("s-1", std::nullopt, project.string()));
    }

    fs::path project = dir_.path() / "project";
    fs::path outside = dir_.path() / "outside";
    std::unique_ptr<FakeGeminiApi> fake;
    // Declared after fake, and so destroyed before it: the redirected origin ends while the server
    // it names still exists.
    std::unique_ptr<commands::media::video_analysis::ScopedVideoGeminiOriginForTests> origin;
};

TEST_F(VideoContextCall, ASessionWithoutAProjectIsRefusedBeforeTheStoreIsRead) {
    // A read of the secret store would now fail with an error of its own. Getting the text about
    // the project instead shows that this check comes earlier.
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    const auto reply = call("extract_video_context", local(write(project / "clip.mp4")), claude_routing("s-1"));
    EXPECT_FALSE(reply_success(reply));
    EXPECT_EQ(reply_text(reply), kNoProjectDirectory);
}

TEST_F(VideoContextCall, ALocalVideoOutsideTheAllowedRootsIsNeverSent) {
    // With a key saved, the refusals below cannot come from a missing key.
    put_gemini_key("k");
    auto& api = gemini({});
    const std::string refused =
        "Video context extraction failed: Validation error: Local video path must be inside the session's project "
        "directory or a file recorded, dropped or pasted in Tovalo.";
    const auto stranger = write(outside / "secret.mp4");
    fs::create_symlink(stranger, project / "link.mp4");
    fs::create_directories(project / "folder.mp4");
    // The cases are a path under neither root, an existing file outside, a link in the project
    // that leads outside, a directory named like a video, and a path that climbs out with "..".
    // The link and the ".." start with the project's path, so comparing prefixes of the written
    // path would let them through.
    for (const fs::path& path : {fs::path("/home/user/.config/x.mp4"), stranger, project / "link.mp4",
                                project / "folder.mp4", project / ".." / "outside" / "secret.mp4"}) {
        EXPECT_EQ(reply_text(call_from_project(local(path))), refused) << path;
    }
    // A relative path has a text of its own; it is not resolved against the project, although a
    // file of that name could lie there.
    EXPECT_EQ(reply_text(call_from_project(local("clip.mp4"))),
              "Video context extraction failed: Validation error: Local video path must be absolute.");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(VideoContextCall, VideosOfTheProjectAndOfTovaloReachTheExtraction) {
    put_gemini_key("k");
    FakeGeminiApi::Script script;
    // One scripted reply for each of the two calls below, the first for the project's clip and the
    // second for the recording.
    script.interactions = {FakeGeminiApi::video_extraction_reply("Fixing builds"),
                           FakeGeminiApi::video_extraction_reply("Recorded")};
    auto& api = gemini(std::move(script));
    const auto clip = write(project / "media" / "clip.mp4");
    const auto reply = call_from_project(local(clip));
    ASSERT_TRUE(reply_success(reply)) << reply.dump();
    const std::string text = reply_text(reply);
    // The line for the run stays in the text with nothing after it, because the route has no run.
    EXPECT_TRUE(text.starts_with("Video context extracted.\nSession: s-1\nRun: \n\n")) << text;
    EXPECT_NE(text.find("Source: " + clip.string()), std::string::npos) << text;
    EXPECT_NE(text.find("Run make test"), std::string::npos);

    // This file lies outside the project, in the videos directory of the app's local data, which
    // is accepted as a root besides the project.
    const auto recorded = write(app->directories().local_data / "videos" / "take.mp4");
    EXPECT_TRUE(reply_success(call_from_project(local(recorded))));
    EXPECT_EQ(api.requests_to("POST", "/v1beta/interactions").size(), 2u);
}

TEST_F(VideoContextCall, ExtractionFailuresAreAnsweredWithTheirDisplayText) {
    auto& api = gemini({});
    // No key has been saved yet. The clip is valid and lies in the project, so the call gets past
    // the path check and fails for want of the key.
    EXPECT_EQ(reply_text(call_from_project(local(write(project / "clip.mp4")))),
              "Video context extraction failed: Keyring error: Gemini API key is not configured. Save it in Settings "
              "before extracting video context.");
    put_gemini_key("k");
    // The argument parser takes "video/ogg" as it stands; the extraction refuses it. That is why
    // the text has the prefix of a failed extraction, and why the key is saved first.
    json remote = {{"sourceType", "video_url"}, {"source", "https://example.com/v.ogg"}, {"mimeType", "video/ogg"},
                   {"intent", "meeting"}, {"goal", "decisions"}};
    EXPECT_EQ(reply_text(call_from_project(remote)),
              "Video context extraction failed: Validation error: Unsupported remote video MIME type: video/ogg");
    EXPECT_TRUE(api.requests().empty());
}

} // namespace
} // namespace tovalo::services::agent_tools::video_context
