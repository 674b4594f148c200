/*
 * Turns the JSON output of an explainer video run, or the video record of a running call, into row
 * content. explainer_video_output picks the reader by outcome, and each reader stops at the first
 * missing or mistyped member. It drops such a read error, so the row then keeps only what the call
 * itself and, after a failure, the raw output provide. During the run,
 * show_explainer_video_progress writes the record and its progress line straight into the
 * activity.
 */
#include "chat/presentation/content/app_tools/known_tools/explainer_videos.hpp"

#include "chat/presentation/content/app_tools/known_tools/text.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos {

namespace {

// The returned pointer refers into `value` and is valid only while that object lives unchanged. A
// member holding JSON null counts as present, so its type is left for the caller to check.
Result<const nlohmann::json*> required(const nlohmann::json& value, std::string_view type_name,
                                       std::string_view key) {
    if (!value.is_object()) {
        return std::unexpected(AppError::json_error(fmt::format("invalid type: expected struct {}", type_name)));
    }
    const auto it = value.find(key);
    if (it == value.end()) return std::unexpected(AppError::json_error(fmt::format("missing field `{}`", key)));
    return &*it;
}

Result<std::string> required_string(const nlohmann::json& value, std::string_view type_name, std::string_view key) {
    const auto* member = TRY(required(value, type_name, key));
    if (!member->is_string()) {
        return std::unexpected(AppError::json_error(fmt::format("invalid type for `{}`: expected a string", key)));
    }
    return member->get<std::string>();
}

Result<contracts::ChatExplainerVideo> required_video(const nlohmann::json& value, std::string_view type_name) {
    const auto* member = TRY(required(value, type_name, "explainerVideo"));
    return contracts::read_chat_explainer_video(*member);
}

// Absent output and unreadable JSON both become nullopt, since the caller handles them alike.
std::optional<nlohmann::json> parsed_output(const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    auto value = platform::json::parse(utils::text::trim(*output));
    if (!value) return std::nullopt;
    return std::move(*value);
}

} // namespace

Result<VideoResult> read_video_result(const nlohmann::json& value) {
    VideoResult result;
    result.title = TRY(required_string(value, "VideoResult", "title"));
    result.path = TRY(required_string(value, "VideoResult", "path"));
    result.explainer_video = TRY(required_video(value, "VideoResult"));
    return result;
}

Result<VideoFailure> read_video_failure(const nlohmann::json& value) {
    VideoFailure failure;
    failure.error = TRY(required_string(value, "VideoFailure", "error"));
    failure.explainer_video = TRY(required_video(value, "VideoFailure"));
    return failure;
}

AppToolOutputPresentation explainer_video_output(AppToolCallPresentation call, const std::optional<std::string>& output,
                                                 VideoOutcome outcome) {
    std::optional<VideoResult> result;
    std::optional<VideoFailure> failure;
    // Other never reaches the readers, so the else branch below means Failed. At most one of
    // `result` and `failure` is filled, and the later branches rely on that.
    if (const auto value = outcome == VideoOutcome::Other ? std::nullopt : parsed_output(output)) {
        if (outcome == VideoOutcome::Completed) {
            if (auto read = read_video_result(*value)) result = std::move(*read);
        } else if (auto read = read_video_failure(*value)) {
            failure = std::move(*read);
        }
    }
    AppToolOutputPresentation out;
    out.title = std::move(call.title);
    out.subtitle = std::move(call.subtitle);
    // The subtitle from the call wins; the produced video's title only fills a gap.
    if (!out.subtitle && result) out.subtitle = result->title;
    if (result) out.status = fmt::format("Revision {}", result->explainer_video.revision);
    if (failure) {
        out.body = text::failure_reason(failure->error);
    } else if (outcome == VideoOutcome::Failed && output) {
        // A failed run whose output is not the expected JSON still shows a reason, taken from the
        // first non-empty line of the raw output. Blank output leaves the body unset.
        out.body = text::failure_reason(*output);
    }
    if (result) {
        out.video = ExplainerVideoFile{result->path, result->title};
        models::blocks::ChatPresentationFileReference file;
        file.path = result->path;
        file.name = models::text::basename(result->path);
        out.video_file = std::move(file);
        out.explainer_video = result->explainer_video;
    } else if (failure) {
        // A failure record carries the video state too, so the row keeps it even though there is
        // no file to offer.
        out.explainer_video = failure->explainer_video;
    }
    out.text_output = false;
    out.tool = call.tool;
    return out;
}

std::optional<std::string> progress_text(const contracts::ChatExplainerVideo& video) {
    if (!video.phase) return std::nullopt;
    using Phase = contracts::ChatExplainerVideoPhase;
    switch (*video.phase) {
    case Phase::Starting: return "Starting video worker";
    case Phase::Drafting: return "Writing scenes";
    case Phase::Reviewing: return "Checking frames";
    case Phase::Narrating: return "Creating narration";
    case Phase::Rendering: return fmt::format("Rendering frames: {} / {}", video.frames_rendered, video.frames_total);
    case Phase::Encoding: return "Encoding video";
    }
    // Reached only by a phase value outside the enumerators above, which then shows no progress
    // text.
    return std::nullopt;
}

void show_explainer_video_progress(models::blocks::ChatPresentationActivity& activity,
                                   const contracts::ChatExplainerVideo& video) {
    activity.explainer_video = video;
    activity.file_references.clear();
    // Assigned even when the record has no phase, so that an earlier progress line is cleared
    // instead of left standing.
    activity.display.signal = progress_text(video);
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::explainer_videos
