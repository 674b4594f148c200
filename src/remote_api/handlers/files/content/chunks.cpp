/*
 * Reads one piece of a regular file and answers it as base64 together with the offset to ask for
 * next. The blocking core works on a file already opened, with the metadata taken at that time;
 * the asynchronous entry opens a path itself on a pool thread and then uses the same core.
 * Metadata and bytes are compared after the read, so a file that changed size is refused where the
 * two visibly disagree.
 */
#include "remote_api/handlers/files/content/chunks.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovalo::remote_api::handlers::files::content {

namespace {

namespace fs = std::filesystem;
namespace file_content = commands::filesystem::content;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

RpcError chunk_internal(std::string message) { return RpcError{-32603, std::move(message), std::nullopt}; }
RpcError file_changed() { return RpcError::invalid_params("File changed while loading. Open it again."); }

} // namespace

// Moves the descriptor's own read position, so two calls must not run on the same open file at
// once.
DispatchResult read_open_file_chunk(const OpenedRemoteFile& file, const fs::path& path, std::uint64_t offset,
                                    const std::optional<std::string>& mime) {
    const struct stat& st = file.metadata;
    if (!S_ISREG(st.st_mode)) return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An offset equal to the size is allowed: an empty file at offset 0 gives an empty chunk with
    // no next offset.
    if (offset > size) return std::unexpected(file_changed());
    if (::lseek(file.fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(chunk_internal(system_text(errno)));

    // Grows with what arrives: a file that shrank costs no full chunk of memory.
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() < kChunkBytes) {
        // Limits the last read to what the chunk still lacks, so the result never passes
        // kChunkBytes; with full buffers that is 64 reads.
        const std::size_t want = std::min<std::size_t>(sizeof buffer, kChunkBytes - bytes.size());
        const ssize_t got = ::read(file.fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(chunk_internal("Failed to read file: " + system_text(errno)));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    const std::uint64_t end = offset + bytes.size();
    // Take a size of 100 and offset 60. If the file grew to 130, the read ends at 130 and is
    // refused; if it shrank to 60, nothing arrives before the expected end and it is refused too.
    if (end > size || (bytes.empty() && end < size)) return std::unexpected(file_changed());

    const auto modified_at = file_content::metadata_modified_at_ms(st);
    // byteCount is the size of the whole file, not of this chunk, and a null nextOffset marks the
    // last one.
    return nlohmann::json{{"dataBase64", platform::encoding::base64_encode(std::string_view(bytes))},
                          {"mimeType", mime ? nlohmann::json(*mime) : nlohmann::json(nullptr)},
                          {"offset", offset},
                          {"nextOffset", end < size ? nlohmann::json(end) : nlohmann::json(nullptr)},
                          {"byteCount", size},
                          {"contentVersion", file_content::file_content_version(path, st)},
                          {"modifiedAt", modified_at ? nlohmann::json(*modified_at) : nlohmann::json(nullptr)}};
}

namespace {

DispatchResult read_chunk_blocking(const fs::path& path, std::uint64_t offset, const std::optional<std::string>& mime) {
    // Non-blocking: a FIFO where the file was must not hold a pool thread.
    OpenedRemoteFile file{platform::process::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), {}, {}};
    if (!file.fd) return std::unexpected(chunk_internal("Failed to open file: " + system_text(errno)));
    // Asked of the descriptor and not of the path, so the metadata describes the file being read
    // even if the path was replaced meanwhile.
    if (::fstat(file.fd.get(), &file.metadata) != 0) return std::unexpected(chunk_internal(system_text(errno)));
    return read_open_file_chunk(file, path, offset, mime);
}

} // namespace

platform::async::Task<DispatchResult> read_file_chunk(fs::path path, std::uint64_t offset,
                                                      std::optional<std::string> mime_type) {
    // The lambda owns its path and type, as it runs on another thread and must not lean on the
    // caller's values.
    co_return co_await platform::async::spawn_blocking(
        [path = std::move(path), offset, mime_type = std::move(mime_type)] {
            return read_chunk_blocking(path, offset, mime_type);
        });
}

} // namespace tovalo::remote_api::handlers::files::content
