/*
 * Declares the video tool, reads its arguments into a typed request and runs the extraction.
 * handle_tool_call parses first, then needs a route, a project directory and the app handle before
 * it touches a local file. Such a file passes the extraction service's own validation and then
 * admitted_local_video, whose canonical path replaces the one in the request. The request goes to
 * the extraction service last, and its context comes back under the session and run ids.
 */
#include "services/agent_tools/video_context/video_context.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tovalo::services::agent_tools::video_context {

namespace {

namespace extraction = commands::media::video_analysis::extraction;
namespace fs = std::filesystem;
using nlohmann::json;

// The error_code overload turns a missing or unreachable path into none instead of an exception.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// The canonical path of a regular file under one of the allowed roots, or
// none. Blocking.
std::optional<std::string> admitted_local_video(const std::string& path, const std::string& project_directory,
                                                const platform::shell::AppHandle& app) {
    // Links are resolved before any root is compared, so a link inside the project is judged by
    // its target: "/work/app/clip.mp4" pointing to "/home/a/clip.mp4" counts as lying in
    // "/home/a".
    const auto file = canonical_or_none(path);
    if (!file) return std::nullopt;
    std::error_code ec;
    // A folder is turned away here, and so is a file whose type cannot be read, since the call
    // returns false on error.
    if (!fs::is_regular_file(*file, ec)) return std::nullopt;
    const auto& data = app.directories().local_data;
    // The session's project comes first, then the two folders under the app's local data
    // directory. The order does not affect the outcome, as one matching root is enough.
    const std::vector<fs::path> roots = {fs::path(project_directory), data / "videos", data / "pasted-images"};
    for (const auto& root : roots) {
        // Roots are resolved like the file, since comparing a canonical path with an unresolved
        // one could miss a match. A root that does not exist, such as a folder not created yet, is
        // skipped and the others still count.
        const auto canonical_root = canonical_or_none(root);
        if (canonical_root && utils::paths::path_starts_with(*file, *canonical_root)) return file->string();
    }
    return std::nullopt;
}

// Used for failures from the app handle onwards. Refused arguments, an unresolved route and a
// missing project directory are reported without this prefix.
json failure(json request_id, const AppError& error) {
    return tool_error_response(std::move(request_id),
                               fmt::format("Video context extraction failed: {}", error.to_string()));
}

} // namespace

// The text and schema tell the agent what parse_video_context_tool_arguments enforces. The source
// types and intents appear in the description, in the schema's enums and in the parser's
// comparisons, so a new value has to be added in all three.
json tool_spec() {
    std::string description =
        "- tovalo.extract_video_context: uses Gemini with the desktop Gemini API key to extract task-relevant context "
        "from one video source. Use it after the user has supplied a local video path, or after "
        "tovalo.use_user_browser has found and the user or agent has selected one concrete public video URL.\n"
        "\n"
        "Video context extraction constraints:\n"
        "- No fallbacks are available. If the source is private, inaccessible to Gemini, not one concrete video, or "
        "has an unsupported MIME type, the tool fails explicitly.\n"
        "- sourceType must be youtube_url, local_file, or video_url.\n"
        "- youtube_url source must be one public YouTube video URL.\n"
        "- local_file source must be the exact absolute path of a video file the user explicitly provided, selected, "
        "dropped, or recorded for this task. Set localFileConsent=true only for that exact user-provided/selected "
        "path.\n"
        "- video_url source must be one public or signed HTTPS URL that Gemini can fetch directly. Provide mimeType "
        "using a supported video MIME type such as video/mp4, video/webm, video/mov, video/quicktime, video/avi, "
        "video/wmv, video/mpeg, video/mpg, video/x-flv, or video/3gpp.\n"
        "- intent must be tutorial or meeting. Tutorial extracts concepts, procedures, commands, code/UI text, and "
        "caveats. Meeting extracts decisions, requirements, blockers, action items, and open questions.\n"
        "- goal is required and must state what the user wants to learn or recover from the video; extraction is "
        "goal-scoped, not a generic summary.\n"
        "- The returned markdown is agent-ready context with timestamped findings, exact quotes only when materially "
        "useful, visible screen text only when relevant, and explicit gaps.";
    // "mimeType" and "localFileConsent" are not under "required" because they depend on the source
    // type; the parser demands them where they apply. In these brace lists nlohmann makes an
    // object when every element is a pair starting with a string, and an array otherwise, so
    // {"tutorial", "meeting"} becomes an array of two strings.
    json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"sourceType", "source", "intent", "goal"}},
        {"properties",
         {{"sourceType",
           {{"type", "string"},
            {"enum", {"youtube_url", "local_file", "video_url"}},
            {"description", "Video source type: a public YouTube URL, a consented absolute local file path, or a "
                            "public/signed HTTPS video URL."}}},
          {"source", string_property("One video source: YouTube URL, absolute local file path, or public/signed HTTPS "
                                     "URL.")},
          {"mimeType",
           string_property("Required for sourceType=video_url. Supported video MIME type for the remote URL.")},
          {"localFileConsent",
           {{"type", "boolean"},
            {"description", "Required true for sourceType=local_file. Only set true when the user explicitly "
                            "provided, selected, dropped, or recorded this exact local path for this task."}}},
          {"intent",
           {{"type", "string"},
            {"enum", {"tutorial", "meeting"}},
            {"description", "tutorial extracts learning/implementation details; meeting extracts decisions, "
                            "requirements, blockers, actions, and open questions."}}},
          {"goal", string_property("What the user wants to learn or recover from the video. Required; extraction is "
                                   "scoped to this goal.")}}},
    };
    return ToolDeclaration{"extract_video_context", std::move(description), std::move(schema)}.to_json();
}

