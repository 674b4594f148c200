// "start_video_analysis_run" through the program's dispatcher: argument
// checks, the Gemini key, the system prompt from the product server or the
// built-in one, and the direct and chunked ways on clips made by ffmpeg.
#include "commands/media/video_analysis/run.hpp"

#include "commands/media/video_analysis/video_fixture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tovalo::commands::media::video_analysis {
namespace {

using namespace std::chrono_literals;
using testing::gemini_text;
using testing::json;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::FakeProductServer;
using tovalo::testing::ScopedEnv;
namespace fs = std::filesystem;

// Runs the video analysis command end to end and compares both what the caller gets back and what
// the scripted Gemini API received. A test first sets up its replies, key and, where wanted, the
// prompt server, since the call uses whatever is in place when it starts. Clips take one of two
// ways: one request for the whole recording, or one request per chunk with the answers joined and
// the token counts added up. The captured log tells which way or which prompt was chosen, and the
// chunk directories are looked for after the call. One plain test calls the choosing function
// directly with numbers.
constexpr std::string_view kGeneratePath = "/v1beta/models/gemini-3.5-flash:generateContent";

class VideoAnalysisRun : public testing::VideoCommandTest {
protected:
    // Index 0 is the first matching request since the last gemini() call. A missing request fails
    // the test softly, because ASSERT cannot be used in a function that returns a value, and a
    // null value is handed back instead of reading past the end.
    json sent_request(std::size_t i = 0) {
        const auto seen = gemini_->requests_to("POST", kGeneratePath);
        EXPECT_GT(seen.size(), i);
        return seen.size() > i ? json::parse(seen[i].body) : json();
    }
    static std::string system_text(const json& request) {
        // The null default turns an object without this path into a failed expectation that prints
        // the request, where a plain lookup would throw.
        const auto text = request.value(json::json_pointer("/system_instruction/parts/0/text"), json());
        EXPECT_TRUE(text.is_string()) << request.dump().substr(0, 2000);
        return text.is_string() ? text.get<std::string>() : std::string();
    }
};

TEST_F(VideoAnalysisRun, BlankFieldsFailInTheOrderProjectVideoPrompt) {
    // Each row leaves its own field and the later ones blank, so the message shows which check
    // runs first: the first row has three blank fields and must name the project directory.
    // Spaces, a newline and a tab count as blank.
    const struct {
        const char* directory;
        const char* path;
        const char* prompt;
        const char* message;
    } cases[] = {
        {"  ", "", "", "Validation error: Project directory is required"},
        {"/p", " \n", "", "Validation error: Video path is required"},
        {"/p", "/v.mp4", "\t", "Validation error: Video analysis prompt is required"},
    };
    for (const auto& c : cases) {
        auto args = run_args(c.path, c.prompt);
        args["projectDirectory"] = c.directory;
        EXPECT_EQ(message_of(call("start_video_analysis_run", args)), c.message);
    }
    // The length is given because a string built from the bare literal would end at the NUL: 6
    // characters, the NUL and 4 more make 11.
    auto nul = run_args(std::string("/v.mp4\0.txt", 11));
    EXPECT_EQ(message_of(call("start_video_analysis_run", nul)), "Validation error: Path must not contain NUL characters");
    // A missing argument never reaches the run.
    auto missing = run_args("/v.mp4");
    // The refusal must name the absent argument; the exact wording is left open, unlike for the
    // blank fields above.
    missing.erase("framerate");
    const auto refused = call("start_video_analysis_run", missing);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("framerate"), std::string::npos) << refused.json;
}

