#include "services/agent_tools/gemini_tools/gemini_tools.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/gemini_tools/gemini_tools_placeholder.hpp"
#include "utils/seams/process_slot.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::gemini_tools {

GeminiTools::~GeminiTools() = default;

namespace {

utils::seams::ProcessSlot<GeminiTools, PlaceholderGeminiTools>& gemini_tools_slot() {
    static utils::seams::ProcessSlot<GeminiTools, PlaceholderGeminiTools> slot;
    return slot;
}

} // namespace

std::shared_ptr<GeminiTools> install_gemini_tools(std::shared_ptr<GeminiTools> tools) {
    return gemini_tools_slot().install(std::move(tools));
}

std::shared_ptr<GeminiTools> current_gemini_tools() { return gemini_tools_slot().current(); }

} // namespace tovalo::services::agent_tools::gemini_tools

namespace tovalo::services::agent_tools::text_to_speech {

std::optional<std::string> usable_key(const std::optional<std::string>& stored) {
    return gemini_tools::current_gemini_tools()->usable_key(stored);
}

nlohmann::json tool_spec() { return gemini_tools::current_gemini_tools()->speech_tool_spec(); }

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) {
    auto tools = gemini_tools::current_gemini_tools();
    co_return co_await tools->handle_speech(std::move(request_id), std::move(arguments), routing);
}

} // namespace tovalo::services::agent_tools::text_to_speech

namespace tovalo::services::agent_tools::video_context {

nlohmann::json tool_spec() { return gemini_tools::current_gemini_tools()->video_context_tool_spec(); }

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) {
    auto tools = gemini_tools::current_gemini_tools();
    co_return co_await tools->handle_video_context(std::move(request_id), std::move(arguments), routing);
}

} // namespace tovalo::services::agent_tools::video_context

namespace tovalo::services::agent_tools::explainer_video {

nlohmann::json tool_spec() { return gemini_tools::current_gemini_tools()->explainer_video_tool_spec(); }

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) {
    auto tools = gemini_tools::current_gemini_tools();
    co_return co_await tools->handle_explainer_video(std::move(request_id), std::move(arguments), routing);
}

} // namespace tovalo::services::agent_tools::explainer_video
