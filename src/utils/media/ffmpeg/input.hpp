// The one way ffmpeg and ffprobe are given a file to read. They never get its
// path: a demuxer follows the names a file holds (an HLS playlist opens every
// segment it lists, a concat list every file it names), and no read rule of
// ours sees those names. So the child inherits the descriptor the program
// opened and admitted, as its descriptor 3, and reads it through its own
// /proc/self/fd/3: a name of the child's own open file, which no other
// process can point elsewhere. ffmpeg picks the demuxer from the content, but
// only among demuxers that read nothing but their one input (no playlist,
// concat list, image sequence or manifest demuxer), and the only protocols
// allowed are "file" and "subfile", which bounds the read to the admitted
// size. The input is seekable, so a demuxer reads only what it needs (an MP4
// index at the end is one seek away).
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

// The demuxers ffmpeg may choose among for a file the program did not write:
// each reads its one input and opens nothing else (QuickTime's external data
// references stay off, as is ffmpeg's default: "-enable_drefs" 0).
inline constexpr std::string_view kMediaDemuxers =
    "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,mp3,aac,flac,wav,w64,aiff,caf,ac3,eac3,amr,wv,"
    "png_pipe,apng,jpeg_pipe,gif,webp_pipe,bmp_pipe,tiff_pipe";

// The text a file of any other format is refused with.
inline constexpr std::string_view kMediaFormatNotAccepted =
    "This media format is not accepted. Video, audio and images of the common formats are read (MP4 or QuickTime, "
    "Matroska or WebM, AVI, MPEG-TS and M2TS, MPEG-PS, FLV, WMV or ASF, Ogg, MP3, AAC, FLAC, WAV, AIFF, CAF, AC-3, "
    "AMR, WavPack, PNG, JPEG, GIF, WebP, BMP and TIFF); playlists, concat lists and image sequences are not.";

// A file as ffmpeg and ffprobe are to read it: the first `size` bytes of an
// open regular file.
class MediaInput {
public:
    // The first `size` bytes of the open regular file `file` (a descriptor
    // already admitted, open for reading), which this input keeps open.
    // AppError::Processing "Media file is not a regular file" for anything
    // else (a FIFO, a device), "Failed to read media file: {}" when it cannot
    // be inspected.
    static Result<MediaInput> of_descriptor(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size);
    // Opens `path` (without waiting on a FIFO or a device) and takes all the
    // bytes it has at that moment. AppError::Processing "Failed to open media
    // file: {}", or as of_descriptor.
    static Result<MediaInput> open(const std::filesystem::path& path);

    std::uint64_t size() const { return size_; }
    int descriptor() const { return file_->get(); }

    // "-protocol_whitelist file,subfile -format_whitelist <kMediaDemuxers>
    // -i subfile,,start,0,end,<size>,,:file:/proc/self/fd/3": the input's
    // options and the input itself, where an argument list names its input.
    // ffmpeg and ffprobe both take this form; the run must pass the
    // descriptor (run_on_input does).
    std::vector<std::string> arguments() const;
    // The input's name as ffmpeg's messages give it.
    std::string url() const;
    // Whether what a failed run wrote on its standard error (at the level
    // "error") says that no accepted demuxer took the file: a format off the
    // list, or bytes no demuxer recognised.
    bool refused_by(std::string_view stderr_text) const;

private:
    MediaInput(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size)
        : file_(std::move(file)), size_(size) {}

    std::shared_ptr<const platform::process::UniqueFd> file_;
    std::uint64_t size_ = 0;
};

// Runs `command`, whose arguments name `input` through input.arguments(),
// with the input's descriptor passed as descriptor 3, standard input empty,
// "/" as its working folder and its standard output and error captured. Past
// `limit` the child's group is killed and reaped and the answer is none.
// Err: AppError::ValidationError kMediaFormatNotAccepted when the run failed
// because no accepted demuxer took the file (MediaInput::refused_by); any
// other error: the child could not start or its pipes failed.
platform::async::Task<Result<std::optional<platform::process::Output>>> run_on_input(
    platform::process::Command command, MediaInput input, platform::process::Duration limit);

} // namespace tovalo::utils::media::ffmpeg
