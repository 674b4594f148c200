// The explainer video tool's progress and result.
#include "chat/presentation/content/app_tools/known_tools/explainer_videos.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos {
namespace {

// Feeds result texts and progress states of the explainer video tool to the functions that turn
// them into chat text. A finished call starts from the presentation built for the call, and the
// output then fills in file, status or failure reason according to the outcome. A running call
// instead has its activity row updated in place from the current phase. This JSON object is the
// shared progress record that the result tests embed under "explainerVideo".
constexpr const char* kVideo =
    R"({"engine":"codex","phase":"encoding","revision":3,"scenes":4,"durationMs":9000,"framesRendered":90,"framesTotal":90})";

// Stands for the presentation made when the call began. The body is marked "dropped" because text
// from the call must not show up in the result; only a failure reason may take its place.
AppToolCallPresentation call(std::optional<std::string> subtitle) {
    return AppToolCallPresentation{.title = "Create explainer video",
                                   .subtitle = std::move(subtitle),
                                   .body = "dropped",
                                   .arguments = "dropped",
                                   .has_detail_view = false,
                                   .tool = KnownAppTool::CreateExplainerVideo};
}

TEST(ExplainerVideoOutput, CompletedResult) {
    // The unknown key "extra" is there to show that additional fields do not make the result
    // unreadable.
    const std::string output = std::string(R"({"title":"Flow","path":"/home/u/videos/flow.mp4","extra":1,"explainerVideo":)") +
                               kVideo + "}";
    auto out = explainer_video_output(call(std::nullopt), output, VideoOutcome::Completed);
    EXPECT_EQ(out.title, "Create explainer video");
    EXPECT_EQ(out.subtitle, "Flow");
    EXPECT_EQ(out.status, "Revision 3");
    EXPECT_EQ(out.body, std::nullopt);
    EXPECT_EQ(out.video, (ExplainerVideoFile{"/home/u/videos/flow.mp4", "Flow"}));
    // The file facts are derived from the path: its last part becomes the name, while folder and
    // line number stay empty.
    ASSERT_TRUE(out.video_file);
    EXPECT_EQ(out.video_file->path, "/home/u/videos/flow.mp4");
    EXPECT_EQ(out.video_file->name, "flow.mp4");
    EXPECT_EQ(out.video_file->display_folder, std::nullopt);
    EXPECT_EQ(out.video_file->line_number, std::nullopt);
    ASSERT_TRUE(out.explainer_video);
    EXPECT_EQ(out.explainer_video->revision, 3u);
    EXPECT_FALSE(out.text_output);
    EXPECT_EQ(out.tool, KnownAppTool::CreateExplainerVideo);

    // A subtitle already present from the call wins over the title in the result, which only fills
    // a gap.
    out = explainer_video_output(call(std::string("Given")), output, VideoOutcome::Completed);
    EXPECT_EQ(out.subtitle, "Given");
}

// The result is read as a whole or not at all. With path missing, the title that is present is not
// used either, so subtitle, status and video all stay empty.
TEST(ExplainerVideoOutput, MissingPathOrOtherOutcome) {
    const std::string without_path = std::string(R"({"title":"Flow","explainerVideo":)") + kVideo + "}";
    const auto out = explainer_video_output(call(std::nullopt), without_path, VideoOutcome::Completed);
    EXPECT_EQ(out.subtitle, std::nullopt);
    EXPECT_EQ(out.status, std::nullopt);
    EXPECT_EQ(out.video, std::nullopt);
    EXPECT_EQ(out.explainer_video, std::nullopt);
    // An empty object lacks several fields; the error names title.
    EXPECT_EQ(read_video_result(nlohmann::json::object()).error().detail(), "missing field `title`");

    const std::string full = std::string(R"({"title":"Flow","path":"/v.mp4","explainerVideo":)") + kVideo + "}";
    // A complete result is still ignored when the outcome is neither completed nor failed.
    EXPECT_EQ(explainer_video_output(call(std::nullopt), full, VideoOutcome::Other).video, std::nullopt);
}

TEST(ExplainerVideoOutput, Failures) {
    const std::string failure =
        std::string(R"({"error":"Browser `render` failed: `ffmpeg` exited\nmore","explainerVideo":)") + kVideo + "}";
    // The reason is cut down in steps: only the first line is used, the "Browser `render` failed:"
    // lead is removed, and the backticks around ffmpeg go. The progress record is still read, but
    // a failed call gets no "Revision 3".
    auto out = explainer_video_output(call(std::nullopt), failure, VideoOutcome::Failed);
    EXPECT_EQ(out.body, "ffmpeg exited");
    ASSERT_TRUE(out.explainer_video);
    EXPECT_EQ(out.status, std::nullopt);

    // Output that is not JSON is used as plain text, again with its first line only.
    out = explainer_video_output(call(std::nullopt), std::string("Renderer crashed\nstack"), VideoOutcome::Failed);
    EXPECT_EQ(out.body, "Renderer crashed");
    EXPECT_EQ(out.explainer_video, std::nullopt);

    // The same text under a completed outcome is no failure reason, so the body stays empty.
    out = explainer_video_output(call(std::nullopt), std::string("Renderer crashed"), VideoOutcome::Completed);
    EXPECT_EQ(out.body, std::nullopt);
}

TEST(ExplainerVideoProgress, SignalFollowsThePhase) {
    models::blocks::ChatPresentationActivity activity;
    activity.display.signal = "old";
    // A leftover file reference that the progress update has to clear.
    activity.file_references.emplace_back();
    contracts::ChatExplainerVideo video;
    video.phase = contracts::ChatExplainerVideoPhase::Rendering;
    video.frames_rendered = 12;
    video.frames_total = 90;
    show_explainer_video_progress(activity, video);
    EXPECT_EQ(activity.display.signal, "Rendering frames: 12 / 90");
    EXPECT_TRUE(activity.file_references.empty());
    EXPECT_EQ(activity.explainer_video, video);

    // Frame counts are still set at this point, but without a phase they give no text, and the
    // previous signal is removed instead of being left to go stale.
    video.phase = std::nullopt;
    show_explainer_video_progress(activity, video);
    EXPECT_EQ(activity.display.signal, std::nullopt);

    using P = contracts::ChatExplainerVideoPhase;
    const std::pair<P, const char*> texts[] = {{P::Starting, "Starting video worker"},
                                               {P::Drafting, "Writing scenes"},
                                               {P::Reviewing, "Checking frames"},
                                               {P::Narrating, "Creating narration"},
                                               {P::Encoding, "Encoding video"}};
    // These phases have fixed texts and ignore the frame counts 12 and 90 that video still
    // carries.
    for (const auto& [phase, text] : texts) {
        video.phase = phase;
        EXPECT_EQ(progress_text(video), text);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos
