// The agent tool "synthesize_speech": its declaration, when it may be
// offered (a stored Gemini key that is not blank), its argument reading and
// the handler that writes the WAV file and answers the call.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/text_to_speech/synthesis.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::text_to_speech {

using synthesis::SpeechToolRequest;

// The stored key trimmed, or none when absent or blank.
std::optional<std::string> usable_key(const std::optional<std::string>& stored);
nlohmann::json tool_spec();
// The request, or the sentence for the agent ("text is required.",
// "Unsupported Gemini TTS voice: {}.").
std::expected<SpeechToolRequest, std::string> parse_speech_tool_arguments(const nlohmann::json& arguments);
// The reply envelope; every failure is an unsuccessful result. `routing`
// outlives the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

} // namespace tovalo::services::agent_tools::text_to_speech
