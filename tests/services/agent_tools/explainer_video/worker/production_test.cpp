// From a reviewed and narrated draft to a saved revision: the narration file,
// the encoder fed with progress on the tool row, the commit and its result;
// and the abandoned runs, which leave no video behind.
#include "services/agent_tools/explainer_video/worker/create.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "services/agent_tools/explainer_video/worker/video_fixture.hpp"

#include "platform/async/task_handle.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace tovalo::services::agent_tools::explainer_video::worker {
namespace {

namespace fs = std::filesystem;
using chat::contracts::ChatExplainerVideoPhase;
using namespace testing_support;

json still_scene(std::string id) {
    json scene = scene_json(std::move(id), 15000);
    scene["animations"] = json::array();
    return scene;
}

class VideoProduction : public VideoJobTest {
protected:
    // Two scenes of 15 s speech each: 31.2 s, 936 frames.
    void narrate() {
        media_->speak("Narration of a.", 15000 * 48);
        media_->speak("Narration of b.", 15000 * 48);
        // Still pictures: each is drawn once, however many frames show it.
        save_and_review(json::array({still_scene("a"), still_scene("b")}));
        ASSERT_TRUE(reply_success(finish_call()));
    }
    // About 7.5 GB of frames go through the encoder's pipe: the wait ends
    // when production does, bounded only against a hang.
    std::expected<std::string, std::string> produce() {
        auto producing = tovalo::testing::start(*rt_, job_->produce(cancel_));
        if (!producing.wait()) return std::unexpected(std::string("production did not end"));
        return producing.take();
    }
    std::shared_ptr<encoding::CancelFlag> cancel_ = std::make_shared<encoding::CancelFlag>(false);
};

TEST_F(VideoProduction, ANarratedDraftBecomesTheFirstRevision) {
    job_ = make_job();
    narrate();
    const std::size_t before = published().size();
    auto made = produce();
    ASSERT_TRUE(made) << made.error();
    const json result = json::parse(*made);
    const fs::path video = folder() / "video-growth-curves.mp4";
    EXPECT_EQ(result["path"], video.string());
    EXPECT_EQ(result["metadataPath"], (folder() / "metadata.json").string());
    EXPECT_EQ(result["title"], "Growth Curves");
    EXPECT_EQ(result["revision"], 1);
    EXPECT_EQ(result["markdownLink"], "[Growth Curves](<" + video.string() + ">)");
    EXPECT_FALSE(result["explainerVideo"].contains("phase"));
    EXPECT_EQ(result["explainerVideo"]["framesRendered"], 936);
    EXPECT_EQ(result["explainerVideo"]["review"]["checks"], json::array({"Labels fit."}));
    EXPECT_EQ(made->rfind(R"({"explainerVideo":{"engine":"claude","revision":1,)", 0), 0u) << *made;

    EXPECT_EQ(fs::file_size(video), 1234u);
    EXPECT_FALSE(fs::exists(folder() / "draft.mp4"));
    EXPECT_FALSE(fs::exists(folder() / "narration.wav"));
    EXPECT_EQ(media_->audio_path, folder() / "narration.wav");
    std::ifstream in(folder() / "metadata.json");
    const json metadata = json::parse(in);
    EXPECT_EQ(metadata["revisions"][0]["videoBytes"], 1234);
    EXPECT_EQ(metadata["revisions"][0]["scenes"][0]["durationMs"], 15600);
    EXPECT_EQ(metadata["revisions"][0]["brief"], "How curves grow.");

    // Rendering from 0, every 32 frames and the last batch, then encoding.
    const auto seen = published_at_least(before + 33);
    std::vector<std::uint64_t> rendering;
    for (std::size_t i = before; i < seen.size(); ++i) {
        if (seen[i].phase == ChatExplainerVideoPhase::Rendering) rendering.push_back(seen[i].frames_rendered);
    }
    ASSERT_EQ(rendering.size(), 32u);
    EXPECT_EQ(rendering[0], 0u);
    EXPECT_EQ(rendering[1], 4u);
    EXPECT_EQ(rendering[2], 36u);
    EXPECT_EQ(rendering[29], 900u);
    EXPECT_EQ(rendering[30], 932u);
    EXPECT_EQ(rendering[31], 936u);
    EXPECT_EQ(seen.back().phase, ChatExplainerVideoPhase::Encoding);
    EXPECT_EQ(seen.back().frames_rendered, 936u);
}

TEST_F(VideoProduction, ARevisionReopensTheSavedVideo) {
    job_ = make_job();
    narrate();
    ASSERT_TRUE(produce());
    // The job holds its claim on the video until its last reference goes: the
    // commit's call on the blocking pool drops its own just after answering.
    const std::weak_ptr<VideoJob> produced = job_;
    job_.reset();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return produced.expired(); }));
    const fs::path video = folder() / "video-growth-curves.mp4";
    auto reopened = storage::VideoDrafts::open_saved(root(), video.string());
    ASSERT_TRUE(reopened) << reopened.error();
    job_ = make_job(std::move(*reopened), agents::reply_style::ReplyStyle::Ste, "Growth Curves, Revised");
    EXPECT_EQ(job_->progress().revision, 2u);
    const std::string prompt(job_->prompt());
    EXPECT_NE(prompt.find("\nPrevious scene source (if revising): [{\"id\":\"a\",\"svg\":"), std::string::npos) << prompt;
    narrate();
    auto made = produce();
    ASSERT_TRUE(made) << made.error();
    const json result = json::parse(*made);
    EXPECT_EQ(result["revision"], 2);
    // The saved name stays.
    EXPECT_EQ(result["path"], video.string());
}