// Stops at the first problem, so the agent hears of one at a time. The four common arguments are
// read before the source type is judged: a call with an unknown sourceType and no goal is told
// about the goal.
std::expected<VideoExtractionRequest, std::string> parse_video_context_tool_arguments(const json& arguments) {
    auto source_type = required_string(arguments, "sourceType");
    if (!source_type) return std::unexpected(std::move(source_type).error());
    auto source = required_string(arguments, "source");
    if (!source) return std::unexpected(std::move(source).error());
    auto intent_text = required_string(arguments, "intent");
    if (!intent_text) return std::unexpected(std::move(intent_text).error());
    // Surrounding blanks are forgiven but letter case is not: " tutorial " is accepted and
    // "Tutorial" is refused as unsupported.
    const auto intent_name = utils::text::trim(*intent_text);
    VideoExtractionRequest request;
    if (intent_name == "tutorial") {
        request.intent = extraction::GeminiVideoExtractionIntent::Tutorial;
    } else if (intent_name == "meeting") {
        request.intent = extraction::GeminiVideoExtractionIntent::Meeting;
    } else {
        return std::unexpected(fmt::format("Unsupported video extraction intent: {}.", intent_name));
    }
    auto goal = required_string(arguments, "goal");
    if (!goal) return std::unexpected(std::move(goal).error());
    request.goal = std::string(utils::text::trim(*goal));

    // The source type picks the variant alternative, and the handler later tells a local file from
    // the rest by that alternative alone.
    const auto kind = utils::text::trim(*source_type);
    std::string location(utils::text::trim(*source));
    if (kind == "youtube_url") {
        request.source = extraction::YoutubeVideoSource{std::move(location)};
    } else if (kind == "local_file") {
        const auto consent = arguments.find("localFileConsent");
        // The type is tested before get<bool>, which throws on anything else. The string "true" is
        // therefore answered as if consent were missing, while a plain false gets the message
        // below.
        if (consent == arguments.end() || !consent->is_boolean()) return std::unexpected("localFileConsent is required.");
        if (!consent->get<bool>()) return std::unexpected("localFileConsent must be true for local_file video extraction.");
        request.source = extraction::LocalVideoSource{std::move(location)};
    } else if (kind == "video_url") {
        // Read in this branch only, so a "mimeType" sent with another source type is ignored, even
        // when it is malformed.
        auto mime_type = required_string(arguments, "mimeType");
        if (!mime_type) return std::unexpected(std::move(mime_type).error());
        request.source = extraction::RemoteVideoSource{std::move(location), std::string(utils::text::trim(*mime_type))};
    } else {
        return std::unexpected(fmt::format("Unsupported video sourceType: {}.", kind));
    }
    return request;
}

platform::async::Task<Result<json>> handle_tool_call(json request_id, json arguments,
                                                     const route::AppToolRouting& routing) {
    auto request = parse_video_context_tool_arguments(arguments);
    if (!request) co_return tool_error_response(std::move(request_id), std::move(request).error());
    auto route = co_await routing.resolve();
    if (!route) co_return tool_error_response(std::move(request_id), std::move(route).error());
    // Required for every source type, a YouTube address included, because the directory is also
    // handed to the extraction service. A blank one is treated like none.
    if (!route->project_directory || utils::text::is_blank(*route->project_directory))
        co_return tool_error_response(std::move(request_id), std::string(kNoProjectDirectory));
    auto app = required_app_handle();
    if (!app) co_return failure(std::move(request_id), app.error());

    // Only this alternative involves the disk; for the two URL kinds the block is skipped.
    if (auto* local = std::get_if<extraction::LocalVideoSource>(&request->source)) {
        auto checked = extraction::validate_local_video_path(local->path);
        if (!checked) co_return failure(std::move(request_id), checked.error());
        // Resolving paths can block, so it runs off the async thread. The lambda captures its own
        // copies of the path, the project directory and the handle, and so does not depend on this
        // coroutine's locals.
        auto admitted = co_await platform::async::spawn_blocking(
            [path = *checked, project = *route->project_directory, handle = *app] {
                return admitted_local_video(path, project, *handle);
            });
        // None stands for several cases: the file has gone, it is no regular file, or it lies
        // outside the roots. The agent gets the same sentence for all of them.
        if (!admitted)
            co_return failure(std::move(request_id), AppError::validation_error(std::string(kOutsideAllowedRoots)));
        // `local` points into `request`, so this write has to come before the request is moved
        // into the extraction call. From here on the path that was judged is the one passed along,
        // not the agent's spelling.
        local->path = std::move(*admitted);
    }

    auto extracted =
        co_await extraction::extract_video_context(*app, std::move(*request), *route->project_directory);
    if (!extracted) co_return failure(std::move(request_id), extracted.error());
    // `request` has been moved from by now, so the reply draws on `route` and the result. Without
    // an active run the "Run:" line stays, with nothing after it.
    co_return tool_success_response(std::move(request_id),
                                    fmt::format("Video context extracted.\nSession: {}\nRun: {}\n\n{}",
                                                route->session_id, route->active_run_id.value_or(""),
                                                extracted->context));
}

} // namespace tovalo::services::agent_tools::video_context
