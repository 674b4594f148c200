// The five "files" methods through which a mobile client attaches a file to a
// chat message: in one request (save), or as a resumable upload in chunks
// (begin, append, finish, cancel) that survives a restart. Attachments land
// in the session's pasted-files folder, as pasted files on the desktop do.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/chat_attachments/model.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/types.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::chat_attachments {

// {"path"}: the stored file, at most 16 MB, under a fresh name on every call.
platform::async::Task<DispatchResult> handle_files_save_chat_attachment(std::shared_ptr<platform::shell::AppHandle> app,
                                                                        ChatAttachmentUploadRpcParams params);

// {"chunkSizeBytes", "maxBytes", "uploadId"}, after removing stale uploads.
platform::async::Task<DispatchResult> handle_files_begin_chat_attachment_upload(
    std::shared_ptr<platform::shell::AppHandle> app, ChatAttachmentUploadBeginRpcParams params);

// {"bytesWritten", "nextChunkIndex"}: the chunk committed, or the progress
// again for a chunk repeated byte for byte.
platform::async::Task<DispatchResult> handle_files_append_chat_attachment_upload_chunk(
    std::shared_ptr<platform::shell::AppHandle> app, ChatAttachmentUploadChunkRpcParams params);

// {"canceled": true}, whether or not the upload still existed.
platform::async::Task<DispatchResult> handle_files_cancel_chat_attachment_upload(
    std::shared_ptr<platform::shell::AppHandle> app, ChatAttachmentUploadIdRpcParams params);

// {"path"}: the upload stored as "tovalo-upload-{id}.{ext}" and its answer
// recorded as "completed" in the router's claim row (`durable_mutation_ownership`,
// its scope key) before the upload's folder goes, so that a repeat with the
// same key replays it. Decodes its own params.
platform::async::Task<DispatchResult> handle_files_finish_chat_attachment_upload(
    RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
    std::optional<std::string> durable_mutation_ownership);

} // namespace tovalo::remote_api::handlers::files::chat_attachments