TEST_F(VideoProduction, FailuresLeaveNoVideo) {
    job_ = make_job();
    EXPECT_EQ(produce().error(), "The video worker did not finish its frame review and narration.");
    EXPECT_FALSE(fs::exists(folder() / "narration.wav"));

    narrate();
    media_->encoder_options = {"--fake-exit", "1", "--fake-stderr", "5"};
    auto failed = produce();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Video encoding failed: ", 0), 0u) << failed.error();
    const auto facts = job_->failure_facts();
    EXPECT_EQ(facts.phase, std::nullopt);
    EXPECT_EQ(facts.frames_rendered, 936u);
    EXPECT_EQ(job_->progress().phase, ChatExplainerVideoPhase::Encoding);
    // A new video that never committed goes with its folder.
    (void)job_->release_drafts();
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(VideoProduction, ADroppedProductionKeepsItsJobUntilTheCommitHasRun) {
    // A production whose task goes while its commit still waits for a
    // blocking thread, as when the call's parent run ends at that moment:
    // the commit must not run on a job that is already gone.
    job_ = make_job();
    narrate();
    const auto gate = dir_.path() / "encoder-may-exit";
    media_->encoder_options = {"--fake-output-bytes", "1234", "--fake-wait-for", gate.string()};
    auto holder = [](std::shared_ptr<VideoJob> job, std::shared_ptr<encoding::CancelFlag> cancel) -> platform::async::Task<void> {
        (void)co_await job->produce(std::move(cancel));
    };
    const std::weak_ptr<VideoJob> watched = job_;
    auto producing = platform::async::spawn_with_handle(*rt_, holder(std::exchange(job_, nullptr), cancel_));
    // The test keeps no reference: the job lives as long as its production
    // needs it.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            const auto seen = published();
            return !seen.empty() && seen.back().phase == ChatExplainerVideoPhase::Encoding;
        }));

    // Every thread of the blocking pool that production uses is taken before
    // the encoder may end: blockers are added until one stays queued.
    struct Blockers {
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);
        bool released = false;
        void release() {
            if (!std::exchange(released, true)) open.set_value();
        }
        ~Blockers() { release(); }
    } blockers;
    for (int posted = 1; posted <= 1024; ++posted) {
        boost::asio::post(rt_->blocking_pool(),
                          [busy = blockers.busy, opened = blockers.opened] {
                              ++*busy;
                              opened.wait();
                          });
        if (!tovalo::testing::eventually([&] { return blockers.busy->load() == posted; }, 500ms)) break;
    }
    // Only the production holds the job until the commit is queued, with a
    // reference of its own, behind the blockers.
    EXPECT_EQ(watched.use_count(), 1);
    std::ofstream(gate).put('\n');
    ASSERT_TRUE(tovalo::testing::eventually([&] { return watched.use_count() == 2; }));
    producing.abort();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return producing.is_finished(); }));
    blockers.release();

    // The queued commit ran on the live job and published the revision. The
    // video appears before the commit writes its metadata, and the job (with
    // its claim on the document id) goes only once the commit has returned:
    // waiting for that keeps the commit from writing into a folder that the
    // test's teardown removes, and the next test from finding the id taken.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return watched.expired(); }));
    EXPECT_TRUE(fs::exists(folder() / "video-growth-curves.mp4"));
    EXPECT_TRUE(fs::exists(folder() / "metadata.json"));
}

