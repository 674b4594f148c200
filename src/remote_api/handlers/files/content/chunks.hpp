// One bounded chunk of a file that a handler has already chosen and admitted.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::remote_api::handlers::files::content {

inline constexpr std::uint64_t kChunkBytes = 4'194'304;

// {"byteCount", "contentVersion", "dataBase64", "mimeType", "modifiedAt",
// "nextOffset", "offset"}: at most kChunkBytes from `offset`. An offset past
// the end, or a read that disagrees with the file's size, answers -32602
// "File changed while loading. Open it again." The file is opened without
// blocking: anything but a regular file is -32602 "Preview target must be a
// file". For the application's own files; a file a client names is read
// through read_open_file_chunk.
platform::async::Task<DispatchResult> read_file_chunk(std::filesystem::path path, std::uint64_t offset,
                                                      std::optional<std::string> mime_type);

// Blocking. The same chunk of a file open_remote_read_file opened; `path`
// names it in the content version.
DispatchResult read_open_file_chunk(const OpenedRemoteFile& file, const std::filesystem::path& path,
                                    std::uint64_t offset, const std::optional<std::string>& mime_type);

} // namespace tovalo::remote_api::handlers::files::content
