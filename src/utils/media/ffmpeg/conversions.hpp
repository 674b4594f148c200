// The argument lists of the program's ffmpeg conversions. Those the phone's
// previews and streams take (a still frame as JPEG, the first sound track as
// AAC in M4A, a video as H.264 and AAC in MP4) read a file as
// MediaInput::arguments() names it; the explainer video and the dictation
// read only what the program itself makes, on the pipe it feeds and in files
// it wrote, each with its format pinned and no other protocol allowed. Each
// writes the one output path, last.
#pragma once

#include "utils/media/ffmpeg/input.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::utils::media::ffmpeg {

// The previews' and streams' conversions fail when they pass no packet to
// their output (a file with a header and no sample): ffmpeg then ends with a
// failure status and says this line on its standard error, though it may
// have written the output's header.
inline constexpr std::string_view kEmptyOutputLine = "Empty output";

// One frame scaled to fit `bound` on its longer side (never enlarged, sides
// even), as a baseline JPEG of quality `jpeg_quality` ("-q:v"). A video's
// frame is taken 0.1 s in, past a black or partial first one.
std::vector<std::string> still_frame_arguments(const MediaInput& input, bool from_video, std::uint32_t bound,
                                               std::uint8_t jpeg_quality, const std::filesystem::path& output);
// The first sound track as stereo AAC at 128 kb/s, index first.
std::vector<std::string> m4a_audio_arguments(const MediaInput& input, const std::filesystem::path& output);
// The first video and sound tracks (either may be missing) as H.264 and AAC
// in MP4, index first.
std::vector<std::string> mp4_video_arguments(const MediaInput& input, const std::filesystem::path& output);

// Raw RGBA frames of `width` x `height` at `frames_per_second` on standard
// input with the narration the program wrote to `wav`, as H.264 and AAC in
// MP4 (index first), ending with the shorter of the two.
std::vector<std::string> narrated_frames_arguments(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t frames_per_second, const std::filesystem::path& wav,
                                                   const std::filesystem::path& output);
// Signed 16-bit little-endian PCM of `sample_rate` and `channels` on standard
// input as 16 kHz mono AAC at 64 kb/s.
std::vector<std::string> dictation_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                             const std::filesystem::path& output);

} // namespace tovalo::utils::media::ffmpeg
