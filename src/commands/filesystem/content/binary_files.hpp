// The target of a binary write: where a raw request names it, and its
// resolution with the parent directory created.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::commands::filesystem::content {

struct BinaryRequestPath {
    std::string file_path;
    std::optional<std::string> project_directory;
};

// From the headers "x-file-path" (required) and "x-project-directory".
Result<BinaryRequestPath> binary_request_path_parts(const ipc::CommandContext& ctx);

platform::async::Task<Result<std::filesystem::path>> prepare_binary_file_path(
    std::shared_ptr<platform::shell::AppHandle> app, std::string path, std::optional<std::string> project_directory);

} // namespace tovalo::commands::filesystem::content
