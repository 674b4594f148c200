// The explainer video tool while it runs (progress on its row) and once it
// has finished (the produced video or the failure).
#pragma once

#include "chat/contracts/tool.hpp"
#include "chat/presentation/content/app_tools/known_tools/presentation.hpp"
#include "chat/presentation/models/blocks/activity.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos {

// A finished run's output: every member required, others ignored.
struct VideoResult {
    std::string title;
    std::string path;
    contracts::ChatExplainerVideo explainer_video;

    bool operator==(const VideoResult&) const = default;
};

struct VideoFailure {
    std::string error;
    contracts::ChatExplainerVideo explainer_video;

    bool operator==(const VideoFailure&) const = default;
};

Result<VideoResult> read_video_result(const nlohmann::json& value);
Result<VideoFailure> read_video_failure(const nlohmann::json& value);

enum class VideoOutcome : std::uint8_t { Completed, Failed, Other };

AppToolOutputPresentation explainer_video_output(AppToolCallPresentation call, const std::optional<std::string>& output,
                                                 VideoOutcome outcome);

// "Starting video worker", "Rendering frames: 12 / 90", ...; none without a phase.
std::optional<std::string> progress_text(const contracts::ChatExplainerVideo& video);

// The running call's row shows the record and its progress, and no files yet.
void show_explainer_video_progress(models::blocks::ChatPresentationActivity& activity,
                                   const contracts::ChatExplainerVideo& video);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos
