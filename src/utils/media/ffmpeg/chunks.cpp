#include "utils/media/ffmpeg/chunks.hpp"

#include "utils/media/ffmpeg/command.hpp"

#include <charconv>
#include <cmath>

namespace tovalo::utils::media::ffmpeg {

std::string format_frame_rate(float rate) {
    char buf[128];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

Result<platform::process::Command> build_split_command_with(platform::process::Command ffmpeg,
                                                            const std::filesystem::path& input,
                                                            std::optional<float> frame_rate) {
    ffmpeg.args({"-y", "-i", TRY(input_path_argument(input))});
    if (frame_rate && *frame_rate < 1.0f) {
        ffmpeg.args({"-vf", "fps=" + format_frame_rate(*frame_rate), "-c:v", "libx264", "-preset", "veryfast", "-crf",
                     "28", "-g", "60", "-an"});
    } else {
        ffmpeg.args({"-c", "copy", "-map", "0"});
    }
    return ffmpeg;
}

Result<platform::process::Command> build_split_command(const std::filesystem::path& input,
                                                       std::optional<float> frame_rate) {
    auto ffmpeg = TRY(background_command("ffmpeg"));
    return build_split_command_with(std::move(ffmpeg), input, frame_rate);
}

std::vector<ChunkTimeRange> build_chunk_metadata(std::vector<std::filesystem::path> chunk_paths,
                                                 std::uint32_t segment_secs, std::int64_t total_duration_ms) {
    const std::int64_t segment_ms = static_cast<std::int64_t>(segment_secs) * 1000;
    std::vector<ChunkTimeRange> ranges;
    ranges.reserve(chunk_paths.size());
    for (std::size_t i = 0; i < chunk_paths.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        const std::int64_t start = index * segment_ms;
        std::int64_t end = (index + 1) * segment_ms;
        if (total_duration_ms > 0 && end >= total_duration_ms) end = total_duration_ms;
        ranges.push_back({static_cast<std::uint64_t>(i), std::move(chunk_paths[i]), start, end});
    }
    return ranges;
}

} // namespace tovalo::utils::media::ffmpeg
