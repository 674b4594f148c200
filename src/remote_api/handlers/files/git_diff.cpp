#include "remote_api/handlers/files/git_diff.hpp"

#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::files {

namespace async = platform::async;
namespace git_types = commands::filesystem::git::git_types;

async::Task<DispatchResult> handle_files_get_git_diff_detail(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryRpcParams params) {
    auto project = co_await validate_remote_project_directory(std::move(app), std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto detail = co_await commands::filesystem::git_commands::get_git_diff_detail_command(std::move(*project));
    if (!detail) co_return std::unexpected(internal_failure(std::move(detail).error()));
    co_return nlohmann::json{{"detail", nlohmann::json::parse(git_types::to_json_text(*detail))}};
}

async::Task<DispatchResult> handle_files_get_git_file_diff_patch(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 GitFileDiffPatchRpcParams params) {
    auto project = co_await validate_remote_project_directory(std::move(app), std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    auto patch = co_await commands::filesystem::git::git_ops::patch::get_git_file_diff_patch(
        std::move(*project), std::move(*path), params.max_bytes);
    if (!patch) co_return std::unexpected(internal_failure(std::move(patch).error()));
    co_return nlohmann::json{{"patch", nlohmann::json::parse(git_types::to_json_text(*patch))}};
}

} // namespace tovalo::remote_api::handlers::files
