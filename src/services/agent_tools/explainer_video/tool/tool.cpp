/*
 * Declares the explainer video tool and answers its calls. `handle_tool_call()` fetches the stored
 * API key off the calling thread and hands over to `respond()`, which checks the arguments, then
 * the key, and only then starts the worker. Refusals and worker failures become tool error
 * responses carrying the request's id, and a finished video becomes a success response. `routing`
 * is passed by reference through the coroutines, so the caller must keep it alive until the task
 * is done.
 */
#include "services/agent_tools/explainer_video/tool/tool.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "secure_storage/secure_storage.hpp"
#include "services/agent_tools/explainer_video/worker/create.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/text_to_speech/tool.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>

namespace tovalo::services::agent_tools::explainer_video {

using nlohmann::json;
using platform::async::Task;
using platform::json::Json;
using platform::json::ObjectReader;

namespace {

constexpr std::array<std::string_view, 3> kCallFields{"title", "brief", "videoPath"};
constexpr std::string_view kTitleRefused = "title must have 1–120 characters on one line.";
constexpr std::string_view kBriefRefused = "brief must have 1–65536 UTF-8 bytes.";

Result<VideoCall> read_call(const Json& arguments) {
    auto r = TRY(ObjectReader::open_record(arguments, "struct VideoCall", kCallFields, 2));
    TRY(r.refuse_unknown(kCallFields));
    VideoCall call;
    call.title = TRY(r.string("title"));
    call.brief = TRY(r.string("brief"));
    call.video_path = TRY(r.optional_string("videoPath"));
    return call;
}

// Refuses control characters, which include tab, line feed and U+0085. The title is decoded first
// because the test is on code points: the letter Å is stored as C3 85, and a test on bytes would
// take its second byte for a control character.
bool one_line(std::string_view title) {
    for (const auto& decoded : utils::text::decode_lossy(title)) {
        if (decoded.cp < 0x20 || (decoded.cp >= 0x7F && decoded.cp <= 0x9F)) return false;
    }
    return true;
}

} // namespace

json tool_spec() {
    const std::string description = fmt::format(
        "Create a narrated {} second explainer video from a brief. This tool runs its own private worker on the "
        "session's agent and model. Supply the reader's question, facts, sources, and desired outcome; do not write "
        "scenes or start another agent. The worker designs animated SVG scenes, reviews rendered frames, creates Gemini "
        "narration, and saves an MP4. Requires the desktop Gemini key. Pass videoPath from an earlier result to revise "
        "that video in place. A failed or cancelled call keeps an earlier saved video unchanged. Return the saved "
        "markdownLink with any review limits.",
        worker::duration_range());
    // Tells the model the limits, while `parse_call()` enforces them. JSON Schema counts
    // `maxLength` in characters but the brief is measured in bytes there, so a brief in a
    // multibyte script can meet the schema and still be refused.
    json schema = {{"type", "object"},
                   {"additionalProperties", false},
                   {"properties",
                    {{"title", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxTitleChars}}},
                     {"brief", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxBriefBytes}}},
                     {"videoPath", {{"type", "string"}, {"minLength", 1}}}}},
                   {"required", {"title", "brief"}}};
    return ToolDeclaration{std::string(kToolName), description, std::move(schema)}.to_json();
}

std::expected<VideoCall, std::string> parse_call(const json& arguments) {
    auto call = read_call(arguments);
    if (!call) return std::unexpected(fmt::format("Invalid video request: {}", call.error().detail()));
    // Trimmed before it is measured, so a title of white space alone counts as 0 characters and is
    // refused. The trimmed form is the one passed on.
    call->title = std::string(utils::text::trim(call->title));
    const std::size_t chars = utils::text::char_count(call->title);
    if (chars == 0 || chars > kMaxTitleChars || !one_line(call->title)) return std::unexpected(std::string(kTitleRefused));
    // The size is in bytes, unlike the title's. The brief is passed on untrimmed.
    if (utils::text::is_blank(call->brief) || call->brief.size() > kMaxBriefBytes)
        return std::unexpected(std::string(kBriefRefused));
    return std::move(*call);
}

// Gives plain text when there are no facts, and otherwise a JSON object that carries the same
// sentence under "error" beside the facts. Readers of the output must accept both forms.
std::string failure_output(std::string_view reason, const std::optional<chat::contracts::ChatExplainerVideo>& facts) {
    std::string text = fmt::format("Explainer video could not be created: {}", reason);
    if (!facts) return text;
    platform::json::OrderedJson object;
    object["error"] = std::move(text);
    object["explainerVideo"] = chat::contracts::to_ordered_json(*facts);
    return platform::json::dump(object);
}

Task<json> handle_tool_call(json request_id, json arguments, const route::AppToolRouting& routing) {
    auto app = required_app_handle();
    if (!app) {
        co_return tool_error_response(std::move(request_id),
                                      fmt::format("Could not read the Gemini API key: {}", app.error().to_string()));
    }
    // The secret store blocks its caller.
    auto stored = co_await platform::async::spawn_blocking([app = *app] {
        auto store = secure_storage::registered_store(*app);
        return secure_storage::load_secret(store.get(), "gemini_api_key");
    });
    if (!stored) {
        co_return tool_error_response(std::move(request_id),
                                      fmt::format("Could not read the Gemini API key: {}", stored.error().to_string()));
    }
    // Only a failed read ends the call above. A key that is absent or unusable goes on as an empty
    // optional, so `respond()` can report bad arguments first.
    co_return co_await respond(std::move(request_id), std::move(arguments), routing,
                               text_to_speech::usable_key(*stored));
}

// Takes the key as a parameter and does not touch the secret store itself. Both checks come before
// any media object or worker exists, so a refused call starts no work.
Task<json> respond(json request_id, json arguments, const route::AppToolRouting& routing, std::optional<std::string> key) {
    auto call = parse_call(arguments);
    if (!call) co_return tool_error_response(std::move(request_id), std::move(call).error());
    if (!key) co_return tool_error_response(std::move(request_id), std::string(kNoKey));
    auto media = std::make_shared<media::DesktopMedia>(std::move(*key));
    auto outcome = co_await worker::create(routing, std::move(*call), std::move(media));
    if (!outcome) {
        // The worker's reason travels with whatever facts it had gathered, so a failure can still
        // describe the video.
        co_return tool_error_response(std::move(request_id), failure_output(outcome.error().reason, outcome.error().facts));
    }
    co_return tool_success_response(std::move(request_id), std::move(*outcome));
}

} // namespace tovalo::services::agent_tools::explainer_video
