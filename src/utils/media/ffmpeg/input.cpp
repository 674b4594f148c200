#include "utils/media/ffmpeg/input.hpp"

#include "platform/async/runtime.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/process/async_child.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovalo::utils::media::ffmpeg {

namespace {

namespace fs = std::filesystem;

} // namespace

Result<MediaInput> MediaInput::of_descriptor(std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size) {
    if (!file || !file->valid()) return Err(AppError::processing("Failed to read media file: no open file"));
    struct stat st {};
    if (::fstat(file->get(), &st) != 0)
        return Err(AppError::processing("Failed to read media file: " + platform::fs::errno_text(errno)));
    // ffmpeg opens the descriptor again through /proc: a FIFO would block it
    // and a device could be anything.
    if (!S_ISREG(st.st_mode)) return Err(AppError::processing("Media file is not a regular file"));
    return MediaInput(std::move(file), size);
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

std::string MediaInput::url() const {
    // The child's own descriptor 3, opened again by the file protocol as a
    // seekable file of its own offset. /proc/self/fd/3 names the open file
    // itself, not a path: renaming or replacing the admitted path changes
    // nothing. subfile ends every read at the admitted size, so bytes
    // appended since are not read either.
    return fmt::format("subfile,,start,0,end,{},,:file:/proc/self/fd/{}", size_, platform::process::kPassedDescriptor);
}

std::vector<std::string> MediaInput::arguments() const {
    return {"-protocol_whitelist", "file,subfile", "-format_whitelist", std::string(kMediaDemuxers), "-i", url()};
}

bool MediaInput::refused_by(std::string_view stderr_text) const {
    // A demuxer the probe chose but the list does not hold.
    if (stderr_text.find("Format not on whitelist") != std::string_view::npos) return true;
    // No demuxer recognised the bytes: the opening of the input failed before
    // any demuxer said a word ("[name @ 0x...] ..."), so ffmpeg's own
    // "{input}: {error}" comes first. A file of a known format that is
    // broken inside has its demuxer's message before that line.
    const std::string opening = url() + ": ";
    std::size_t at = 0;
    while (at < stderr_text.size()) {
        auto end = stderr_text.find('\n', at);
        if (end == std::string_view::npos) end = stderr_text.size();
        const auto line = stderr_text.substr(at, end - at);
        if (line.starts_with(opening)) return true;
        if (line.starts_with('[')) return false;
        at = end + 1;
    }
    return false;
}

platform::async::Task<Result<std::optional<platform::process::Output>>> run_on_input(platform::process::Command command,
                                                                                     MediaInput input,
                                                                                     platform::process::Duration limit) {
    command.pass_descriptor(input.descriptor())
        .stdin_mode(platform::process::Stdio::Null)
        // Nothing is read by a relative name; were anything to be, it would
        // not be among the program's own files.
        .current_dir("/");
    auto ran = co_await platform::async::timeout(limit, platform::process::output(std::move(command)));
    if (!ran) co_return std::optional<platform::process::Output>{};
    if (!*ran) co_return Err(std::move(*ran).error());
    if (!(**ran).status.success() && input.refused_by((**ran).stderr_bytes))
        co_return Err(AppError::validation_error(std::string(kMediaFormatNotAccepted)));
    co_return std::optional<platform::process::Output>(std::move(**ran));
}

} // namespace tovalo::utils::media::ffmpeg
