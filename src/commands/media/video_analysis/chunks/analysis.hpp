// Analysing the chunks of one recording in parallel: every chunk is its own
// Gemini request with the same prompt and system prompt, a few at a time, and
// the answers are joined in chunk order with their token usage summed. The
// records here are also the answer of a direct (single-request) analysis.
#pragma once

#include "api_clients/gemini_client/usage.hpp"
#include "commands/media/video_analysis/chunks/splitting.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::api_clients::gemini_client {
class GeminiClient;
}
namespace tovalo::platform::async {
class Semaphore;
template <class T>
class TaskHandle;
} // namespace tovalo::platform::async

namespace tovalo::commands::media::video_analysis::chunks {

// What one analysis run needs besides the API key; shared read-only.
struct VideoAnalysisPayload {
    std::string video_path;
    std::string prompt;
    std::string model;
    std::optional<std::string> system_prompt;
    std::int64_t duration_ms = 0; // 0 or below: unknown
    float temperature = 0.4f;
    float frame_rate = 0.0f;
};

// JSON {"index", "startMs", "endMs", "filename"}.
struct VideoAnalysisChunkMeta {
    std::uint64_t index = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string filename;
    bool operator==(const VideoAnalysisChunkMeta&) const = default;
};

// JSON {"promptTokens", "completionTokens", "totalTokens"}.
struct VideoAnalysisUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool operator==(const VideoAnalysisUsage&) const = default;
};

// JSON {"analysis", "usage", "chunks"}; "chunks" only when there are some.
struct VideoAnalysisCommandResponse {
    std::string analysis;
    VideoAnalysisUsage usage;
    std::vector<VideoAnalysisChunkMeta> chunks;
};

std::string to_json_text(const VideoAnalysisCommandResponse& response);

struct ChunkResult {
    std::uint64_t index = 0;
    std::string text;
    api_clients::gemini_client::GeminiUsage usage;
};

namespace analysis {

// How many chunk requests run at once: "VIDEO_ANALYSIS_CHUNK_CONCURRENCY"
// when it reads as a number above 0 (0 would let no chunk proceed, so it
// counts as unset), else 2 at 15 frames per second or more and 3 below (a
// rate that is not a number included).
std::uint64_t default_chunk_concurrency(float frame_rate);

// The sampling rate Gemini is asked for: the frame rate raised to at least 1
// and rounded half away from zero; a rate above 30 is sampled at 20.
std::uint32_t chunk_fps(float frame_rate);

// The answer texts in their order, joined with a blank line.
std::string joined_chunk_analysis(const std::vector<ChunkResult>& results);

// Starts one chunk's task on the shared runtime: it waits for a permit,
// holds it for the whole request and yields the chunk's result.
platform::async::TaskHandle<Result<ChunkResult>> spawn_chunk_analysis(
    std::uint64_t index, std::filesystem::path chunk_path, std::string prompt, std::string model,
    std::string api_key, std::optional<std::string> system_prompt, float temperature, float frame_rate,
    std::shared_ptr<platform::async::Semaphore> permits,
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> client);

// Awaits the tasks in order; the first failure ends the wait (the tasks not
// yet awaited run on, their results dropped). PROCESSING_ERROR "Video chunk
// task failed: {}" for a task that ended abnormally.
platform::async::Task<Result<std::vector<ChunkResult>>> collect_chunk_results(
    std::vector<platform::async::TaskHandle<Result<ChunkResult>>> handles);

// Fans the chunks out and joins their answers.
platform::async::Task<Result<VideoAnalysisCommandResponse>> analyze_video_chunks(
    std::string api_key, VideoAnalysisPayload payload, std::vector<splitting::ChunkEntry> chunks);

} // namespace analysis

// A long or large recording: cut into a chunk directory of its own under the
// application's temp directory, analysed chunk by chunk, and the directory
// removed again whatever happens.
platform::async::Task<Result<VideoAnalysisCommandResponse>> analyze_long_video(std::string api_key,
                                                                               VideoAnalysisPayload payload,
                                                                               std::uint64_t file_size_bytes,
                                                                               std::int64_t duration_ms);

// "video_chunks_direct_{ms}-{random}": the start time names it, the random
// part keeps two runs of one millisecond apart.
std::string chunk_directory_name(std::int64_t now_ms);

} // namespace tovalo::commands::media::video_analysis::chunks
