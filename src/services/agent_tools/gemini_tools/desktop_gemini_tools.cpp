/*
 * Forwards each operation of the Gemini tool set to the namespace that implements it:
 * text_to_speech, video_context or explainer_video. The specifications and the key test are plain
 * calls, while the three handlers are coroutines that await the tool's own handle_tool_call and
 * return its Result unchanged. The object keeps nothing between calls.
 */
#include "services/agent_tools/gemini_tools/desktop_gemini_tools.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/explainer_video/tool/tool.hpp"
#include "services/agent_tools/text_to_speech/tool.hpp"
#include "services/agent_tools/video_context/video_context.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::gemini_tools {

// The speech tool's key rule answers for the whole set, so a change to it in text_to_speech also
// changes which stored keys count for the two video tools.
std::optional<std::string> DesktopGeminiTools::usable_key(const std::optional<std::string>& stored) {
    return text_to_speech::usable_key(stored);
}

nlohmann::json DesktopGeminiTools::speech_tool_spec() { return text_to_speech::tool_spec(); }
nlohmann::json DesktopGeminiTools::video_context_tool_spec() { return video_context::tool_spec(); }
nlohmann::json DesktopGeminiTools::explainer_video_tool_spec() { return explainer_video::tool_spec(); }

// The id and the arguments are taken by value so that they live in the coroutine frame while the
// inner call is awaited. Only a reference to the routing is kept there, so the routing must live
// until the task has ended.
platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_speech(nlohmann::json request_id,
                                                                               nlohmann::json arguments,
                                                                               const route::AppToolRouting& routing) {
    co_return co_await text_to_speech::handle_tool_call(std::move(request_id), std::move(arguments), routing);
}

// Both JSON values are moved into the inner call and must not be read after it. An error in the
// inner Result reaches the caller as it is.
platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_video_context(
    nlohmann::json request_id, nlohmann::json arguments, const route::AppToolRouting& routing) {
    co_return co_await video_context::handle_tool_call(std::move(request_id), std::move(arguments), routing);
}

// Completes only when the explainer video tool's own handler does, so the caller's routing must
// stay alive for that whole time.
platform::async::Task<Result<nlohmann::json>> DesktopGeminiTools::handle_explainer_video(
    nlohmann::json request_id, nlohmann::json arguments, const route::AppToolRouting& routing) {
    co_return co_await explainer_video::handle_tool_call(std::move(request_id), std::move(arguments), routing);
}

} // namespace tovalo::services::agent_tools::gemini_tools
