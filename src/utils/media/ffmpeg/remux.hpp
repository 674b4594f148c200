// Rewriting a video in place with ffmpeg's stream copy: the streams go
// unchanged into a fresh container (missing presentation time stamps
// generated) beside the video, which then replaces it in one rename.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <chrono>
#include <filesystem>

namespace tovalo::utils::media::ffmpeg {

// A stream copy is bound by the disk, not the processor; past this a run is
// taken for stuck (a FIFO named like a video, a hung mount), killed with its
// process group and reported.
inline constexpr platform::process::Duration kRemuxTimeLimit = std::chrono::minutes(30);

// "{stem}_remuxed_temp.{extension}" beside the video ("video" and "webm" for
// a missing stem or extension).
std::filesystem::path remux_temp_path(const std::filesystem::path& video);

// Runs the application's own ffmpeg on the (canonical) video path. Failures
// are PROCESSING_ERROR: "Invalid video path", "Cannot determine parent
// directory", "Invalid temp path", "Failed to run ffmpeg for remuxing: {}",
// "FFmpeg remuxing failed: {stderr}" (the temporary file removed, the video
// untouched), "Failed to replace original file with remuxed version: {}".
platform::async::Task<Result<void>> remux_video_in_place(std::filesystem::path video);
// The same with a given ffmpeg command (its arguments are appended) and time limit.
platform::async::Task<Result<void>> remux_video_in_place_with(platform::process::Command ffmpeg,
                                                              std::filesystem::path video,
                                                              platform::process::Duration limit = kRemuxTimeLimit);

} // namespace tovalo::utils::media::ffmpeg
