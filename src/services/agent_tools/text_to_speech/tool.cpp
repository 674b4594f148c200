/*
 * Declares the speech tool to the agent and serves its calls. A call's JSON arguments become a
 * checked SpeechToolRequest, the routing then supplies session, run and project, and the synthesis
 * code writes the WAV file, whose title, path and size go back as text. Bad arguments, a failed
 * route and a failed synthesis each end the call early with an unsuccessful reply carrying the
 * reason. The declaration and the parser draw on the same voice table and default voice, so what
 * is offered matches what is accepted.
 */
#include "services/agent_tools/text_to_speech/tool.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/text_to_speech/voices.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::text_to_speech {

using nlohmann::json;

// Trimming before the emptiness test makes a key of only spaces count as no key, while " k1 "
// comes back as "k1".
std::optional<std::string> usable_key(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    const auto trimmed = utils::text::trim(*stored);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

json tool_spec() {
    const std::string description = fmt::format(
        "- tovalo.synthesize_speech: generates a WAV text-to-speech file with Gemini using the desktop Gemini API key. "
        "Use it only when the user asks for spoken audio, a narration file, or an audible preview.\n"
        "\n"
        "Speech synthesis constraints:\n"
        "- text: the text to speak. Submit the full requested text; desktop splits long text into quality-focused "
        "chunks and stitches the final WAV.\n"
        "- title: short human-readable audio title, 3-8 words, used for the generated filename and mobile playback "
        "title. Omit only when no useful title is inferable.\n"
        "- instructions: optional performance direction.\n"
        "- voice: optional Gemini prebuilt voice; default is {}. Useful voices: Sulafat warm narration, Achird "
        "friendly explanation, Kore firm educational narration, Charon informative delivery, Puck upbeat delivery.\n"
        "- Desktop processes chunks in parallel, writes one stitched WAV file under the app cache, and returns its "
        "path; do not request arbitrary output paths.",
        voices::kDefaultVoice);
    // The enum is filled from the table that is_voice searches, so a voice added there is both
    // offered and accepted without a change here.
    json voice_names = json::array();
    for (const auto name : voices::names()) voice_names.push_back(name);
    json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"text"}},
        {"properties",
         {{"text", string_property("Text to speak. Submit the full requested text; desktop chunks and stitches long "
                                   "speech internally.")},
          {"title", string_property("Short human-readable audio title, 3-8 words. Used for the generated filename and "
                                    "mobile playback title.")},
          {"instructions", string_property("Optional performance direction.")},
          {"voice",
           {{"type", "string"},
            {"enum", std::move(voice_names)},
            {"description", fmt::format("Gemini prebuilt voice. Default: {}.", voices::kDefaultVoice)}}}}},
    };
    return ToolDeclaration{"synthesize_speech", description, std::move(schema)}.to_json();
}

std::expected<SpeechToolRequest, std::string> parse_speech_tool_arguments(const json& arguments) {
    auto text = required_string(arguments, "text");
    if (!text) return std::unexpected(std::move(text).error());
    SpeechToolRequest request;
    // required_string has refused blank text but returns it as sent, so the trimming that
    // SpeechToolRequest promises happens here: " Hi " is stored as "Hi".
    request.text = std::string(utils::text::trim(*text));
    request.instructions = trimmed_string(arguments, "instructions");
    request.title = trimmed_string(arguments, "title");
    // A voice that is missing, blank or not a string falls back to the default, so 5 gives "Kore".
    // A non-blank string goes on to the check below, where "kore" is refused because the
    // comparison is exact.
    request.voice = trimmed_string(arguments, "voice").value_or(std::string(voices::kDefaultVoice));
    if (!voices::is_voice(request.voice))
        return std::unexpected(fmt::format("Unsupported Gemini TTS voice: {}.", request.voice));
    return request;
}

platform::async::Task<Result<json>> handle_tool_call(json request_id, json arguments,
                                                     const route::AppToolRouting& routing) {
    // Parsing comes before the first suspension, so wrong arguments are answered without resolving
    // a route.
    auto request = parse_speech_tool_arguments(arguments);
    if (!request) co_return tool_error_response(std::move(request_id), std::move(request).error());
    auto route = co_await routing.resolve();
    if (!route) co_return tool_error_response(std::move(request_id), std::move(route).error());
    // Copied now because the request is moved into the synthesis below, and the success text still
    // has to name the voice.
    const std::string voice = request->voice;
    auto made = co_await synthesis::synthesize_speech_file(
        std::move(*request), synthesis::CallContext{route->session_id, route->active_run_id, route->project_directory});
    if (!made)
        co_return tool_error_response(std::move(request_id),
                                      fmt::format("Speech synthesis failed: {}", made.error().to_string()));
    // The size counts header and silence: two parts of 48000 bytes each give 48000 + 8640 + 48000
    // + 44 = 104684 bytes.
    co_return tool_success_response(
        std::move(request_id),
        fmt::format("Speech synthesized.\nTitle: {}\nPath: {}\nVoice: {}\nModel: {}\nChunks: {}\nSize: {} bytes",
                    made->title, made->path.string(), voice, synthesis::kSpeechModel, made->chunks, made->size_bytes));
}

} // namespace tovalo::services::agent_tools::text_to_speech
