/*
 * Measures a video file for the page and writes the result as JSON. The reader checks that the
 * file exists, probes its duration, then takes its size, and stops with a sentence at the first
 * failure.
 */
#include "commands/media/video_utils/metadata.hpp"

#include "platform/async/runtime.hpp"
#include "utils/media/ffmpeg/duration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tovalo::commands::media::video_utils {

std::string to_json_text(const VideoMetadata& metadata) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["duration"] = metadata.duration;
    out["path"] = metadata.path;
    out["size"] = metadata.size;
    return out.dump();
}

platform::async::Task<std::expected<VideoMetadata, std::string>> read_video_metadata(
    std::string path, std::optional<platform::process::Command> ffprobe) {
    struct stat st {};
    // Any failure here, a permission error too, reads as a missing file.
    if (::stat(path.c_str(), &st) != 0) co_return std::unexpected("Video file not found");
    Result<std::int64_t> duration;
    if (ffprobe) duration = co_await utils::media::ffmpeg::probe_duration_ms_with(std::move(*ffprobe), path);
    else duration = co_await utils::media::ffmpeg::probe_duration_ms(path);
    if (!duration)
        co_return std::unexpected(fmt::format("Failed to probe video duration: {}", duration.error().to_string()));
    // The probe can take a while, so the file is looked at again: the size is the one after the
    // probe, and a file removed meanwhile is an error. errno must be read before another call
    // changes it.
    if (::stat(path.c_str(), &st) != 0)
        co_return std::unexpected(
            fmt::format("Failed to read file metadata: {}", std::error_code(errno, std::system_category()).message()));
    co_return VideoMetadata{*duration, std::move(path), static_cast<std::uint64_t>(st.st_size)};
}

} // namespace tovalo::commands::media::video_utils
