// The private worker job of one explainer video: what the worker turn is told,
// its three private tools (save a scene set, render stills for review, finish
// with checks and narration), the job's state behind one lock that is never
// held across a wait, and the production that turns the reviewed scenes into
// an MP4 and a saved revision.
#pragma once

#include "agents/reply_style/reply_style.hpp"
#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"
#include "services/agent_tools/explainer_video/media/media.hpp"
#include "services/agent_tools/explainer_video/scenes/scene.hpp"
#include "services/agent_tools/explainer_video/storage/storage.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/codex.hpp"
#include "services/agent_tools/worker_core/tool_row.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video {

// The checked arguments of one "create_explainer_video" call.
struct VideoCall {
    std::string title;  // trimmed
    std::string brief;  // as sent
    std::optional<std::string> video_path;
    bool operator==(const VideoCall&) const = default;
};

} // namespace tovalo::services::agent_tools::explainer_video

namespace tovalo::services::agent_tools::explainer_video::worker {

inline constexpr std::string_view kSaveScenes = "save_scenes";
inline constexpr std::string_view kRenderStills = "render_stills";
inline constexpr std::string_view kFinishVideo = "finish_explainer_video";
inline constexpr std::string_view kToolNamespace = "explainer_video";
inline constexpr std::string_view kToolsDescription = "Private SVG scene, still review, and finish tools.";
inline constexpr std::string_view kNotFinished = "The video worker did not finish its frame review and narration.";
inline constexpr std::string_view kFinished = "Frame review and narration complete.";
inline constexpr std::string_view kUnsupportedTool = "Unsupported video worker tool.";
// A blocking task that ended by an exception.
inline constexpr std::string_view kBackgroundFailed = "background task failed";

inline constexpr std::uint64_t kMinTotalMs = 30'000;
inline constexpr std::uint64_t kMaxTotalMs = 120'000;
inline constexpr std::size_t kMaxStills = 12;
inline constexpr std::size_t kMaxChecks = 24;
inline constexpr std::size_t kMaxReviewTextBytes = 2000;

// "30–120", the planned and narrated totals every text states.
std::string duration_range();

// The declarations of save_scenes, render_stills and finish_explainer_video.
std::vector<nlohmann::json> tool_specs();

// The three argument records, read strictly as an object or a positional array.
struct Save {
    std::vector<scenes::Scene> scenes;
};
struct Stills {
    std::vector<double> times;
};
struct Finish {
    std::vector<std::string> checks;
    std::vector<std::string> limitations;
};
Result<Save> read_save(const nlohmann::json& arguments);
Result<Stills> read_stills(const nlohmann::json& arguments);
Result<Finish> read_finish(const nlohmann::json& arguments);

// The reviewed scenes retimed to their narration and the narration track.
struct Narrated {
    std::vector<scenes::Scene> scenes;
    std::vector<std::uint8_t> audio;
};

struct StillMark {
    std::string scene_id;
    double time = 0;  // normalised inside its scene
};

struct State {
    std::optional<storage::VideoDrafts> drafts;
    std::vector<scenes::Scene> scenes;
    std::vector<StillMark> stills;
    std::optional<Narrated> narrated;
    chat::contracts::ChatExplainerVideo video;
    std::map<std::string, media::Audio, std::less<>> narrations;
    std::uint64_t draft = 0;

    // Every scene of the latest set has a delivered still at a normalised
    // time of at most 0.2 and another of at least 0.8.
    bool all_scenes_reviewed() const;
};

// A tool's answer before it becomes a reply envelope.
struct ToolAnswer {
    std::expected<std::string, std::string> text;
    std::vector<nlohmann::json> extra_items;
};

// Always owned by a shared pointer: work it hands to the blocking pool keeps
// it alive, since that work can outlive the task that started it.
class VideoJob final : public worker_core::WorkerJob, public std::enable_shared_from_this<VideoJob> {
public:
    VideoJob(route::AppToolRoute route, const VideoCall& call, storage::VideoDrafts drafts, tovalo::runtime::ChatAgent engine,
             agents::reply_style::ReplyStyle style, worker_core::tool_row::ToolRow tool_row,
             std::shared_ptr<media::VideoMedia> media);

    const route::AppToolRoute& route() const override { return route_; }
    std::string_view instructions() const override { return instructions_; }
    std::string_view prompt() const override { return prompt_; }
    const worker_core::WorkerTools& tools() const override { return tools_; }
    platform::async::Task<nlohmann::json> handle_tool(nlohmann::json call_id, std::string tool_name,
                                                      const nlohmann::json& arguments) override;
    platform::async::Task<void> mark_started() override;
    worker_core::WorkerOutcome finish() override;

    platform::async::Task<ToolAnswer> save(const nlohmann::json& arguments);
    platform::async::Task<ToolAnswer> stills(const nlohmann::json& arguments);
    platform::async::Task<ToolAnswer> finish_review(const nlohmann::json& arguments);

    // The progress record as it stands, its phase left out.
    chat::contracts::ChatExplainerVideo failure_facts() const;
    std::expected<Narrated, std::string> start_production();
    // The encoded and committed revision's result text. Reads `cancel` before
    // every batch of frames.
    platform::async::Task<std::expected<std::string, std::string>> produce(std::shared_ptr<encoding::CancelFlag> cancel);
    platform::async::Task<void> record_frames(std::uint64_t frames, bool encoding);
    platform::async::Task<void> publish() const;
    // Blocking: holds the state lock through the folder's commit.
    std::expected<std::string, std::string> commit(const std::vector<scenes::Scene>& scenes);
    // The folder handle, so that its discard runs where the caller chooses.
    std::optional<storage::VideoDrafts> release_drafts();

    const std::string& title() const { return title_; }
    // A copy of the state's progress record.
    chat::contracts::ChatExplainerVideo progress() const;

private:
    platform::async::Task<std::expected<std::vector<media::Audio>, std::string>> narrate(
        const std::vector<scenes::Scene>& scenes);

    route::AppToolRoute route_;
    std::string title_;
    std::string brief_;
    std::string instructions_;
    std::string prompt_;
    worker_core::WorkerTools tools_;
    worker_core::tool_row::ToolRow tool_row_;
    std::shared_ptr<media::VideoMedia> media_;
    mutable std::mutex mutex_;
    State state_;
};

} // namespace tovalo::services::agent_tools::explainer_video::worker
