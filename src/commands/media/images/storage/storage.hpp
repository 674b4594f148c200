// The storage of what a user pastes or attaches to a chat message: each item
// becomes a file in its session's folder under the application's local data
// directory (pasted-images/<session>), and callers refer to it by the stored
// file's absolute path. The folder is session_pasted_files_dir's.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::images::storage {

// Stores one pasted item under a fresh name and gives its absolute path. The
// project directory plays no part in where the file goes. VALIDATION_ERROR
// "Clipboard image data was empty" before anything is created; the naming
// errors of derive_extension; FILE_SYSTEM_ERROR "Unable to resolve app data
// directory: {}", "Failed to create attachments directory {}: {}", "Failed to
// write attachment {}: {}". The file and its folder are flushed to disk before
// the path is answered.
platform::async::Task<Result<std::string>> save_pasted_image_bytes(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string session_id,
                                                                   std::optional<std::string> project_directory,
                                                                   std::optional<std::string> file_name,
                                                                   std::optional<std::string> mime_type,
                                                                   std::vector<std::uint8_t> bytes);

// Stores a fully received upload (the caller keeps `source` and removes it
// later) under the upload's fixed name, so finishing one upload again, or
// twice at once, gives the same path. A stored file is never replaced: a
// finish that finds the name taken compares the two files and answers the
// path when they match, else VALIDATION_ERROR "Existing attachment destination
// has different size or content". VALIDATION_ERROR "Attachment data was
// empty" before the folder is made. No temporary copy outlives the call. The
// copy is flushed before its rename and the folder after it (FILE_SYSTEM_ERROR
// "Failed to commit attachment {}: {}" otherwise), so a path this answers, and
// a ledger records, names a file whose bytes are on disk.
platform::async::Task<Result<std::string>> save_pasted_attachment_file(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string session_id, std::string upload_id,
                                                                       std::optional<std::string> file_name,
                                                                       std::optional<std::string> mime_type,
                                                                       std::filesystem::path source);

// The file's SHA-256 digest (64 lower-case hexadecimal characters), read
// through one 64 KiB buffer, never held whole.
// Blocking. FILE_SYSTEM_ERROR "Failed to open attachment {}: {}", "Failed to
// hash attachment {}: {}".
Result<std::string> sha256_file(const std::filesystem::path& path);

// Succeeds when both files have the same size and digest (sizes first: a
// difference settles it without reading either). Blocking.
Result<void> ensure_files_match(const std::filesystem::path& source, const std::filesystem::path& existing);

// Moves `from` to `to` only when nothing is at `to` (EEXIST otherwise): the
// commit of an upload, which must never replace a stored file another finish
// may have handed out (FileOperations::rename_no_replace of the real layer).
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The base session's folder under the application's local data directory, as
// created by the saves (a scoped id shares its base session's); FILE_SYSTEM_ERROR "Unable to resolve app data
// directory: {}" when the application has none.
Result<std::filesystem::path> pasted_files_folder(const platform::shell::AppHandle& app, std::string_view session_id);

} // namespace tovalo::commands::media::images::storage
