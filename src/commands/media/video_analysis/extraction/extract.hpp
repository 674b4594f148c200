// A video context extraction: Gemini watches one video (a YouTube link, a
// video URL or a local file) and answers a structured, goal-directed account
// of it, which is rendered as Markdown for the agent that asked.
#pragma once

#include "api_clients/gemini_client/response_parsing.hpp"
#include "commands/media/video_analysis/extraction/sources.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::api_clients::gemini_client {
class GeminiClient;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::video_analysis::extraction {

inline constexpr std::string_view kVideoExtractionModel = "gemini-3.1-pro-preview";
inline constexpr float kVideoExtractionTemperature = 0.2f;

struct VideoExtractionRequest {
    VideoExtractionSource source;
    GeminiVideoExtractionIntent intent = GeminiVideoExtractionIntent::Tutorial;
    std::string goal;
};

struct VideoExtractionCommandResponse {
    api_clients::gemini_client::GeminiVideoExtractionResult result;
    // The rendered Markdown, from the checked source and the trimmed goal.
    std::string context;
};

// In order: a blank project directory (VALIDATION_ERROR "Project directory is
// required"), a blank goal ("Video extraction goal is required"), no stored
// Gemini key (KEYRING_ERROR "Gemini API key is not configured. Save it in
// Settings before extracting video context."), the source's check, then the
// interaction and its reading.
platform::async::Task<Result<VideoExtractionCommandResponse>> extract_video_context(
    std::shared_ptr<platform::shell::AppHandle> app, VideoExtractionRequest request, std::string project_directory);

// The local-file road: checked path, inline below 19,922,944 bytes, else
// uploaded and deleted again whatever the interaction gave.
platform::async::Task<Result<api_clients::gemini_client::GeminiVideoExtractionResult>> extract_video_context_from_file(
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> client, std::string api_key, std::string path,
    std::string system_prompt, std::string prompt);

} // namespace tovalo::commands::media::video_analysis::extraction
