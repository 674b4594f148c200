#include "remote_api/handlers/files/chat_attachments/storage.hpp"

#include "platform/fs/file_operations.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"
#include "remote_api/handlers/files/chat_attachments/contract.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tovalo::remote_api::handlers::files::chat_attachments {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStorageLogTarget = "app::remote_api::handlers::files::chat_attachments";

bool is_metadata_name(std::string_view name) { return name.starts_with("metadata.") && name.ends_with(".json"); }

fs::path numbered_metadata_path(const fs::path& dir, std::uint64_t next_chunk_index) {
    return dir / fmt::format("metadata.{:020}.json", next_chunk_index);
}

// The greatest metadata name in the folder; nothing when it holds none.
std::expected<std::optional<fs::path>, RpcError> latest_chat_attachment_upload_metadata_path(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(attachment_upload_state_read_error("inspect attachment upload", ec));
    std::optional<std::string> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = platform::text::from_utf8_lossy(it->path().filename().native());
        if (is_metadata_name(name) && (!best || name > *best)) best = std::move(name);
    }
    if (ec)
        return std::unexpected(
            RpcError{-32603, fmt::format("Failed to inspect attachment upload metadata: {}", ec.message()), std::nullopt});
    if (!best) return std::nullopt;
    return dir / *best;
}

// Best effort: a failure leaves an older file that loses against the current name.
void remove_superseded_chat_attachment_metadata(platform::fs::FileOperations& ops, const fs::path& dir,
                                                const fs::path& current) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> superseded;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = platform::text::from_utf8_lossy(it->path().filename().native());
        if (is_metadata_name(name) && it->path() != current) superseded.push_back(it->path());
    }
    for (const auto& path : superseded) (void)ops.remove(path);
}

std::expected<platform::fs::OpenFile, RpcError> open_data_file(platform::fs::FileOperations& ops, const fs::path& dir,
                                                               int flags, std::string_view step) {
    // The layer closes what it opened; a test's layer is its own shared state.
    auto fd = ops.open(dir / kUploadDataFile, flags, 0644);
    if (!fd) return std::unexpected(retryable_attachment_filesystem_error(step, fd.error()));
    return platform::fs::OpenFile(platform::fs::system_file_operations(), *fd);
}

} // namespace

std::expected<fs::path, RpcError> chat_attachment_upload_root(const platform::shell::AppHandle& app) {
    auto root = chat_attachment_upload_root_dir(app);
    if (!root) return std::unexpected(RpcError{-32603, root.error().detail(), std::nullopt});
    return std::move(*root);
}

std::expected<fs::path, RpcError> chat_attachment_upload_dir(const platform::shell::AppHandle& app,
                                                            std::string_view upload_id) {
    auto root = chat_attachment_upload_root(app);
    if (!root) return std::unexpected(std::move(root).error());
    return *root / std::string(upload_id);
}

RpcError retryable_attachment_filesystem_error(std::string_view step, const std::error_code& error) {
    return RpcError::retryable_external_service_error(fmt::format("Failed to {}: {}", step, error.message()));
}

RpcError attachment_upload_state_read_error(std::string_view step, const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory)
        return RpcError::invalid_params(fmt::format("Unknown attachment upload: {}", error.message()));
    return retryable_attachment_filesystem_error(step, error);
}