TEST_F(VideoProduction, TheParentRunEndingCancelsTheVideo) {
    // The job of a call made in session-9's active run.
    auto begun = chat::runs::registry::begin_chat_run_guard("session-9");
    ASSERT_TRUE(begun);
    const std::string run_id = begun->run_id();
    std::optional<chat::runs::registry::ChatRunGuard> guard(std::move(*begun));
    auto drafts = storage::VideoDrafts::new_video(root(), "session-9", kDocumentId, "Other");
    ASSERT_TRUE(drafts);
    job_ = std::make_shared<VideoJob>(route::AppToolRoute{"session-9", run_id, "/p"},
                                      VideoCall{"Other", "B", std::nullopt}, std::move(*drafts),
                                      tovalo::runtime::ChatAgent::Codex, agents::reply_style::ReplyStyle::Ste,
                                      worker_core::tool_row::ToolRow{worker_core::tool_row::ClaudeToolRow{"c"}}, media_);
    auto forever = []() -> platform::async::Task<RunOutcome> {
        co_await platform::async::sleep(std::chrono::hours(1));
        co_return std::string("too late");
    };
    // The watch of the parent run looks every 250 ms on the global runtime,
    // beside the hour-long run: both wait on a clock the test moves.
    auto clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime::set_global_clock_for_tests(clock);
    struct SystemClockAgain {
        ~SystemClockAgain() { platform::async::Runtime::set_global_clock_for_tests(nullptr); }
    } system_clock_again;
    auto& global = platform::async::Runtime::global();
    auto cancel = std::make_shared<encoding::CancelFlag>(false);
    auto supervised = tovalo::testing::start(*rt_, supervise(job_, forever(), cancel));
    ASSERT_TRUE(fs::exists(root() / "session-9"));
    // While the run is active, each look is followed by the next.
    for (int look = 0; look < 3; ++look) {
        ASSERT_TRUE(tovalo::testing::eventually([&] { return global.manual_sleepers() == 2; }));
        EXPECT_EQ(global.manual_sleepers_due_within(250ms), 1u);
        clock->advance(250ms);
    }
    ASSERT_TRUE(tovalo::testing::eventually([&] { return global.manual_sleepers() == 2; }));
    EXPECT_FALSE(supervised.done());
    guard.reset();
    clock->advance(250ms);
    ASSERT_TRUE(supervised.wait());
    auto outcome = supervised.take();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().reason, "Video creation was cancelled because its parent run ended.");
    ASSERT_TRUE(outcome.error().facts);
    EXPECT_EQ(outcome.error().facts->phase, std::nullopt);
    EXPECT_EQ(outcome.error().facts->engine, tovalo::runtime::ChatAgent::Codex);
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(fs::exists(root() / "session-9" / std::string(kDocumentId)));
}

TEST_F(VideoProduction, ACallWithoutARunIsNeverCancelled) {
    auto drafts = storage::VideoDrafts::new_video(root(), "session-1", kDocumentId, "T");
    ASSERT_TRUE(drafts);
    job_ = std::make_shared<VideoJob>(route::AppToolRoute{"session-1", std::nullopt, std::nullopt},
                                      VideoCall{"T", "B", std::nullopt}, std::move(*drafts),
                                      tovalo::runtime::ChatAgent::Codex, agents::reply_style::ReplyStyle::Ste,
                                      worker_core::tool_row::ToolRow{worker_core::tool_row::ClaudeToolRow{"c"}}, media_);
    auto slow = []() -> platform::async::Task<RunOutcome> {
        co_await platform::async::sleep(std::chrono::milliseconds(600));
        co_return std::string("made");
    };
    auto failing = []() -> platform::async::Task<RunOutcome> { co_return std::unexpected(std::string("turn failed")); };
    auto cancel = std::make_shared<encoding::CancelFlag>(false);
    EXPECT_EQ(*tovalo::testing::run(*rt_, supervise(job_, slow(), cancel)), "made");
    EXPECT_TRUE(cancel->load());
    auto failed = tovalo::testing::run(*rt_, supervise(job_, failing(), cancel));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().reason, "turn failed");
    EXPECT_EQ(failed.error().facts->revision, 1u);
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::worker
