// A media file's duration in milliseconds, measured with up to three ffprobe
// queries: the container duration, the first video stream's duration, and the
// first video stream's packet count over its frame rate.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovalo::utils::media::ffmpeg {

// Runs the queries one after another with the application's own ffprobe.
// Failures are AppError::Processing ("Failed to run ffprobe: {}", "FFprobe
// failed: {}", "Could not determine video duration. ...").
platform::async::Task<Result<std::int64_t>> probe_duration_ms(std::filesystem::path path);
// The same with a given ffprobe command (its arguments are appended).
platform::async::Task<Result<std::int64_t>> probe_duration_ms_with(platform::process::Command ffprobe,
                                                                   std::filesystem::path path);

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
