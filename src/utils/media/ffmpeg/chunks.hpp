// Cutting a video into chunks: the ffmpeg command that does it (the caller
// appends the segmenting and output arguments) and each chunk's time range.
#pragma once

#include "error/app_error.hpp"
#include "platform/process/command.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tovalo::utils::media::ffmpeg {

struct ChunkTimeRange {
    std::uint64_t index;
    std::filesystem::path path;
    std::int64_t start_ms;
    std::int64_t end_ms;
    bool operator==(const ChunkTimeRange&) const = default;
};

// ffmpeg -y -i <input>, then either a re-encode at a frame rate below 1.0
// (-vf fps=<rate> -c:v libx264 -preset veryfast -crf 28 -g 60 -an) or a copy
// of every stream (-c copy -map 0).
Result<platform::process::Command> build_split_command(const std::filesystem::path& input,
                                                       std::optional<float> frame_rate);
// The same with a given ffmpeg command (its arguments are appended).
Result<platform::process::Command> build_split_command_with(platform::process::Command ffmpeg,
                                                            const std::filesystem::path& input,
                                                            std::optional<float> frame_rate);

// Chunk i covers [i*s*1000, (i+1)*s*1000) ms, the last end capped at the total
// duration when that is greater than 0.
std::vector<ChunkTimeRange> build_chunk_metadata(std::vector<std::filesystem::path> chunk_paths,
                                                 std::uint32_t segment_secs, std::int64_t total_duration_ms);

// The shortest plain decimal text that reads back as the same float ("0.5").
std::string format_frame_rate(float rate);

} // namespace tovalo::utils::media::ffmpeg
