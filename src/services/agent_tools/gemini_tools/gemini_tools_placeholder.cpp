/*
 * Stands in for the Gemini tools with a set that does no work. Its key test finds no usable key,
 * its specifications describe each tool as not available yet, and its handlers answer every call
 * with an error reply carrying the same sentence. Two local helpers build that sentence from the
 * tool name, so the name passed for a specification and for its handler must match.
 */
#include "services/agent_tools/gemini_tools/gemini_tools_placeholder.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_specification.hpp"

#include <fmt/format.h>

namespace tovalo::services::agent_tools::gemini_tools {

namespace {

// For "synthesize_speech" the description reads "The synthesize_speech tool is not available yet."
// Only a name and a description are given here; no argument schema is set.
nlohmann::json unavailable_spec(std::string_view name) {
    return ToolSpecification{std::string(name), fmt::format("The {} tool is not available yet.", name)}.to_json();
}

// The request id is moved into the reply so that the refusal can be matched to its call. The
// wording repeats that of unavailable_spec, so change both together.
nlohmann::json unavailable_reply(nlohmann::json request_id, std::string_view name) {
    return tool_error_response(std::move(request_id), fmt::format("The {} tool is not available yet.", name));
}

} // namespace

// Answers none even when a key is stored, so a caller that offers the tools only with a usable key
// will not offer these.
std::optional<std::string> PlaceholderGeminiTools::usable_key(const std::optional<std::string>&) { return std::nullopt; }

// The three names given here are the ones the tools are called by, and they appear again in the
// handlers below.
nlohmann::json PlaceholderGeminiTools::speech_tool_spec() { return unavailable_spec("synthesize_speech"); }
nlohmann::json PlaceholderGeminiTools::video_context_tool_spec() { return unavailable_spec("extract_video_context"); }
nlohmann::json PlaceholderGeminiTools::explainer_video_tool_spec() { return unavailable_spec("create_explainer_video"); }

// The arguments and the routing are left unnamed because nothing reads them: any arguments, even
// malformed ones, get the same answer. The refusal is returned as the Result's value, a finished
// reply envelope, and not as its error.
platform::async::Task<Result<nlohmann::json>> PlaceholderGeminiTools::handle_speech(nlohmann::json request_id,
                                                                                   nlohmann::json,
                                                                                   const route::AppToolRouting&) {
    co_return unavailable_reply(std::move(request_id), "synthesize_speech");
}

// Awaits nothing, so the reply is ready as soon as the coroutine body runs.
platform::async::Task<Result<nlohmann::json>> PlaceholderGeminiTools::handle_video_context(
    nlohmann::json request_id, nlohmann::json, const route::AppToolRouting&) {
    co_return unavailable_reply(std::move(request_id), "extract_video_context");
}

// No video job is started and nothing is stored; the caller only gets the error reply under its
// own request id.
platform::async::Task<Result<nlohmann::json>> PlaceholderGeminiTools::handle_explainer_video(
    nlohmann::json request_id, nlohmann::json, const route::AppToolRouting&) {
    co_return unavailable_reply(std::move(request_id), "create_explainer_video");
}

} // namespace tovalo::services::agent_tools::gemini_tools
