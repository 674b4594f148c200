// The agent tool "create_explainer_video": its declaration, the strict reading
// of its arguments, and the handler that reads the Gemini key and hands the
// call to the video worker. Every outcome is a reply envelope.
#pragma once

#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/explainer_video/worker/job.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::explainer_video {

inline constexpr std::string_view kToolName = "create_explainer_video";
inline constexpr std::string_view kNoKey = "Add a Gemini API key in Settings > API Keys.";
inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxBriefBytes = 65'536;

nlohmann::json tool_spec();
// The call, or the sentence for the agent ("Invalid video request: missing
// field `title`", "title must have 1–120 characters on one line.", ...).
std::expected<VideoCall, std::string> parse_call(const nlohmann::json& arguments);
// "Explainer video could not be created: {reason}", or with facts the compact
// {"error", "explainerVideo"} object.
std::string failure_output(std::string_view reason, const std::optional<chat::contracts::ChatExplainerVideo>& facts);

// Reads the key, then `respond`. `routing` outlives the task.
platform::async::Task<nlohmann::json> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                       const route::AppToolRouting& routing);
// The arguments are judged before the key.
platform::async::Task<nlohmann::json> respond(nlohmann::json request_id, nlohmann::json arguments,
                                              const route::AppToolRouting& routing, std::optional<std::string> key);

} // namespace tovalo::services::agent_tools::explainer_video
