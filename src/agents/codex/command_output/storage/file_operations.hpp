// The command output store's system calls are the program's shared file
// layer, under the names the store has always used.
#pragma once

#include "platform/fs/file_operations.hpp"

namespace tovalo::agents::codex::command_output::storage {

using platform::fs::FileOperations;
using platform::fs::FileStep;
using platform::fs::OpenFile;
using platform::fs::system_file_operations;

} // namespace tovalo::agents::codex::command_output::storage
