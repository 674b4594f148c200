// Cutting a recording that is too long or too large for one Gemini request
// into chunk files of a whole number of seconds, none above the upload limit.
// The limits come from the environment on every call; a chunk over the limit
// shortens the chunk length and cuts again, a bounded number of times.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/media/ffmpeg/chunks.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::commands::media::video_analysis::chunks::splitting {

using ChunkEntry = utils::media::ffmpeg::ChunkTimeRange;

inline constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;

// The variable's value exactly as set: one optional "+" and decimal digits
// that fit the width; anything else, or unset, gives `fallback`. 0 is a value.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);
std::uint32_t env_u32(const char* name, std::uint32_t fallback);

struct VideoSplitSettings {
    std::uint64_t max_upload_bytes = 90 * kBytesPerMegabyte;
    std::uint64_t target_chunk_bytes = 85 * kBytesPerMegabyte;
    std::uint32_t min_chunk_secs = 15;
    std::uint32_t max_chunk_secs = 120;
    std::uint32_t split_attempts = 3;
};

// "VIDEO_ANALYSIS_MAX_UPLOAD_MB" (90), "VIDEO_ANALYSIS_TARGET_CHUNK_MB" (85,
// never above the upload limit less one megabyte), "VIDEO_ANALYSIS_MIN_CHUNK_SECS"
// (15), "VIDEO_ANALYSIS_MAX_CHUNK_SECS" (120), "VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS"
// (3). Megabytes whose bytes do not fit 64 bits count as the largest byte count.
VideoSplitSettings video_split_settings_from_env();

// The upload limit of the analysis, in bytes (the first of the settings).
std::uint64_t max_upload_bytes_from_env();

// The chunk length a split starts with: about the target byte count at the
// file's average bit rate, within the chunk-length bounds; the upper bound
// when size or duration is unknown (0). Bounds given the wrong way round are
// used in order, the smaller as the floor.
std::uint32_t plan_chunk_secs(std::uint64_t file_size_bytes, std::int64_t duration_ms,
                              const VideoSplitSettings& settings);

// The next length after a cut whose largest chunk was over the limit: scaled
// to 90% of the target at the measured size, at least one second shorter,
// within the bounds.
std::uint32_t smaller_chunk_secs(std::uint32_t current_secs, std::uint64_t largest_chunk_bytes,
                                 const VideoSplitSettings& settings);

// Removes the directory with everything in it when it exists, then makes it
// again with its parents. IO_ERROR with the system's message.
platform::async::Task<Result<void>> reset_chunk_dir(std::filesystem::path dir);
// The size of the largest chunk file, 0 for none. IO_ERROR when one cannot be read.
platform::async::Task<Result<std::uint64_t>> largest_chunk_size(std::vector<ChunkEntry> chunks);

// Cuts `video` into `chunk_dir` (which the caller guards) and answers the
// chunks of the first cut whose largest chunk fits the upload limit.
// PROCESSING_ERROR "Failed to split video for Gemini analysis." with no
// attempts allowed, "Failed to split video: {}" around a failed cut, and
// "Video chunks exceed the {} MB upload limit. Try a shorter or lower-quality
// video." when every attempt left a chunk over the limit.
platform::async::Task<Result<std::vector<ChunkEntry>>> split_video_for_gemini(std::filesystem::path video,
                                                                              std::filesystem::path chunk_dir,
                                                                              std::uint64_t file_size_bytes,
                                                                              std::int64_t duration_ms,
                                                                              float frame_rate);
// The same with the given programs and settings.
platform::async::Task<Result<std::vector<ChunkEntry>>> split_video_for_gemini_with(
    utils::media::ffmpeg::SplitTools tools, VideoSplitSettings settings, std::filesystem::path video,
    std::filesystem::path chunk_dir, std::uint64_t file_size_bytes, std::int64_t duration_ms, float frame_rate);

} // namespace tovalo::commands::media::video_analysis::chunks::splitting
