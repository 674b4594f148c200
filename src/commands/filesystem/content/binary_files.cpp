#include "commands/filesystem/content/binary_files.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "utils/filesystem/operations.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::commands::filesystem::content {

namespace fs = std::filesystem;

namespace {

// Visible ASCII and tabs only; anything else (a NUL included) is unreadable.
bool readable_header(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool blank(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == ' ' || c == '\t'; });
}

} // namespace

Result<BinaryRequestPath> binary_request_path_parts(const ipc::CommandContext& ctx) {
    const auto file_path = ctx.header("x-file-path");
    if (!file_path || !readable_header(*file_path))
        return Err(AppError::validation_error("Missing x-file-path header"));
    BinaryRequestPath parts{std::string(*file_path), std::nullopt};
    const auto project = ctx.header("x-project-directory");
    if (project && readable_header(*project) && !blank(*project)) parts.project_directory = std::string(*project);
    return parts;
}

platform::async::Task<Result<fs::path>> prepare_binary_file_path(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string path,
                                                                 std::optional<std::string> project_directory) {
    auto resolution = co_await resolve_file_operation_path(std::move(app), std::move(path), std::move(project_directory));
    auto resolved = CO_TRY(std::move(resolution));
    const fs::path parent = resolved.parent_path();
    if (!parent.empty()) {
        auto created = co_await utils::filesystem::create_directory(parent);
        if (!created)
            co_return Err(AppError::file_system_error(
                fmt::format("Failed to create parent directory: {}", created.error().to_string())));
    }
    co_return resolved;
}

} // namespace tovalo::commands::filesystem::content
