// The app tools that run on the user's Gemini key: "synthesize_speech",
// "extract_video_context" and "create_explainer_video", with the key test that
// decides whether they are offered. The tool runtime reaches them only through
// the installed set; the program's own (DesktopGeminiTools) is in place unless
// a test installs a scripted one.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::gemini_tools {

class GeminiTools {
public:
    virtual ~GeminiTools();
    // The stored key trimmed, or none when absent or blank.
    virtual std::optional<std::string> usable_key(const std::optional<std::string>& stored) = 0;
    virtual nlohmann::json speech_tool_spec() = 0;
    virtual nlohmann::json video_context_tool_spec() = 0;
    virtual nlohmann::json explainer_video_tool_spec() = 0;
    // Reply envelopes; `routing` outlives the task.
    virtual platform::async::Task<Result<nlohmann::json>> handle_speech(nlohmann::json request_id,
                                                                       nlohmann::json arguments,
                                                                       const route::AppToolRouting& routing) = 0;
    virtual platform::async::Task<Result<nlohmann::json>> handle_video_context(
        nlohmann::json request_id, nlohmann::json arguments, const route::AppToolRouting& routing) = 0;
    virtual platform::async::Task<Result<nlohmann::json>> handle_explainer_video(
        nlohmann::json request_id, nlohmann::json arguments, const route::AppToolRouting& routing) = 0;
};

// Null puts the placeholder back; answers the one replaced.
std::shared_ptr<GeminiTools> install_gemini_tools(std::shared_ptr<GeminiTools> tools);
std::shared_ptr<GeminiTools> current_gemini_tools();

} // namespace tovalo::services::agent_tools::gemini_tools
