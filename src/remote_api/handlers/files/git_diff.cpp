#include "remote_api/handlers/files/git_diff.hpp"

#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "utils/git/confinement.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace git_ops = commands::filesystem::git::git_ops;
namespace git_types = commands::filesystem::git::git_types;

namespace {

fs::path canonical_or_as_given(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// The path's part of a phone's patch admission, on the repository admitted
// already (remote_patch_confinement). Blocking: it opens the file.
std::expected<git_ops::patch::PatchConfinement, RpcError> confine_patch_path(
    const platform::shell::AppHandle& app, const std::shared_ptr<const RemoteExclusions>& exclusions,
    const fs::path& root, const std::string& path, utils::git::PinnedRepository repository) {
    const fs::path named(path);
    // An absolute path or one that steps out is the patch's own to refuse, in its words.
    if (named.is_absolute() || std::ranges::any_of(named, [](const auto& part) { return part == ".."; }))
        return git_ops::patch::PatchConfinement{nullptr, std::move(repository)};
    git_ops::patch::PatchConfinement confined{nullptr, std::move(repository)};
    auto opened = open_remote_read_file(app, exclusions, root / named, root, false);
    if (!opened) {
        // One that reaches nothing in the project (a deletion) is Git's to tell.
        if (is_outside_refusal(opened.error()) || opened.error().code != -32602)
            return std::unexpected(std::move(opened).error());
        return confined;
    }
    if (S_ISREG(opened->metadata.st_mode))
        confined.admitted_file = std::make_shared<const platform::process::UniqueFd>(std::move(opened->fd));
    return confined;
}

// A repository the phone may not view is the phone's to hear of (-32602); one
// the kernel cannot confine Git to is the desktop's failing (-32603).
RpcError refused_repository(std::string text) {
    if (text == utils::git::kNoLandlock) return internal_failure(std::move(text));
    return RpcError::invalid_params(std::move(text));
}

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// The repository a phone may view at the canonical `project`: the admission's
// checks on the pool, its git run awaited on the runtime.
async::Task<std::expected<utils::git::PinnedRepository, RpcError>> view_repository(fs::path project,
                                                                                  utils::git::ViewScope scope) {
    auto repository = co_await git_ops::admit_repository(std::move(project), std::move(scope));
    if (!repository) co_return std::unexpected(refused_repository(std::move(repository).error()));
    if (!*repository) co_return std::unexpected(internal_failure("Not a git repository"));
    co_return std::move(**repository);
}

// The scope of the canonical `project`, refused when a phone's reads leave
// it out. Blocking.
std::expected<utils::git::ViewScope, RpcError> shared_folder_scope(const CallExclusions& exclusions,
                                                                   const fs::path& project) {
    const fs::path canonical = canonical_or_as_given(project);
    if (exclusions.get()->excludes(canonical))
        return std::unexpected(RpcError::invalid_params(std::string(kPathOutsideSharedFolders)));
    return remote_git_view_scope(exclusions, canonical);
}

using Exclusions = std::shared_ptr<const CallExclusions>;

// The admissions run git on the project's repository, each in its lane; a
// phone's scope is no key, so they wait their turn and join none.
async::Task<git_ops::PoolOutcome<std::expected<utils::git::PinnedRepository, RpcError>>> detail_admission(
    Exclusions exclusions, std::string project, std::shared_ptr<async::HeldForWork> held) {
    auto key = git_ops::lone_key(project);
    return git_ops::run_job(std::move(key), remote_detail_repository(std::move(exclusions), fs::path(std::move(project))),
                            std::move(held));
}

async::Task<git_ops::PoolOutcome<std::expected<git_ops::patch::PatchConfinement, RpcError>>> patch_admission(
    AppPtr app, Exclusions exclusions, std::string project, std::string path, std::shared_ptr<async::HeldForWork> held) {
    auto key = git_ops::lone_key(project);
    return git_ops::run_job(std::move(key),
                            remote_patch_confinement(std::move(app), std::move(exclusions), fs::path(std::move(project)),
                                                     std::move(path)),
                            std::move(held));
}

} // namespace

std::expected<utils::git::ViewScope, RpcError> remote_git_view_scope(const CallExclusions& call,
                                                                    const fs::path& project) {
    // Every Git run of a phone starts here, whoever names the project (a
    // session's explainer too): the roots the files namespace never admits
    // are refused in its words.
    const auto& exclusions = call.get();
    if (is_refused_project_root(project, *exclusions))
        return std::unexpected(RpcError::invalid_params(std::string(kUnknownProject)));
    auto roots = known_project_roots(call);
    if (!roots) return std::unexpected(RpcError::from_app_error(std::move(roots).error()));
    return utils::git::ViewScope{project, std::move(*roots), [exclusions](const fs::path& canonical) {
                                     return exclusions->reaches_excluded(canonical);
                                 }};
}

async::Task<std::expected<void, RpcError>> admit_remote_git_work(Exclusions exclusions, fs::path project) {
    auto scope = co_await async::spawn_blocking([exclusions = std::move(exclusions), project = std::move(project)] {
        return shared_folder_scope(*exclusions, project);
    });
    if (!scope) co_return std::unexpected(std::move(scope).error());
    fs::path canonical = scope->project;
    auto repository = co_await git_ops::admit_repository(std::move(canonical), std::move(*scope));
    if (!repository) co_return std::unexpected(refused_repository(std::move(repository).error()));
    co_return std::expected<void, RpcError>{};
}

async::Task<std::expected<utils::git::PinnedRepository, RpcError>> remote_detail_repository(Exclusions exclusions,
                                                                                          fs::path project) {
    auto scope = co_await async::spawn_blocking([exclusions = std::move(exclusions), project = std::move(project)] {
        return shared_folder_scope(*exclusions, project);
    });
    if (!scope) co_return std::unexpected(std::move(scope).error());
    fs::path canonical = scope->project;
    co_return co_await view_repository(std::move(canonical), std::move(*scope));
}

async::Task<std::expected<git_ops::patch::PatchConfinement, RpcError>> remote_patch_confinement(AppPtr app,
                                                                                               Exclusions exclusions,
                                                                                               fs::path root,
                                                                                               std::string path) {
    // The patch of an untracked file is its whole content: the path is
    // admitted like a read first, and the file opened then is what the patch
    // is made from. A file no longer on disk (a deletion) is judged by where
    // its path leads. Every run of the patch goes to the one repository a phone may view here.
    auto scope = co_await async::spawn_blocking([exclusions, root] {
        return remote_git_view_scope(*exclusions, canonical_or_as_given(root));
    });
    if (!scope) co_return std::unexpected(std::move(scope).error());
    fs::path canonical = scope->project;
    auto repository = co_await view_repository(std::move(canonical), std::move(*scope));
    if (!repository) co_return std::unexpected(std::move(repository).error());
    co_return co_await async::spawn_blocking([app, exclusions = std::move(exclusions), root = std::move(root),
                                              path = std::move(path), repository = std::move(*repository)]() mutable {
        return confine_patch_path(*app, exclusions->get(), root, path, std::move(repository));
    });
}

async::Task<std::optional<chat::presentation::timeline::patches::patch_blocks::DeletedTextPlace>>
remote_deleted_text_place(AppPtr app, Exclusions exclusions, fs::path workspace, std::vector<std::string> paths) {
    auto scope = co_await async::spawn_blocking(
        [exclusions, workspace]() -> std::optional<utils::git::ViewScope> {
            auto scope = shared_folder_scope(*exclusions, workspace);
            if (!scope) return std::nullopt;
            return std::move(*scope);
        });
    if (!scope) co_return std::nullopt;
    fs::path root = scope->project;
    auto repository = co_await view_repository(root, std::move(*scope));
    if (!repository) co_return std::nullopt;
    co_return co_await async::spawn_blocking(
        [app = std::move(app), exclusions = std::move(exclusions), root = std::move(root), paths = std::move(paths),
         repository = std::move(*repository)]() mutable
            -> std::optional<chat::presentation::timeline::patches::patch_blocks::DeletedTextPlace> {
            chat::presentation::timeline::patches::patch_blocks::DeletedTextPlace place{root, std::move(repository),
                                                                                         {}};
            for (auto& path : paths) {
                const fs::path named(path);
                if (named.is_absolute() || std::ranges::any_of(named, [](const auto& part) { return part == ".."; }))
                    continue;
                // Still gone, or still in the project where it is: a path that
                // leads out of it through a link is none of the phone's.
                auto reached = admitted_remote_read_path(*app, exclusions->get(), root / named, root, false);
                if (!reached && is_outside_refusal(reached.error())) continue;
                place.paths.push_back(std::move(path));
            }
            if (place.paths.empty()) return std::nullopt;
            return place;
        });
}

chat::presentation::timeline::patches::patch_blocks::DeletedTextAdmission remote_deleted_text_admission(
    AppPtr app, Exclusions exclusions, std::shared_ptr<async::HeldForWork> held) {
    return {[app = std::move(app), exclusions = std::move(exclusions)](fs::path workspace, std::vector<std::string> paths) {
                return remote_deleted_text_place(app, exclusions, std::move(workspace), std::move(paths));
            },
            std::move(held)};
}

async::Task<DispatchResult> handle_files_get_git_diff_detail(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryRpcParams params,
                                                             std::shared_ptr<async::HeldForWork> held) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // The detail runs on the repository admitted here, whose folders hold no
    // place a phone may not see and are all the kernel lets git read. It is
    // computed for this client alone, never taken from the desktop's cached
    // summary.
    auto admitted = co_await detail_admission(exclusions, *project, held);
    if (!admitted) co_return std::unexpected(internal_failure(std::move(admitted).error()));
    auto repository = std::move(*admitted);
    if (!repository) co_return std::unexpected(std::move(repository).error());
    auto detail =
        co_await git_ops::detail::get_git_diff_detail(std::move(*project), std::move(*repository), std::move(held));
    if (!detail) co_return std::unexpected(internal_failure(std::move(detail).error()));
    co_return nlohmann::json{{"detail", nlohmann::json::parse(git_types::to_json_text(*detail))}};
}

async::Task<DispatchResult> handle_files_get_git_file_diff_patch(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 GitFileDiffPatchRpcParams params,
                                                                 std::shared_ptr<async::HeldForWork> held) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // Blanks around a name are bytes of the name, as the views list it: the
    // path is refused when blank, and otherwise taken as it is.
    if (auto blank = params::required_non_blank(params.path, "path"); !blank)
        co_return std::unexpected(std::move(blank).error());
    std::string path = std::move(params.path);
    auto admitted = co_await patch_admission(app, exclusions, *project, path, held);
    if (!admitted) co_return std::unexpected(internal_failure(std::move(admitted).error()));
    auto confinement = std::move(*admitted);
    if (!confinement) co_return std::unexpected(std::move(confinement).error());
    auto patch = co_await git_ops::patch::get_git_file_diff_patch(std::move(*project), std::move(path),
                                                                  params.max_bytes, std::move(*confinement),
                                                                  std::move(held));
    if (!patch) co_return std::unexpected(internal_failure(std::move(patch).error()));
    co_return nlohmann::json{{"patch", nlohmann::json::parse(git_types::to_json_text(*patch))}};
}

} // namespace tovalo::remote_api::handlers::files
