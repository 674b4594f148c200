#include "utils/media/ffmpeg/input.hpp"

#include "platform/async/runtime.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/process/async_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tovalo::utils::media::ffmpeg {

namespace {

namespace fs = std::filesystem;

bool at(std::string_view head, std::size_t offset, std::string_view signature) {
    return head.size() >= offset + signature.size() && head.substr(offset, signature.size()) == signature;
}

std::uint8_t byte(std::string_view head, std::size_t i) { return static_cast<std::uint8_t>(head[i]); }

// An MPEG audio frame header: the sync, a layer, a bit rate and a sample rate
// that exist. ADTS (AAC) has the same sync with the layer bits zero.
bool mpeg_audio_frame(std::string_view head) {
    if (head.size() < 4 || byte(head, 0) != 0xFF || (byte(head, 1) & 0xE0) != 0xE0) return false;
    const unsigned version = (byte(head, 1) >> 3) & 3, layer = (byte(head, 1) >> 1) & 3;
    const unsigned bitrate = byte(head, 2) >> 4, rate = (byte(head, 2) >> 2) & 3;
    return version != 1 && layer != 0 && bitrate != 0xF && rate != 3;
}

bool adts_frame(std::string_view head) {
    return head.size() >= 4 && byte(head, 0) == 0xFF && (byte(head, 1) & 0xF6) == 0xF0 &&
           ((byte(head, 2) >> 2) & 0xF) < 13;
}

// Reads up to kMediaSniffBytes at `offset` of the first `size` bytes.
Result<std::string> read_head(int fd, std::uint64_t offset, std::uint64_t size) {
    std::string head(kMediaSniffBytes, '\0');
    std::size_t got = 0;
    while (got < head.size() && offset + got < size) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(AppError::processing("Failed to read media file: " + platform::fs::errno_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(got, size - std::min(size, offset))));
    return head;
}

} // namespace

std::string_view demuxer_name(MediaContainer container) {
    switch (container) {
    case MediaContainer::Mov: return "mov";
    case MediaContainer::Matroska: return "matroska";
    case MediaContainer::Ogg: return "ogg";
    case MediaContainer::Mp3: return "mp3";
    case MediaContainer::Aac: return "aac";
    case MediaContainer::Flac: return "flac";
    case MediaContainer::Wav: return "wav";
    case MediaContainer::Avi: return "avi";
    case MediaContainer::MpegTs: return "mpegts";
    case MediaContainer::Png: return "png_pipe";
    case MediaContainer::Jpeg: return "jpeg_pipe";
    case MediaContainer::Gif: return "gif";
    case MediaContainer::Webp: return "webp_pipe";
    case MediaContainer::Bmp: return "bmp_pipe";
    case MediaContainer::Tiff: return "tiff_pipe";
    }
    return "mov";
}

std::optional<std::uint64_t> id3_tag_bytes(std::string_view head) {
    if (!at(head, 0, "ID3") || head.size() < 10) return std::nullopt;
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (byte(head, i) & 0x80) return std::nullopt;
        size = (size << 7) | byte(head, i);
    }
    const bool footer = (byte(head, 5) & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

std::optional<MediaContainer> sniff_media_container(std::string_view head) {
    // ISO base media and QuickTime: a box type at offset 4.
    for (std::string_view box : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
        if (at(head, 4, box)) return MediaContainer::Mov;
    if (at(head, 0, "\x1A\x45\xDF\xA3")) return MediaContainer::Matroska;
    if (at(head, 0, "OggS")) return MediaContainer::Ogg;
    if (at(head, 0, "fLaC")) return MediaContainer::Flac;
    if ((at(head, 0, "RIFF") || at(head, 0, "RF64")) && at(head, 8, "WAVE")) return MediaContainer::Wav;
    if (at(head, 0, "RIFF") && at(head, 8, "AVI ")) return MediaContainer::Avi;
    if (at(head, 0, "RIFF") && at(head, 8, "WEBP")) return MediaContainer::Webp;
    if (at(head, 0, "\x89PNG\r\n\x1A\n")) return MediaContainer::Png;
    if (at(head, 0, "\xFF\xD8\xFF")) return MediaContainer::Jpeg;
    if (at(head, 0, "GIF87a") || at(head, 0, "GIF89a")) return MediaContainer::Gif;
    if (at(head, 0, "BM") && head.size() >= 14) return MediaContainer::Bmp;
    if (at(head, 0, std::string_view("II*\0", 4)) || at(head, 0, std::string_view("MM\0*", 4))) return MediaContainer::Tiff;
    // MPEG transport stream: the sync byte at each 188-byte packet the head holds.
    if (head.size() > 188 && byte(head, 0) == 0x47 && byte(head, 188) == 0x47) return MediaContainer::MpegTs;
    if (adts_frame(head)) return MediaContainer::Aac;
    if (mpeg_audio_frame(head)) return MediaContainer::Mp3;
    return std::nullopt;
}

Result<MediaInput> MediaInput::of_descriptor(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size) {
    if (!file || !file->valid()) return Err(AppError::processing("Failed to read media file: no open file"));
    const std::string head = TRY(read_head(file->get(), 0, size));
    auto container = sniff_media_container(head);
    // Behind an ID3 tag: the frames of an MP3, AAC or FLAC file, nothing else.
    if (auto tag = id3_tag_bytes(head); !container && tag && *tag < size) {
        container = sniff_media_container(TRY(read_head(file->get(), *tag, size)));
        if (container != MediaContainer::Mp3 && container != MediaContainer::Aac && container != MediaContainer::Flac)
            container.reset();
    }
    if (!container) return Err(AppError::validation_error(std::string(kMediaFormatNotAccepted)));
    return MediaInput(std::move(file), size, *container);
}

Result<MediaInput> MediaInput::open(const fs::path& path) {
    // Not blocking in open: a FIFO named like a video must not hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Err(AppError::processing("Failed to open media file: " + platform::fs::errno_text(errno)));
    auto file = std::make_shared<const platform::process::UniqueFd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Err(AppError::processing("Failed to open media file: " + platform::fs::errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return Err(AppError::processing("Media file is not a regular file"));
    return of_descriptor(std::move(file), static_cast<std::uint64_t>(st.st_size));
}

std::vector<std::string> MediaInput::arguments() const {
    // The cache keeps what was read in a temporary file of ffmpeg's own (in
    // /tmp, mode 0600, unlinked at once), so that a demuxer may seek back on
    // a pipe; it opens no input by name.
    return {"-protocol_whitelist", "cache,pipe", "-f", std::string(demuxer_name(container_)), "-i", "cache:pipe:0"};
}

platform::process::FileBytes MediaInput::bytes() const { return {file_->get(), 0, size_, file_}; }

platform::async::Task<Result<std::optional<platform::process::Output>>> run_on_input(platform::process::Command command,
                                                                                     MediaInput input,
                                                                                     platform::process::Duration limit) {
    auto ran = co_await platform::async::timeout(limit, platform::process::output(std::move(command), input.bytes()));
    if (!ran) co_return std::optional<platform::process::Output>{};
    if (!*ran) co_return Err(std::move(*ran).error());
    co_return std::optional<platform::process::Output>(std::move(**ran));
}

} // namespace tovalo::utils::media::ffmpeg
