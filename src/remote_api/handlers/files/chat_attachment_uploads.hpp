// The folder of chat attachments uploaded through the remote API in chunks,
// the per-upload locks that order the requests on one upload, and the removal
// of uploads left behind. These run in the application library too (its
// start-up removes stale uploads), beneath the handlers in chat_attachments.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
class AsyncMutex;
}

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

// The append-only journal of an upload's committed chunks, beside its state
// file (chat_attachments/storage.hpp): appending to it changes the upload's
// folder in no other way, so its own time tells when the upload last moved.
inline constexpr std::string_view kUploadChunkJournalFile = "chunks.log";

// The local data directory joined with "chat-attachment-uploads"; creates
// nothing. FILE_SYSTEM_ERROR "Unable to resolve app data directory: {}" when
// the application has no local data directory.
Result<std::filesystem::path> chat_attachment_upload_root_dir(const platform::shell::AppHandle& app);

// The upload's lock, shared by every request on it (append, finish, cancel):
// the caller locks it for its whole operation. One entry per live lock in the
// process-wide registry; an entry goes when its last holder lets go.
std::shared_ptr<platform::async::AsyncMutex> chat_attachment_upload_lock(std::string_view upload_id);

// Drops the upload's registry entry once nobody shares its lock any more: a
// request still waiting on it keeps it, so two requests on one upload never
// hold two different locks. Call after releasing your own handle.
void remove_chat_attachment_upload_lock(std::string_view upload_id);

// Whether the registry has an entry for the upload, for tests and logs.
bool chat_attachment_upload_lock_registered(std::string_view upload_id);

// Removes upload folders below `root` (named like a UUID, real folders, no
// request on them) that changed (the folder or its chunk journal, whichever
// changed last) more than 24 hours ago or in the future; a missing `root` is
// success. FILE_SYSTEM_ERROR "Failed to inspect attachment
// upload directory: {}" or "Failed to inspect attachment upload entry: {}".
platform::async::Task<Result<void>> cleanup_stale_chat_attachment_uploads(std::filesystem::path root);

// How many uploads may be pending (begun, neither finished nor canceled nor
// stale) at once: for one session, and in all. A session that holds fewer
// than its own share may begin one however many are pending, so that neither
// the uploads of an earlier run nor those of other sessions take every place.
inline constexpr std::size_t kMaxPendingUploadsPerSession = 32;
inline constexpr std::size_t kMaxPendingUploads = 128;
inline constexpr std::size_t kOwnPendingUploadsPerSession = 8;

enum class PendingUploadRoom { Reserved, SessionFull, AllFull };

// Blocking. Reserves a place for the new upload `upload_id` of `session_id`
// (a stored session's base id) below `root` among the pending uploads the
// application keeps an index of (learnt from the folder on first use, those
// of earlier runs counting in all but for no session). The uploads whose
// stale time has come are removed first, each looked at only then: a begin
// costs the same however many uploads are pending. FILE_SYSTEM_ERROR as cleanup_stale_chat_attachment_uploads
// when the folder cannot be learnt.
Result<PendingUploadRoom> reserve_pending_chat_attachment_upload(platform::shell::AppHandle& app,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view upload_id,
                                                                 std::string_view session_id);

// The upload is no longer pending (finished, canceled, or never made): its place goes.
void release_pending_chat_attachment_upload(platform::shell::AppHandle& app, std::string_view upload_id);

} // namespace tovalo::remote_api::handlers::files
