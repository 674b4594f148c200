// The per-user folder under the system temp directory and the check that
// keeps it private. A shared /tmp lets another user create a name first, so
// the folder is made 0700 and then judged without following a link: it must
// be a directory owned by the user, closed to everyone else.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>

namespace tovalo::platform::fs {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// ${TMPDIR:-/tmp}/app.tovalo-<uid>: the root of the program's temp and runtime folders.
std::filesystem::path per_user_temp_root();

// Creates `dir` 0700 when missing (its parent must exist) and checks it with
// lstat; a group or other bit is taken away. Failures are FileSystemError
// "{dir}: {reason}" texts that callers wrap in their own message.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Creates `dir` and every missing ancestor, each new one 0700 whatever the
// umask; folders that exist are left as they are. Failures are
// FileSystemError whose detail is the system's reason alone, for callers that
// quote it in their own message.
Result<void> create_private_directories(const std::filesystem::path& dir);

// The program's private temp folder, per_user_temp_root()/temp, both levels
// made and checked by ensure_private_directory. Failures are FileSystemError
// "Failed to create application temp directory {temp}: {reason}".
Result<std::filesystem::path> app_temp_dir();

} // namespace tovalo::platform::fs