std::expected<PendingChatAttachmentUpload, RpcError> read_pending_chat_attachment_upload(const fs::path& dir) {
    auto latest = latest_chat_attachment_upload_metadata_path(dir);
    if (!latest) return std::unexpected(std::move(latest).error());
    fs::path chosen = latest->value_or(dir / "metadata.json");
    if (!*latest) {
        std::error_code ec;
        if (!fs::exists(chosen, ec)) return std::unexpected(RpcError::invalid_params("Unknown attachment upload"));
    }
    std::ifstream in(chosen, std::ios::binary);
    if (!in) {
        const std::error_code ec(errno, std::generic_category());
        return std::unexpected(attachment_upload_state_read_error("read upload metadata", ec));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(attachment_upload_state_read_error("read upload metadata",
                                                                  std::make_error_code(std::errc::io_error)));
    auto parsed = parse_pending_chat_attachment_upload(text.str());
    if (!parsed)
        return std::unexpected(RpcError{-32603,
                                        fmt::format("Invalid attachment upload metadata: {}", parsed.error().detail()),
                                        std::nullopt});
    return std::move(*parsed);
}

std::expected<void, RpcError> write_pending_chat_attachment_upload(platform::fs::FileOperations& ops, const fs::path& dir,
                                                                   const PendingChatAttachmentUpload& upload) {
    const std::string text = serialize_pending_chat_attachment_upload(upload);
    const auto final_path = numbered_metadata_path(dir, upload.next_chunk_index);
    const auto temp_path = dir / fmt::format("metadata.{}.tmp", utils::ids::new_v4_uuid());
    {
        auto fd = ops.open(temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", fd.error()));
        platform::fs::OpenFile temp(platform::fs::system_file_operations(), *fd);
        if (auto ec = ops.write_at(temp.fd(), 0, text))
            return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", ec));
        // Flushed before it takes the current name: a power loss must never
        // leave the greatest name empty.
        if (auto ec = ops.data_sync(temp.fd()))
            return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", ec));
    }
    if (auto ec = ops.rename(temp_path, final_path))
        return std::unexpected(retryable_attachment_filesystem_error("commit upload metadata", ec));
    // The new name is on disk before the older files go.
    if (auto ec = ops.directory_sync(dir))
        return std::unexpected(retryable_attachment_filesystem_error("commit upload metadata", ec));
    remove_superseded_chat_attachment_metadata(ops, dir, final_path);
    return {};
}

std::expected<void, RpcError> recover_uncommitted_attachment_tail(platform::fs::FileOperations& ops, const fs::path& dir,
                                                                  std::uint64_t committed) {
    auto length = ops.length(dir / kUploadDataFile);
    if (!length) return std::unexpected(retryable_attachment_filesystem_error("inspect upload file", length.error()));
    if (!*length)
        return std::unexpected(retryable_attachment_filesystem_error(
            "inspect upload file", std::make_error_code(std::errc::no_such_file_or_directory)));
    const std::uint64_t size = **length;
    if (size < committed)
        return std::unexpected(RpcError::conflict("Attachment upload data is shorter than its committed metadata"));
    if (size == committed) return {};
    LOG_WARN(kStorageLogTarget, "Truncating {} uncommitted attachment upload bytes after interrupted chunk", size - committed);
    auto file = open_data_file(ops, dir, O_WRONLY, "open upload file");
    if (!file) return std::unexpected(std::move(file).error());
    if (auto ec = ops.truncate(file->fd(), committed))
        return std::unexpected(retryable_attachment_filesystem_error("truncate uncommitted upload tail", ec));
    if (auto ec = ops.data_sync(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("sync truncated upload file", ec));
    return {};
}

std::expected<void, RpcError> commit_attachment_chunk(platform::fs::FileOperations& ops, const fs::path& dir,
                                                      PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                      std::span<const std::uint8_t> bytes) {
    auto file = open_data_file(ops, dir, O_WRONLY, "open upload file");
    if (!file) return std::unexpected(std::move(file).error());
    // A positioned write: the seek and the write are one call.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ec = ops.write_at(file->fd(), upload.bytes_written, view))
        return std::unexpected(retryable_attachment_filesystem_error("append upload chunk", ec));
    if (auto ec = ops.flush(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("flush upload chunk", ec));
    if (auto ec = ops.data_sync(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("sync upload chunk", ec));

    PendingChatAttachmentUpload next = upload;
    next.committed_chunks.push_back(CommittedChatAttachmentChunk{chunk_index, upload.bytes_written, bytes.size(),
                                                                 attachment_chunk_fingerprint(bytes)});
    next.bytes_written += bytes.size();
    next.next_chunk_index += 1;
    if (auto written = write_pending_chat_attachment_upload(ops, dir, next); !written)
        return std::unexpected(std::move(written).error());
    upload = std::move(next);
    return {};
}

std::expected<void, RpcError> create_chat_attachment_upload(platform::fs::FileOperations& ops, const fs::path& dir,
                                                            const PendingChatAttachmentUpload& upload) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(retryable_attachment_filesystem_error("create attachment upload directory", ec));
    {
        auto file = open_data_file(ops, dir, O_WRONLY | O_CREAT | O_TRUNC, "initialize upload file");
        if (!file) return std::unexpected(std::move(file).error());
    }
    return write_pending_chat_attachment_upload(ops, dir, upload);
}

} // namespace tovalo::remote_api::handlers::files::chat_attachments
