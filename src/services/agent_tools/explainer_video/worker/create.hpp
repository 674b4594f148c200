// One "create_explainer_video" call from its checked arguments to its final
// text: the job is prepared and announced in the calling run's timeline, the
// private worker turn and the production run, and the run that made the call
// is watched: when it ends first, the video is abandoned.
#pragma once

#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"
#include "services/agent_tools/explainer_video/media/media.hpp"
#include "services/agent_tools/explainer_video/worker/job.hpp"
#include "services/agent_tools/route/routing.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::explainer_video::worker {

inline constexpr std::string_view kParentRunEnded = "Video creation was cancelled because its parent run ended.";

struct CreateFailure {
    std::string reason;
    // None when the job never existed.
    std::optional<chat::contracts::ChatExplainerVideo> facts;
};
using CreateOutcome = std::expected<std::string, CreateFailure>;
using RunOutcome = std::expected<std::string, std::string>;

platform::async::Task<CreateOutcome> create(const route::AppToolRouting& routing, VideoCall call,
                                            std::shared_ptr<media::VideoMedia> media);

// The run task raced against the watch of the job's parent run (none: never
// cancelled). Whichever wins, `cancel` is set; a failure carries the job's
// facts; the job's folder is released on the blocking pool.
platform::async::Task<CreateOutcome> supervise(std::shared_ptr<VideoJob> job, platform::async::Task<RunOutcome> run,
                                               std::shared_ptr<encoding::CancelFlag> cancel);

} // namespace tovalo::services::agent_tools::explainer_video::worker
