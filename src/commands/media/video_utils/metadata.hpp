// A video's duration, path and size for the page ("get_video_metadata_command",
// whose failures are answered as plain text).
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tovalo::commands::media::video_utils {

struct VideoMetadata {
    std::int64_t duration = 0; // milliseconds, as probe_duration_ms measures it
    std::string path;          // exactly as the caller passed it
    std::uint64_t size = 0;    // bytes
};

// {"duration", "path", "size"} in that order.
std::string to_json_text(const VideoMetadata& metadata);

// The error is the message the page is answered with: "Video file not found",
// "Failed to probe video duration: {}", "Failed to read file metadata: {}".
// `ffprobe`: the program to run (tests); the application's own when none.
platform::async::Task<std::expected<VideoMetadata, std::string>> read_video_metadata(
    std::string path, std::optional<platform::process::Command> ffprobe = std::nullopt);

} // namespace tovalo::commands::media::video_utils
