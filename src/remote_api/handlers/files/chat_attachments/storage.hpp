// The folders of resumable chat attachment uploads: each upload is a folder
// named by its id under chat-attachment-uploads, holding the committed bytes
// ("data.part") and the current state ("metadata.{20 digits}.json", the
// greatest name wins). A chunk's bytes are on disk before the state that
// counts them, and the state is on disk before it replaces the older one, so
// a crash at any point leaves an upload that resumes or is refused plainly.
// Blocking, except where a Task says otherwise; callers on an existing upload
// hold its lock (chat_attachment_upload_lock) around all of it.
#pragma once

#include "remote_api/error.hpp"
#include "remote_api/handlers/files/chat_attachments/model.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace tovalo::platform::fs {
class FileOperations;
}

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::chat_attachments {

inline constexpr std::string_view kUploadDataFile = "data.part";

// -32603 "Unable to resolve app data directory: {}" without a local data directory.
std::expected<std::filesystem::path, RpcError> chat_attachment_upload_root(const platform::shell::AppHandle& app);
std::expected<std::filesystem::path, RpcError> chat_attachment_upload_dir(const platform::shell::AppHandle& app,
                                                                         std::string_view upload_id);

// -32006 "Failed to {step}: {error}" with {"retryable": true}.
RpcError retryable_attachment_filesystem_error(std::string_view step, const std::error_code& error);
// Not found: -32602 "Unknown attachment upload: {error}"; else as above.
RpcError attachment_upload_state_read_error(std::string_view step, const std::error_code& error);

// The current state: -32602 "Unknown attachment upload: {}" for a missing
// folder, "Unknown attachment upload" for one without a metadata file,
// -32603 "Invalid attachment upload metadata: {}" for one that fails to read.
std::expected<PendingChatAttachmentUpload, RpcError> read_pending_chat_attachment_upload(
    const std::filesystem::path& dir);

// Writes the state to a temporary file, flushes it, renames it to its
// numbered name, flushes the folder and only then removes the older files.
std::expected<void, RpcError> write_pending_chat_attachment_upload(platform::fs::FileOperations& ops,
                                                                   const std::filesystem::path& dir,
                                                                   const PendingChatAttachmentUpload& upload);

// Cuts "data.part" back to `committed` bytes and flushes it (an interrupted
// chunk's tail); -32003 "Attachment upload data is shorter than its committed
// metadata" when it holds fewer.
std::expected<void, RpcError> recover_uncommitted_attachment_tail(platform::fs::FileOperations& ops,
                                                                  const std::filesystem::path& dir,
                                                                  std::uint64_t committed);

// Writes the chunk at the committed end of "data.part", flushes it to disk,
// then records it in the state (`upload` is updated only when all of it held).
std::expected<void, RpcError> commit_attachment_chunk(platform::fs::FileOperations& ops,
                                                      const std::filesystem::path& dir,
                                                      PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                      std::span<const std::uint8_t> bytes);

// A new upload's folder with an empty "data.part" and its first state.
std::expected<void, RpcError> create_chat_attachment_upload(platform::fs::FileOperations& ops,
                                                            const std::filesystem::path& dir,
                                                            const PendingChatAttachmentUpload& upload);

} // namespace tovalo::remote_api::handlers::files::chat_attachments
