// The agent tool "extract_video_context": its declaration, its argument
// reading, and the handler that hands one video to the extraction service.
// A local file must lie in the calling session's project directory or among
// the videos and pasted files Tovalo itself keeps: an agent's say-so alone
// never sends another file of the user's to Gemini.
#pragma once

#include "commands/media/video_analysis/extraction/extract.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::video_context {

using commands::media::video_analysis::extraction::VideoExtractionRequest;

inline constexpr std::string_view kNoProjectDirectory =
    "Video context extraction needs the session's project directory, and this session has none.";
inline constexpr std::string_view kOutsideAllowedRoots =
    "Local video path must be inside the session's project directory or a file recorded, dropped or pasted in "
    "Tovalo.";

nlohmann::json tool_spec();
// The request, or the sentence for the agent; the source itself is judged by
// the extraction service.
std::expected<VideoExtractionRequest, std::string> parse_video_context_tool_arguments(const nlohmann::json& arguments);
// The reply envelope; every failure is an unsuccessful result. `routing`
// outlives the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

} // namespace tovalo::services::agent_tools::video_context