TEST_F(VideoAnalysisRun, WithoutAGeminiKeyItFailsBeforeTheFileIsLookedAt) {
    // An empty script still starts a fake API, which the request count below needs to prove that
    // nothing was sent.
    gemini({});
    const auto answer = call("start_video_analysis_run", run_args((dir_.path() / "missing.mp4").string()));
    EXPECT_EQ(json_of(answer)["code"], "KEYRING_ERROR");
    EXPECT_EQ(message_of(answer),
              "Keyring error: Gemini API key is not configured. Save it in Settings before running video analysis.");
    EXPECT_TRUE(gemini_->requests().empty());

    // The same missing file now gives the file error, so the key was the first thing checked and
    // not the path.
    put_gemini_key();
    EXPECT_EQ(message_of(call("start_video_analysis_run", run_args((dir_.path() / "missing.mp4").string()))),
              fmt::format("File system error: Failed to read video metadata '{}': No such file or directory",
                          (dir_.path() / "missing.mp4").string()));
}

TEST_F(VideoAnalysisRun, AShortClipGoesDirectWithTheServersPromptAndTheReplysOwnTotal) {
    put_gemini_key("user-key");
    select_server();
    // The two placeholders are filled in before sending: the project directory becomes /p and the
    // task type video_analysis.
    server_.script(testing::default_prompt_path("video_analysis"),
                   {FakeProductServer::Step(200, testing::default_prompt_json("video_analysis",
                                                                             "Watch {{PROJECT_DIRECTORY}} for {{TASK_TYPE}}."))});
    FakeGeminiApi::Script script;
    // 10 and 5 add up to 15, so a total of 99 in the answer can come from nowhere but the reply.
    script.generate_content = {gemini_text("  The user clicks Save.  ", 10, 5, 99)};
    gemini(std::move(script));
    const auto clip = testing::make_clip(dir_.path(), "clip.mp4", 2);

    // Path and prompt carry blanks around them, the duration is 0 for unknown and the frame rate
    // is 0.0. The checks below expect trimmed texts and a rate of 1.
    const auto answer = call("start_video_analysis_run", run_args("  " + clip.string() + " \n", " What broke? ", 0, 0.0));
    ASSERT_TRUE(answer.ok) << answer.json;
    // Comparing the whole text also pins the order of the fields and shows that a direct run
    // answers without a "chunks" field.
    EXPECT_EQ(answer.json,
              R"({"analysis":"The user clicks Save.","usage":{"promptTokens":10,"completionTokens":5,"totalTokens":99}})");
    const auto request = sent_request();
    EXPECT_EQ(system_text(request), "Watch /p for video_analysis.");
    const auto& parts = request["contents"][0]["parts"];
    EXPECT_EQ(parts[0]["videoMetadata"]["fps"], 1);
    EXPECT_EQ(parts[1]["text"], "What broke?");
    // The tolerance admits a single-precision 0.4, which is not equal to the double 0.4.
    EXPECT_NEAR(request["generation_config"]["temperature"].get<double>(), 0.4, 1e-6);
    EXPECT_EQ(gemini_->requests()[0].header("x-goog-api-key"), "user-key");
    // The newline right after the path shows that the logged path is the trimmed one.
    EXPECT_NE(platform::log::capture_peek().find("Analyzing video directly with Gemini: " + clip.string() + "\n"),
              std::string::npos);
}

TEST_F(VideoAnalysisRun, WithoutAServerPromptTheBuiltInOneIsSent) {
    // The comparisons below take their expected text from this same function and would not notice
    // if it changed; the length catches an edit that adds or drops characters.
    EXPECT_EQ(builtin_video_analysis_system_prompt().size(), 624u);
    put_gemini_key();
    const auto clip = testing::make_clip(dir_.path(), "clip.mp4", 2);
    FakeGeminiApi::Script script;
    // One reply for each of the three runs below, whose requests are then read back by index 0, 1
    // and 2.
    script.generate_content = {gemini_text("one"), gemini_text("two"), gemini_text("three")};
    gemini(std::move(script));

    // No server client registered: composing fails, and says so.
    ASSERT_TRUE(call("start_video_analysis_run", run_args(clip.string(), "p", 2000)).ok);
    EXPECT_EQ(system_text(sent_request(0)), builtin_video_analysis_system_prompt());
    const std::string warned = platform::log::capture_take();
    EXPECT_NE(warned.find("Using built-in video analysis prompt after server prompt resolution failed: Internal error: "
                          "ServerProxyClient RwLock not managed in application state"),
              std::string::npos)
        << warned;

    // The server has no prompt for the task (404), or one of blanks: no warning.
    select_server();
    // The steps are used in turn: the first of the next two runs meets the 404, the second the
    // blank prompt.
    server_.script(testing::default_prompt_path("video_analysis"),
                   {FakeProductServer::Step(404, "{}"),
                    FakeProductServer::Step(200, testing::default_prompt_json("video_analysis", " \n "))});
    // Capturing starts anew, so the search below covers these two runs and not the warning already
    // taken from the first one.
    platform::log::capture_start();
    ASSERT_TRUE(call("start_video_analysis_run", run_args(clip.string(), "p", 2000)).ok);
    ASSERT_TRUE(call("start_video_analysis_run", run_args(clip.string(), "p", 2000)).ok);
    EXPECT_EQ(system_text(sent_request(1)), builtin_video_analysis_system_prompt());
    EXPECT_EQ(system_text(sent_request(2)), builtin_video_analysis_system_prompt());
    EXPECT_EQ(platform::log::capture_take().find("Using built-in video analysis prompt"), std::string::npos);
    // Two requests for two runs: the 404 did not keep the second run from asking again.
    EXPECT_EQ(server_.requests(testing::default_prompt_path("video_analysis")).size(), 2u);
}

