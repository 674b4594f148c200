// A media file's duration in milliseconds, measured with up to three ffprobe
// queries: the container duration, the first video stream's duration, and the
// first video stream's packet count over its frame rate.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovalo::utils::media::ffmpeg {

// How long one ffprobe run may take before it is killed (a FIFO or a stalled
// network mount would otherwise hold the probe forever).
inline constexpr platform::process::Duration kProbeTimeLimit = std::chrono::seconds(30);

// Runs the queries one after another with the application's own ffprobe.
// Failures are AppError::ValidationError kMediaFormatNotAccepted for a file
// no accepted demuxer takes, else AppError::Processing ("Failed to run
// ffprobe: {}", "FFprobe failed: {}", "Could not determine video duration.
// ..."); a run that passes
// its time limit is killed and reaped, and fails as one that cannot run
// ("Failed to run ffprobe: deadline of 30 seconds elapsed").
platform::async::Task<Result<std::int64_t>> probe_duration_ms(std::filesystem::path path);
// The same with a given ffprobe command (its arguments are appended) and time
// limit per run. The file is opened once and read as MediaInput::open says:
// its failures (a FIFO, a folder) come before any run.
platform::async::Task<Result<std::int64_t>> probe_duration_ms_with(platform::process::Command ffprobe,
                                                                   std::filesystem::path path,
                                                                   platform::process::Duration limit = kProbeTimeLimit);
// The same on an input already opened.
platform::async::Task<Result<std::int64_t>> probe_input_duration_ms(platform::process::Command ffprobe, MediaInput input,
                                                                    platform::process::Duration limit = kProbeTimeLimit);

// The text (untrimmed) as floating-point seconds, in milliseconds.
std::optional<std::int64_t> parse_duration_ms(std::string_view text);
// "rate_num/rate_den,packets" as ffprobe prints them: packets / rate, in milliseconds.
std::optional<std::int64_t> packet_duration_ms(std::string_view text);

// Seconds times 1000, truncated toward zero; NaN gives 0, out-of-range values
// the nearest end of the range.
std::int64_t seconds_to_ms(double seconds);
// A 64-bit floating-point number in the standard text form: optional sign,
// digits with optional fraction and exponent, or "inf"/"infinity"/"nan" (any
// case). No white space.
std::optional<double> parse_f64(std::string_view text);

} // namespace tovalo::utils::media::ffmpeg
