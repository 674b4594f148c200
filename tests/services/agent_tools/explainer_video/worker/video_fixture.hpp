// A video job on a scripted media source (speech of chosen lengths, the fake
// encoder) in a temporary documents folder, with its progress published to a
// live Claude run whose queue the fixture drains.
#pragma once

#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/runs.hpp"
#include "chat/contracts/tool.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/explainer_video/worker/job.hpp"
#include "support/async_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::worker::testing_support {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a real VideoJob against scripted speech and a fake encoder. SetUp registers a run under
// session-1 and starts a task that moves its queued progress into a shared list; make_job routes
// each job to that run, so whatever it publishes ends up there. A test scripts the speech, drives
// the tools with call, then reads the replies and the list. The document id is fixed, so one job
// at a time can claim it, and TearDown waits until the last one is gone.
constexpr std::string_view kDocumentId = "0b8f4c52-3f4e-4b0a-9a0e-2f1d4c5b6a7e";

// Speech of a chosen byte length per text (96000 bytes, 2 s, unless told);
// the encoder is the fake ffmpeg, writing a small MP4 unless told otherwise.
class ScriptedMedia final : public media::VideoMedia {
public:
    // The text is recorded before the wait and before the failure lookup, so spoken() also lists
    // held and failed requests.
    platform::async::Task<scenes::TextResult<media::Audio>> narration(std::string text) override {
        std::optional<platform::async::OneshotReceiver<bool>> gate;
        {
            std::lock_guard lock(mutex_);
            spoken_.push_back(text);
            // Taking the gate out makes it hold this one call; later narrations pass.
            gate = std::exchange(gate_, std::nullopt);
        }
        // The lock is released before this wait: the test reads spoken() meanwhile, and the
        // coroutine may resume on another thread, which must not unlock a mutex it never locked.
        if (gate) (void)co_await gate->receive();
        std::lock_guard lock(mutex_);
        // Looked up after the wait, so a script changed during the hold still counts. A failure
        // wins over a length set for the same text.
        auto failure = failures_.find(text);
        if (failure != failures_.end()) co_return std::unexpected(failure->second);
        auto found = bytes_.find(text);
        const std::size_t bytes = found == bytes_.end() ? 96000 : found->second;
        co_return std::make_shared<const std::vector<std::uint8_t>>(bytes, 3);
    }
    scenes::TextResult<platform::process::Command> encoder(const std::filesystem::path& audio,
                                                           const std::filesystem::path& output) override {
        platform::process::Command command(TOVALO_FAKE_FFMPEG);
        {
            std::lock_guard lock(mutex_);
            // The options come first and the output path last, as on an ffmpeg command line.
            command.args(encoder_options);
            audio_path = audio;
        }
        command.arg(output.string());
        return command;
    }

    // Replaces an earlier length for the text, but a job that already keeps speech for that text
    // will not ask again.
    void speak(std::string text, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_[std::move(text)] = bytes;
    }
    // Stays in force for the text; a later speak does not lift it.
    void fail(std::string text, std::string why) {
        std::lock_guard lock(mutex_);
        failures_[std::move(text)] = std::move(why);
    }
    // The next narration waits until the returned sender is used or dropped.
    platform::async::OneshotSender<bool> hold_next() {
        auto [sender, receiver] = platform::async::oneshot<bool>();
        std::lock_guard lock(mutex_);
        gate_.emplace(std::move(receiver));
        // A structured binding is not moved implicitly on return, so without std::move this would
        // try to copy the sender.
        return std::move(sender);
    }
    // A copy made under the lock, in the order of the requests, so a test can look while a
    // narration is running.
    std::vector<std::string> spoken() const {
        std::lock_guard lock(mutex_);
        return spoken_;
    }

    std::vector<std::string> encoder_options{"--fake-output-bytes", "1234"};
    // Empty until a job first asks for the encoder.
    std::filesystem::path audio_path;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> bytes_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> spoken_;
    // Set by hold_next and emptied by the first narration after it.
    std::optional<platform::async::OneshotReceiver<bool>> gate_;
};

// An empty narration is replaced by one built from the id, so id "a" gives "Narration of a.", the
// text that tests script with speak.
inline json scene_json(std::string id, std::uint64_t ms, std::string narration = "") {
    return {{"id", id},
            {"svg", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1920 1080'><rect id='box' width='400' "
                    "height='300' fill='#336699'/></svg>"},
            {"durationMs", ms},
            {"animations", json::array({{{"target", "box"},
                                         {"attribute", "opacity"},
                                         {"keyframes", {{{"t", 0}, {"value", "0"}}, {{"t", 1}, {"value", "1"}}}}}})},
            {"narration", narration.empty() ? "Narration of " + id + "." : narration}};
}

// Refusals carry their text in the same place. The reply must have at least one content item, as
// operator[] on a const json does not check for a missing key.
inline std::string reply_text(const json& reply) { return reply["result"]["contentItems"][0]["text"].get<std::string>(); }
inline bool reply_success(const json& reply) { return reply["result"]["success"].get<bool>(); }

class VideoJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is shared by the whole process, so runs left by an earlier test are dropped
        // first.
        agents::claude::run::RUNS().clear();
        live_ = agents::claude::run::make_active_run({"run-1", "native-1", "account-1", "opus", "default", nullptr});
        agents::claude::run::RUNS().insert("session-1", live_->run);
        // The queue holds 16; production publishes more than that.
        platform::async::spawn(*rt_, drain(std::move(live_->steers), progress_));
    }
    void TearDown() override {
        // A job's last blocking call drops its reference to the job just after
        // answering: the job, and its claim on the document id that the next
        // test takes again, go a moment after the test's own reference.
        const std::weak_ptr<VideoJob> last = job_;
        job_.reset();
        // If the test has already given its job away, the weak pointer is empty and counts as
        // expired at once.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return last.expired(); }));
        agents::claude::run::RUNS().clear();
        live_.reset();
    }

    // Owned jointly with the drain task, so the list stays valid if that task outlasts the
    // fixture.
    struct Progress {
        std::mutex mutex;
        std::vector<chat::contracts::ChatExplainerVideo> seen;
    };
    // Static, with its arguments taken by value: the coroutine keeps them in its own frame and
    // never touches the fixture.
    static platform::async::Task<void> drain(platform::async::Receiver<agents::claude::run::Steer> steers,
                                             std::shared_ptr<Progress> progress) {
        for (;;) {
            auto steer = co_await steers.recv();
            // An empty result means that the queue is closed, which ends the task.
            if (!steer) co_return;
            auto* published = std::get_if<agents::claude::run::Progress>(&*steer);
            if (!published) continue;
            auto video = chat::contracts::read_chat_explainer_video(published->progress);
            if (!video) continue;
            std::lock_guard lock(progress->mutex);
            progress->seen.push_back(*video);
        }
    }
    // May lag behind the job's own progress, since records arrive through the queue.
    std::vector<chat::contracts::ChatExplainerVideo> published() {
        std::lock_guard lock(progress_->mutex);
        return progress_->seen;
    }
    // Waits until `count` records arrived.
    std::vector<chat::contracts::ChatExplainerVideo> published_at_least(std::size_t count) {
        // A timeout marks the test as failed but still returns the shorter list, and a longer one
        // is possible too.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return published().size() >= count; }, 20000ms));
        return published();
    }

    std::shared_ptr<VideoJob> make_job(std::optional<storage::VideoDrafts> drafts = std::nullopt,
                                       agents::reply_style::ReplyStyle style = agents::reply_style::ReplyStyle::Ste,
                                       std::string title = "Growth Curves") {
        // Without given drafts this claims the fixed document id, so an earlier job must be gone
        // by then.
        if (!drafts) {
            auto made = storage::VideoDrafts::new_video(root(), "session-1", kDocumentId, title);
            EXPECT_TRUE(made) << made.error();
            drafts.emplace(std::move(*made));
        }
        worker_core::tool_row::ToolRow row{worker_core::tool_row::ClaudeToolRow{"call-1"}};
        return std::make_shared<VideoJob>(route::AppToolRoute{"session-1", "run-1", "/project"},
                                          VideoCall{title, "How curves grow.\nDetails.", std::nullopt},
                                          std::move(*drafts), tovalo::runtime::ChatAgent::Claude, style, std::move(row),
                                          media_);
    }
    // Blocks until the tool has answered; `arguments` lives in this frame for all of that time.
    json call(const std::string& tool, json arguments, json id = 5) {
        return tovalo::testing::run(*rt_, job_->handle_tool(std::move(id), tool, arguments));
    }
    // Scenes "a" and "b", 15 s each; stills near both ends of both.
    void save_and_review(json scenes = json::array({scene_json("a", 15000), scene_json("b", 15000)})) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(reply_success(call("save_scenes", {{"scenes", std::move(scenes)}})));
        // With scenes of 15 s these are the normalized points 0 and 0.993 of each. Scenes of other
        // lengths need other times.
        const auto stills = call("render_stills", {{"times", {0, 14.9, 15, 29.9}}});
        ASSERT_TRUE(reply_success(stills)) << reply_text(stills);
    }
    json finish_call() { return call("finish_explainer_video", {{"checks", {"Labels fit."}}, {"limitations", json::array()}}); }

    std::filesystem::path root() const { return dir_.path() / "agent-documents"; }
    std::filesystem::path folder() const { return root() / "session-1" / std::string(kDocumentId); }

    // Declared first and so destroyed last, after the runtime and the job that use the folder.
    tovalo::testing::TempDir dir_;
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
    std::shared_ptr<ScriptedMedia> media_ = std::make_shared<ScriptedMedia>();
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    // Its queue end has been moved into the drain task.
    std::optional<agents::claude::run::ActiveRunParts> live_;
    std::shared_ptr<VideoJob> job_;
};

} // namespace tovalo::services::agent_tools::explainer_video::worker::testing_support