TEST(VideoAnalysisWay, ThresholdAndUploadLimitDecideWhetherOneRequestTakesItAll) {
    constexpr std::uint64_t kLimit = 94'371'840;
    // Both bounds are inclusive: 120,000 ms against 120 s is direct and 1 ms more is not; the same
    // holds for one byte over the limit. The last row guards the change from seconds to
    // milliseconds: the greatest threshold times 1000 wraps to 2^64 - 1000, which as a signed
    // number is -1000 and would wrongly ask for chunks.
    const struct {
        std::int64_t duration_ms;
        std::uint64_t size;
        std::uint64_t threshold;
        bool direct;
    } cases[] = {
        {120'000, kLimit, 120, true},
        {120'001, kLimit, 120, false},
        {120'000, kLimit + 1, 120, false},
        {1, 1, 0, false}, // a threshold of 0 chunks every recording of known duration
        {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(analyzes_directly(c.duration_ms, c.size, c.threshold, kLimit), c.direct) << c.duration_ms << " " << c.size;
}

TEST_F(VideoAnalysisRun, ALongClipIsAnalysedInChunksAndItsChunkDirectoryIsGone) {
    // These settings must be in place before the call and last until the end of the test; they
    // turn a clip of three seconds into three chunks.
    testing::OneSecondChunks one_second;
    put_gemini_key();
    FakeGeminiApi::Script script;
    // The replies are equal, so the result does not depend on which chunk sends its request first.
    script.generate_content = {gemini_text("part", 1, 2, 3), gemini_text("part", 1, 2, 3), gemini_text("part", 1, 2, 3)};
    gemini(std::move(script));
    const auto clip = testing::make_clip(dir_.path(), "long.mp4", 3);

    const auto answer = call("start_video_analysis_run", run_args(clip.string(), "p", 0, 10.0));
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto body = json_of(answer);
    EXPECT_EQ(body["analysis"], "part\n\npart\n\npart");
    // Sums over three chunks: 3 x 1, 3 x 2 and 3 x 3.
    EXPECT_EQ(body["usage"], (json{{"promptTokens", 3}, {"completionTokens", 6}, {"totalTokens", 9}}));
    ASSERT_EQ(body["chunks"].size(), 3u);
    // Searched in the raw text to pin the field order too. Indexes start at 0, so the second chunk
    // has index 1 and covers 1000 to 2000 ms.
    EXPECT_NE(answer.json.find(R"({"index":1,"startMs":1000,"endMs":2000,"filename":"chunk_00001.mp4"})"),
              std::string::npos)
        << answer.json;
    EXPECT_TRUE(chunk_dirs().empty());
    EXPECT_NE(platform::log::capture_peek().find("Split video into 3 chunks for direct analysis"), std::string::npos);
}

TEST_F(VideoAnalysisRun, TheSecondOfThreeChunksFailingFailsTheRunAndLeavesNoChunks) {
    testing::OneSecondChunks one_second;
    // With one chunk at a time the replies meet the chunks in order, so the 403 surely falls on
    // the second.
    ScopedEnv one_at_a_time("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "1");
    put_gemini_key();
    FakeGeminiApi::Script script;
    // The third reply is a good one: a run that went on after the refusal would not fail for want
    // of an answer.
    script.generate_content = {gemini_text("A"), tovalo::testing::Reply::status(403, "quota"), gemini_text("C")};
    gemini(std::move(script));
    const auto clip = testing::make_clip(dir_.path(), "long.mp4", 3);

    const auto answer = call("start_video_analysis_run", run_args(clip.string()));
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(message_of(answer).find("403"), std::string::npos) << answer.json;
    EXPECT_TRUE(chunk_dirs().empty());
}

TEST_F(VideoAnalysisRun, TwoRunsStartedTogetherKeepToTheirOwnChunks) {
    testing::OneSecondChunks one_second;
    put_gemini_key();
    FakeGeminiApi::Script script;
    // Replies are chosen by the prompt found in the request, as the order of requests from two
    // runs is not known. The 100 ms delay makes the runs overlap.
    script.generate_by_body = {{"first run", gemini_text("one"), 100ms}, {"second run", gemini_text("two"), 100ms}};
    gemini(std::move(script));
    // The clips differ in length, so a chunk taken from the other run would change the number of
    // parts, three against two.
    const auto a = testing::make_clip(dir_.path(), "a.mp4", 3);
    const auto b = testing::make_clip(dir_.path(), "b.mp4", 2);

    // The futures are kept in variables because the destructor of a discarded one would wait for
    // its run, and the two would go one after the other.
    auto first = std::async(std::launch::async, [&] { return call("start_video_analysis_run", run_args(a.string(), "first run")); });
    auto second = std::async(std::launch::async, [&] { return call("start_video_analysis_run", run_args(b.string(), "second run")); });
    const auto one = first.get();
    const auto two = second.get();
    ASSERT_TRUE(one.ok) << one.json;
    ASSERT_TRUE(two.ok) << two.json;
    EXPECT_EQ(json_of(one)["analysis"], "one\n\none\n\none");
    EXPECT_EQ(json_of(two)["analysis"], "two\n\ntwo");
    EXPECT_TRUE(chunk_dirs().empty());
}

TEST_F(VideoAnalysisRun, AnUnknownDurationIsProbedAndAFileWithoutOneFails) {
    put_gemini_key();
    gemini({});
    // A known container that holds no video.
    const auto not_video = dir_.path() / "notes.mp4";
    // The literal is split after \x18 because a hex escape takes in the hex digits that follow,
    // and "f" is one. The length of 24 keeps the NUL bytes. The temporary stream closes at the end
    // of the statement, so the file is complete before the call.
    std::ofstream(not_video, std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24)
                                                << "not a video";
    const auto answer = call("start_video_analysis_run", run_args(not_video.string()));
    EXPECT_EQ(json_of(answer)["code"], "PROCESSING_ERROR");
    EXPECT_TRUE(message_of(answer).starts_with("Processing error: FFprobe failed: ")) << answer.json;

    // A playlist under a video's name: what it names is neither measured nor sent.
    const auto playlist = dir_.path() / "list.mp4";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" << not_video.string() << "\n";
    const auto refused = call("start_video_analysis_run", run_args(playlist.string()));
    // The code differs from the one above: a playlist is refused as input, while the broken
    // container gets as far as ffprobe and fails there.
    EXPECT_EQ(json_of(refused)["code"], "VALIDATION_ERROR") << refused.json;
    EXPECT_NE(message_of(refused).find("This media format is not accepted."), std::string::npos) << refused.json;
    EXPECT_TRUE(gemini_->requests().empty());
}

} // namespace
} // namespace tovalo::commands::media::video_analysis
