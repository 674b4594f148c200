// Binary content from the interface written to, or appended to, a file of the
// project or of the application's own storage, under the file's write lock.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovalo::commands::filesystem::binary_commands {

// Appends under the path's write lock, creating the file (0666 before the
// umask) and its parents when missing; never truncates.
platform::async::Task<Result<void>> append_bytes_to_file(std::filesystem::path path, std::vector<std::uint8_t> bytes);

platform::async::Task<ipc::IpcAnswer> write_binary_file_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> write_binary_file_raw_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> append_binary_file_raw_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::filesystem::binary_commands
