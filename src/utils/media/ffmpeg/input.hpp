// The one way ffmpeg and ffprobe are given a file to read. They never get its
// path: a demuxer picked from the content follows the names the file holds
// (an HLS playlist opens every segment it lists, a concat list every file it
// names, relative names resolving among the reader's own open descriptors),
// and no read rule of ours sees those names. So the program sends the file's
// bytes to the child's standard input itself, pins the demuxer with "-f" from
// its own look at the first bytes, and allows no protocol but the pipe and the
// cache that makes the pipe seekable (MP4 keeps its index at the end). Every
// format that names further inputs (playlists, concat lists, image sequences,
// and anything not known) is refused before a child starts.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::utils::media::ffmpeg {

// The containers the program reads with ffmpeg: what recordings, previews and
// phone streams take.
enum class MediaContainer { Mov, Matroska, Ogg, Mp3, Aac, Flac, Wav, Avi, MpegTs, Png, Jpeg, Gif, Webp, Bmp, Tiff };

// ffmpeg's name of the demuxer for the container ("mov", "png_pipe", ...).
std::string_view demuxer_name(MediaContainer container);

// How many first bytes the sniff looks at.
inline constexpr std::size_t kMediaSniffBytes = 512;

// The container whose signature `head` (the first bytes of a file) starts
// with; none for anything else. An ID3 tag in front of MP3 or AAC frames is
// not looked past here (see id3_tag_bytes).
std::optional<MediaContainer> sniff_media_container(std::string_view head);
// The size of the ID3v2 tag `head` starts with, its header and footer
// included; none when it starts with none.
std::optional<std::uint64_t> id3_tag_bytes(std::string_view head);

// The text a file of any other format is refused with.
inline constexpr std::string_view kMediaFormatNotAccepted =
    "This media format is not accepted. Only MP4 or QuickTime, Matroska or WebM, Ogg, MP3, AAC, FLAC, WAV, AVI and "
    "MPEG-TS media and PNG, JPEG, GIF, WebP, BMP and TIFF images are read.";

// A file as ffmpeg and ffprobe are to read it: the first `size` bytes of an
// open regular file, and the demuxer the program chose for them.
class MediaInput {
public:
    // The first `size` bytes of the open regular file `file` (a descriptor
    // already admitted), which this input keeps open. AppError::ValidationError
    // kMediaFormatNotAccepted for a format not in MediaContainer;
    // AppError::Processing "Failed to read media file: {}" when its first
    // bytes cannot be read.
    static Result<MediaInput> of_descriptor(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size);
    // Opens `path` (without waiting on a FIFO or a device) and takes all the
    // bytes it has at that moment. AppError::Processing "Failed to open media
    // file: {}", "Media file is not a regular file", or as of_descriptor.
    static Result<MediaInput> open(const std::filesystem::path& path);

    MediaContainer container() const { return container_; }
    std::uint64_t size() const { return size_; }

    // "-protocol_whitelist cache,pipe -f <demuxer> -i cache:pipe:0": the
    // input's options and the input itself, where an argument list names its
    // input. ffmpeg and ffprobe both take this form.
    std::vector<std::string> arguments() const;
    // The bytes for the child's standard input.
    platform::process::FileBytes bytes() const;

private:
    MediaInput(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size, MediaContainer container)
        : file_(std::move(file)), size_(size), container_(container) {}

    std::shared_ptr<const platform::process::UniqueFd> file_;
    std::uint64_t size_ = 0;
    MediaContainer container_ = MediaContainer::Mov;
};

// Runs `command`, whose arguments name `input` through input.arguments(),
// with the input's bytes on its standard input and its standard output and
// error captured. Past `limit` the child's group is killed and reaped and the
// answer is none. Err: the child could not start or its pipes failed.
platform::async::Task<Result<std::optional<platform::process::Output>>> run_on_input(
    platform::process::Command command, MediaInput input, platform::process::Duration limit);

} // namespace tovalo::utils::media::ffmpeg
