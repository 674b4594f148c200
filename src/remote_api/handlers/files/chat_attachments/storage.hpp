// The folders of resumable chat attachment uploads: each upload is a folder
// named by its id under chat-attachment-uploads, holding the committed bytes
// ("data.part"), the state as begin wrote it ("metadata.{20 digits}.json",
// the greatest name wins) and the journal of the chunks committed since
// ("chunks.log", fixed-size records, kChunkRecordBytes each). An append writes
// the chunk's bytes and then one record: its cost does not grow with the
// chunks before it. A chunk's bytes are on disk before the record that counts
// them, and a state file is on disk before it replaces an older one, so a
// crash at any point leaves an upload that resumes or is refused plainly; a
// record torn by a crash is the last one, never acknowledged, and the next
// append writes over it.
// Blocking, except where a Task says otherwise; callers on an existing upload
// hold its lock (chat_attachment_upload_lock) around all of it.
#pragma once

#include "remote_api/error.hpp"
#include "remote_api/handlers/files/chat_attachments/model.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// The current state: the state file and the journal's whole records after
// it. Its committed_chunks hold the state file's list and, from the journal,
// only the record of `chunk_index` when one is asked for: the read costs the
// same however many chunks came before. -32602 "Unknown attachment upload:
// {}" for a missing folder, "Unknown attachment upload" for one without a
// metadata file, -32603 "Invalid attachment upload metadata: {}" for a state
// or a record that fails to read.
std::expected<PendingChatAttachmentUpload, RpcError> read_pending_chat_attachment_upload(
    const std::filesystem::path& dir, std::optional<std::uint64_t> chunk_index = std::nullopt);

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
// then writes its record into the journal's next place and flushes that
// (`upload` is updated only when all of it held).
std::expected<void, RpcError> commit_attachment_chunk(platform::fs::FileOperations& ops,
                                                      const std::filesystem::path& dir,
                                                      PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                      std::span<const std::uint8_t> bytes);

// A new upload's folder with an empty "data.part", an empty journal and its state.
std::expected<void, RpcError> create_chat_attachment_upload(platform::fs::FileOperations& ops,
                                                            const std::filesystem::path& dir,
                                                            const PendingChatAttachmentUpload& upload);

} // namespace tovalo::remote_api::handlers::files::chat_attachments
