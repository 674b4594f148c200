/*
 * Builds argument lists for ffmpeg without running anything. Order carries meaning: an option
 * applies to the next file named, so input options stand before their input, and encoder options
 * between the last input and the output path. The conversions of a MediaInput start from
 * preview_conversion, which makes an empty result a failure; those fed through pipe:0 spell out
 * each input's format and protocol themselves.
 */
#include "utils/media/ffmpeg/conversions.hpp"

#include <fmt/format.h>

namespace tovalo::utils::media::ffmpeg {

namespace {

std::vector<std::string> quiet_overwriting() { return {"-hide_banner", "-loglevel", "error", "-y"}; }

// A conversion for a phone: one that passes no packet to its output fails (kEmptyOutputLine).
std::vector<std::string> preview_conversion() {
    auto args = quiet_overwriting();
    args.insert(args.end(), {"-abort_on", "empty_output"});
    return args;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

std::string scale_filter(std::uint32_t bound) {
    // The backslash must reach ffmpeg, where a bare comma would end the filter. Taking the smaller
    // of bound and source size prevents enlarging. For 4000x3000 and a bound of 1024 the box is
    // 1024x1024, and keeping the aspect ratio shrinks the result to 1024x768.
    return fmt::format("scale=w=min({0}\\,iw):h=min({0}\\,ih):force_original_aspect_ratio=decrease:"
                       "force_divisible_by=2:flags=lanczos",
                       bound);
}

} // namespace

std::vector<std::string> still_frame_arguments(const MediaInput& input, bool from_video, std::uint32_t bound,
                                               std::uint8_t jpeg_quality, const std::filesystem::path& output) {
    auto args = preview_conversion();
    // Placed before the input's arguments, it seeks in the input instead of decoding frames and
    // dropping them. A still picture has no later moment to seek to.
    if (from_video) append(args, {"-ss", "0.1"});
    append(args, input.arguments());
    append(args, {"-map", "0:v:0", "-frames:v", "1", "-vf", scale_filter(bound), "-f", "image2", "-c:v", "mjpeg", "-q:v",
                  std::to_string(jpeg_quality), "-pix_fmt", "yuvj420p", output.string()});
    return args;
}

std::vector<std::string> m4a_audio_arguments(const MediaInput& input, const std::filesystem::path& output) {
    auto args = preview_conversion();
    append(args, input.arguments());
    // The map has no question mark, so a file without a sound track fails rather than giving a
    // silent result. "ipod" is ffmpeg's name for the M4A format.
    append(args, {"-vn", "-map", "0:a:0", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f",
                  "ipod", output.string()});
    return args;
}

std::vector<std::string> mp4_video_arguments(const MediaInput& input, const std::filesystem::path& output) {
    auto args = preview_conversion();
    append(args, input.arguments());
    // The question marks make each track optional, so a silent video still converts.
    append(args, {"-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt",
                  "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", output.string()});
    return args;
}

std::vector<std::string> narrated_frames_arguments(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t frames_per_second, const std::filesystem::path& wav,
                                                   const std::filesystem::path& output) {
    // Raw frames carry no header, so size, pixel format and rate must be given before pipe:0. Each
    // frame is width x height x 4 bytes, 3,686,400 for 1280x720. The whitelist is set again for
    // the second input, which is a file.
    return {"-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "pipe", "-f", "rawvideo",
            "-pixel_format", "rgba", "-video_size", fmt::format("{}x{}", width, height), "-framerate",
            std::to_string(frames_per_second), "-i", "pipe:0", "-protocol_whitelist", "file", "-f", "wav", "-i",
            wav.string(), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-b:a", "128k", "-movflags", "+faststart", "-shortest", "-threads", "4", output.string()};
}

std::vector<std::string> dictation_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                             const std::filesystem::path& output) {
    // The first -ar and -ac describe the headerless samples coming in; the pair after the input
    // sets what is written. Swapping them would misread the sound's speed and channels.
    return {"-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "pipe", "-f", "s16le", "-ar",
            std::to_string(sample_rate), "-ac", std::to_string(channels), "-i", "pipe:0", "-vn", "-ac", "1", "-ar",
            "16000", "-c:a", "aac", "-b:a", "64k", output.string()};
}

} // namespace tovalo::utils::media::ffmpeg
