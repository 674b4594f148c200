// One video analysis run, answered within its command call: a written account
// of a screen recording (what the user said, aligned with what the screen
// showed) from Gemini, in one request for a short recording, or chunk by
// chunk for a long or large one. Nothing is stored.
#pragma once

#include "commands/media/video_analysis/chunks/analysis.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::video_analysis {

inline constexpr std::string_view kVideoAnalysisModel = "google/gemini-3.5-flash";
inline constexpr float kVideoAnalysisTemperature = 0.4f;

// The system prompt when the product server offers none (624 characters).
std::string_view builtin_video_analysis_system_prompt();

// The server's "video_analysis" template filled for this run, or the built-in
// prompt when composing fails (logged) or gives only white space. Never fails.
platform::async::Task<std::string> compose_video_analysis_system_prompt(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string project_directory,
                                                                       std::string prompt);

// A duration above 0 as given; otherwise the probed one. PROCESSING_ERROR
// "Video duration could not be determined. Please ensure the video file is
// valid." when the probe finds 0 or less.
platform::async::Task<Result<std::int64_t>> resolve_video_duration_ms(std::string video_path, std::int64_t duration_ms);

// One direct request for the whole file; the reply's own token counts.
platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> analyze_single_video_file(
    std::string api_key, chunks::VideoAnalysisPayload payload);

// Whether one request takes the whole recording: a duration of at most the
// threshold and a size of at most the upload limit.
bool analyzes_directly(std::int64_t duration_ms, std::uint64_t file_size_bytes, std::uint64_t threshold_secs,
                       std::uint64_t upload_limit_bytes);

// Direct when the duration is within the long-video threshold and the file
// within the upload limit, chunked otherwise.
platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> analyze_video_payload(
    std::string api_key, chunks::VideoAnalysisPayload payload);

// The body of "start_video_analysis_run". The three texts are trimmed; blank
// ones fail in the order project directory, video path, prompt; the Gemini
// key is read before the file is looked at.
platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> start_video_analysis_run(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string project_directory,
    std::string video_path, std::string prompt, std::int64_t duration_ms, float frame_rate);

} // namespace tovalo::commands::media::video_analysis
