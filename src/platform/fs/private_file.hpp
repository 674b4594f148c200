// The one write for private files: secrets, tokens, manifests, session files
// and small private stores. The bytes go to a new file beside the target,
// created 0600 without following links, flushed to disk and renamed over the
// target; the folder is flushed too, so after a crash the file holds either
// the old or the new content, never a part. A target that exists and is not a
// regular file (a link, a folder, a FIFO) is refused, not replaced.
//
// Blocking and free of the asynchronous runtime: the browser bridge host
// compiles this file. Asynchronous callers use private_file_async.hpp.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace tovalo::platform::fs {

// The parent folder must exist; it is not created. Failures are
// FileSystemError "Failed to write file {path}: {reason}", or InvalidPath for
// a path that contains a NUL byte.
Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

namespace detail {
// Writes all of `bytes` to `fd`, retrying on interruption and short writes.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
// Writes `bytes` to the new temporary file open at `fd`, flushes and closes
// it and renames it over `target`. Takes `fd`; 0 on success, else the errno
// value, the temporary file removed.
int fill_and_rename(int fd, const std::filesystem::path& temp, std::span<const std::uint8_t> bytes,
                    const std::filesystem::path& target);
} // namespace detail

} // namespace tovalo::platform::fs
