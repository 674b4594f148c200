#include "remote_api/handlers/files/git_diff.hpp"

#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/path_access.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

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
    auto project = co_await validate_remote_project_directory(app, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    // The patch of an untracked file is its whole content: the path is
    // admitted like a read first. A file no longer on disk (a deletion) is
    // judged by where its path leads.
    auto admitted = co_await async::spawn_blocking(
        [app, root = std::filesystem::path(*project), path = *path]() -> std::expected<void, RpcError> {
            std::string relative = path;
            std::ranges::replace(relative, '\\', '/');
            const std::filesystem::path named(relative);
            // An absolute path or one that steps out is the patch's own to refuse, in its words.
            if (named.is_absolute() || std::ranges::any_of(named, [](const auto& part) { return part == ".."; }))
                return {};
            const auto candidate = root / named;
            if (auto reachable = pre_admit_remote_read_path(*app, candidate, root, false); !reachable) return reachable;
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return {};
            return admit_remote_read_path(*app, candidate, root, false);
        });
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
    auto patch = co_await commands::filesystem::git::git_ops::patch::get_git_file_diff_patch(
        std::move(*project), std::move(*path), params.max_bytes);
    if (!patch) co_return std::unexpected(internal_failure(std::move(patch).error()));
    co_return nlohmann::json{{"patch", nlohmann::json::parse(git_types::to_json_text(*patch))}};
}

} // namespace tovalo::remote_api::handlers::files
