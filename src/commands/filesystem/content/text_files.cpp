/*
 * Checks files before they are previewed and reads small text files whole. read_bounded_text_file
 * opens a path and hands the descriptor to read_bounded_text_from, which checks type and size,
 * reads, then checks size and UTF-8 again on what really arrived. The remaining functions vet a
 * project directory's path and derive a modification time and a version string from metadata the
 * caller already has. Failures come back as AppError values, with validation errors for what a
 * rule refuses.
 */
#include "commands/filesystem/content/text_files.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "error/app_error.hpp"
#include "platform/text/utf8.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tovalo::commands::filesystem::content {

namespace fs = std::filesystem;

namespace {

// 128 MiB for audio, 512 MiB for video and 64 MiB for the rest.
std::uint64_t preview_limit(FilePreviewKind kind) {
    switch (kind) {
    case FilePreviewKind::Audio: return 134'217'728;
    case FilePreviewKind::Video: return 536'870'912;
    case FilePreviewKind::Document:
    case FilePreviewKind::Image:
    case FilePreviewKind::Pdf: break;
    }
    return 67'108'864;
}

// Closes its descriptor at the end of the scope; a negative value means there is none. It must not
// be copied, or both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Where the first invalid sequence starts, or none for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t length = 0;
        if (!platform::text::decode_utf8(bytes, offset, length)) return offset;
        offset += length;
    }
    return std::nullopt;
}

} // namespace

// The limit itself is allowed. Used for the size in the metadata and again for the bytes really
// read.
Result<void> validate_text_file_byte_count(std::uint64_t count) {
    if (count > kTextFileLimit)
        return Err(AppError::validation_error(fmt::format(
            "Text preview is too large: {} bytes. The limit is {} bytes (2 MiB).", count, kTextFileLimit)));
    return {};
}

Result<void> validate_text_file(const struct stat& metadata) {
    // The type comes first, as st_size describes content length only for some file types.
    if (!S_ISREG(metadata.st_mode)) return Err(AppError::validation_error("Preview target must be a file"));
    return validate_text_file_byte_count(static_cast<std::uint64_t>(metadata.st_size));
}

Result<void> validate_preview_file(const struct stat& metadata, FilePreviewKind kind) {
    if (!S_ISREG(metadata.st_mode)) return Err(AppError::validation_error("Preview target must be a file"));
    const auto limit = preview_limit(kind);
    if (static_cast<std::uint64_t>(metadata.st_size) > limit)
        return Err(AppError::validation_error(
            fmt::format("Preview file is too large. The limit is {} MB.", limit / 1'048'576)));
    return {};
}

Result<TextFile> read_bounded_text_file(const fs::path& path) {
    // c_str() ends at the first NUL, so a path containing one would open a different, shorter
    // path.
    TRY(refuse_nul(path.native()));
    // Non-blocking open: a FIFO named as the path must not hang a pool thread;
    // the metadata check below refuses it.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return Err(AppError::file_system_error(fmt::format("Failed to read file: {}", std::strerror(errno))));
    return read_bounded_text_from(file.fd);
}

// Reads from the descriptor's current position and leaves it open for its owner. The metadata is
// taken from the same descriptor before reading, so it describes the file as it was then, even if
// the text read turns out longer.
Result<TextFile> read_bounded_text_from(int fd) {
    TextFile out{};
    if (::fstat(fd, &out.metadata) != 0)
        return Err(AppError::file_system_error(fmt::format("Failed to inspect file: {}", std::strerror(errno))));
    TRY(validate_text_file(out.metadata));
    // Room for the file as it is now and the one byte past the limit that
    // tells a file that grew too large; more only as a file that grows
    // while it is read needs it. A small file costs no buffer of the limit's size.
    constexpr std::size_t kMost = kTextFileLimit + 1;
    // The extra byte lets the end be seen without growing: for a 10-byte file the buffer is 11,
    // the first read fills 10 and the next, with one byte of room, returns 0.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(out.metadata.st_size) + 1, kMost), '\0');
    std::size_t filled = 0;
    while (filled < kMost) {
        // Never zero in size, so doubling makes progress, and read is never asked for 0 bytes,
        // which would look like the end of the file.
        if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMost), '\0');
        const auto n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking descriptor with nothing ready ends the reading; what has arrived so
            // far is kept.
            if (errno == EAGAIN) break;
            return Err(AppError::file_system_error(fmt::format("Failed to read file: {}", std::strerror(errno))));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // Catches a file that grew after the first check: the loop stops at one byte past the limit,
    // which is enough to refuse it.
    TRY(validate_text_file_byte_count(filled));
    if (auto bad = first_invalid_utf8(bytes))
        return Err(AppError::file_system_error(
            fmt::format("Failed to read file: invalid utf-8 sequence from index {}", *bad)));
    out.text = std::move(bytes);
    return out;
}

// Returns the text unchanged, neither normalised nor resolved. Existence is tested first, so a
// relative path is looked up from the working directory and, if missing, is reported as such and
// not as relative.
Result<std::string> validate_project_directory(const std::string& text) {
    TRY(refuse_nul(text));
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0)
        return Err(AppError::file_system_error(fmt::format("Project directory does not exist: {}", error::cap_input(text))));
    if (!fs::path(text).is_absolute())
        return Err(AppError::validation_error(fmt::format("Project directory must be an absolute path: {}", error::cap_input(text))));
    return text;
}

std::optional<std::uint64_t> metadata_modified_at_ms(const struct stat& metadata) {
    const auto sec = metadata.st_mtim.tv_sec;
    const auto nsec = metadata.st_mtim.tv_nsec;
    if (sec < 0 || nsec < 0) return std::nullopt;
    const auto seconds = static_cast<std::uint64_t>(sec);
    // Leaves room for the largest millisecond part, 999, so the sum below cannot overflow.
    // 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123.
    if (seconds > (UINT64_MAX - 999) / 1000) return std::nullopt;
    return seconds * 1000 + static_cast<std::uint64_t>(nsec) / 1'000'000;
}

// Hashes "path:size:milliseconds" without reading the content, so equal files at two paths differ,
// and a rewrite that keeps size and millisecond goes unnoticed. A time that cannot be expressed
// counts as 0.
std::string file_content_version(const fs::path& path, const struct stat& metadata) {
    return utils::content::hash_string(fmt::format("{}:{}:{}", path_text(path), static_cast<std::uint64_t>(metadata.st_size),
                                                   metadata_modified_at_ms(metadata).value_or(0)));
}

} // namespace tovalo::commands::filesystem::content
