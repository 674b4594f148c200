#include "services/agent_tools/gemini_tools/desktop_gemini_tools.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/text_to_speech/tool.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "services/agent_tools/video_context/video_context.hpp"

#include <nlohmann/json.hpp>


namespace tovalo::services::agent_tools::gemini_tools {

namespace {

constexpr std::string_view kExplainerUnavailable = "The create_explainer_video tool is not available yet.";

} // namespace

std::optional<std::string> DesktopGeminiTools::usable_key(const std::optional<std::string>& stored) {
    return text_to_speech::usable_key(stored);
}

nlohmann::json DesktopGeminiTools::speech_tool_spec() { return text_to_speech::tool_spec(); }
nlohmann::json DesktopGeminiTools::video_context_tool_spec() { return video_context::tool_spec(); }
nlohmann::json DesktopGeminiTools::explainer_video_tool_spec() {
    const nlohmann::json schema = {
        {"type", "object"}, {"additionalProperties", false}, {"properties", nlohmann::json::object()}};
    return ToolDeclaration{"create_explainer_video", std::string(kExplainerUnavailable), schema}.to_json();
}

platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_speech(nlohmann::json request_id,
                                                                               nlohmann::json arguments,
                                                                               const route::AppToolRouting& routing) {
    co_return co_await text_to_speech::handle_tool_call(std::move(request_id), std::move(arguments), routing);
}

platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_video_context(
    nlohmann::json request_id, nlohmann::json arguments, const route::AppToolRouting& routing) {
    co_return co_await video_context::handle_tool_call(std::move(request_id), std::move(arguments), routing);
}

platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_explainer_video(
    nlohmann::json request_id, nlohmann::json, const route::AppToolRouting&) {
    co_return tool_error_response(std::move(request_id), std::string(kExplainerUnavailable));
}

} // namespace tovalo::services::agent_tools::gemini_tools
