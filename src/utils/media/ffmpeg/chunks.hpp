// Cutting a video into chunks of a whole number of seconds: the ffmpeg
// command that does it, the probes that choose the chunks' container, and
// each chunk's time range.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::utils::media::ffmpeg {

struct ChunkTimeRange {
    std::uint64_t index;
    std::filesystem::path path;
    std::int64_t start_ms;
    std::int64_t end_ms;
    bool operator==(const ChunkTimeRange&) const = default;
};

// ffmpeg -y <input's arguments>, then either a re-encode at a frame rate
// below 1.0 (-vf fps=<rate> -c:v libx264 -preset veryfast -crf 28 -g 60 -an)
// or a copy of every stream (-c copy -map 0). Run it with run_split_command.
Result<platform::process::Command> build_split_command(const MediaInput& input, std::optional<float> frame_rate);
// The same with a given ffmpeg command (its arguments are appended).
platform::process::Command build_split_command_with(platform::process::Command ffmpeg, const MediaInput& input,
                                                    std::optional<float> frame_rate);

// Chunk i covers [i*s*1000, (i+1)*s*1000) ms, the last end capped at the total
// duration when that is greater than 0.
std::vector<ChunkTimeRange> build_chunk_metadata(std::vector<std::filesystem::path> chunk_paths,
                                                 std::uint32_t segment_secs, std::int64_t total_duration_ms);

// The programs a split runs: ffmpeg cuts, ffprobe measures. Each is a command
// without arguments yet (its arguments are appended).
struct SplitTools {
    platform::process::Command ffmpeg;
    platform::process::Command ffprobe;
};

// How long one cut may take before ffmpeg is killed: a copy of every stream
// reads the file once, but a re-encode of a long recording takes a while.
inline constexpr std::chrono::seconds kSplitTimeLimit{3600};

// Cuts `video` into "chunk_%05d.<ext>" files of `segment_secs` each inside
// `output_dir` (made with its parents) and answers their time ranges in
// index order. The video is opened once, as MediaInput::open says, and every
// run reads it from there. Failures are AppError::Processing ("Failed to
// create chunk directory: {}", "Invalid chunk path", the probes' and
// ffmpeg's texts), MediaInput::open's, or AppError::ValidationError
// kMediaFormatNotAccepted from the first probe; a duration that cannot be probed
// counts as unknown (0).
platform::async::Task<Result<std::vector<ChunkTimeRange>>> split_video_into_chunks(
    std::filesystem::path video, std::filesystem::path output_dir, std::uint32_t segment_secs,
    std::optional<float> frame_rate);
// The same with the given programs.
platform::async::Task<Result<std::vector<ChunkTimeRange>>> split_video_into_chunks_with(
    SplitTools tools, std::filesystem::path video, std::filesystem::path output_dir, std::uint32_t segment_secs,
    std::optional<float> frame_rate);

// "mp4" or "webm": below one frame per second the chunks are re-encoded to
// MP4 and nothing is probed; otherwise a WebM container or a VP8, VP9 or AV1
// stream keeps WebM. A failed probe is the failure.
platform::async::Task<Result<std::string>> choose_segment_output(platform::process::Command ffprobe, MediaInput video,
                                                                 std::optional<float> frame_rate);
// The container's format name, trimmed and lower-cased.
platform::async::Task<Result<std::string>> probe_format_name(platform::process::Command ffprobe, MediaInput video);
// The first video stream's codec name, trimmed; none when ffprobe prints nothing.
platform::async::Task<Result<std::optional<std::string>>> probe_stream_codec(platform::process::Command ffprobe,
                                                                             MediaInput video);
// Runs a prepared ffmpeg command on `input` to its end within `limit` (killed past it).
platform::async::Task<Result<void>> run_split_command(platform::process::Command command, MediaInput input,
                                                      platform::process::Duration limit = kSplitTimeLimit);
// The files of `dir` whose names are text of at least 6 bytes, begin with
// "chunk_" and end with `extension`, sorted by path.
Result<std::vector<std::filesystem::path>> collect_chunk_paths(const std::filesystem::path& dir,
                                                               std::string_view extension);

// The shortest plain decimal text that reads back as the same float ("0.5").
std::string format_frame_rate(float rate);

} // namespace tovalo::utils::media::ffmpeg
