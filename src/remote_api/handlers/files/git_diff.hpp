// A project's Git changes for a mobile client: the change summary and the
// staged and unstaged patch of one file, from the same services as the
// interface's Git views.
#pragma once

#include "chat/presentation/timeline/patches/patch_blocks/deletion.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "utils/git/view_command.hpp"

#include <filesystem>
#include <memory>

namespace tovalo::remote_api::handlers::files {

class CallExclusions;
class RemoteExclusions;

// Where a phone's Git views may run for the known project `project`
// (canonical): it and every other known project's folder, outside the places
// a phone's reads leave out. A root the files namespace refuses
// (is_refused_project_root: the file system root, home and its ancestors, an
// excluded place) is -32602 kUnknownProject. Blocking; judged, while the
// scope lives, by the call's `exclusions`, among the call's known projects.
std::expected<utils::git::ViewScope, RpcError> remote_git_view_scope(const CallExclusions& exclusions,
                                                                    const std::filesystem::path& project);

// The admissions below each run git once, on the repository's check
// (utils::git::begin_confined_repository): their folders' checks on the
// blocking pool, their git awaited on the runtime within
// git_ops::git_run_time_limit(), so that no thread waits on a git that
// stalls. Each runs where its caller is; a caller in a lane keeps it there.
// Each judges its folders by the call's `exclusions`.

// Where a phone may start work that reads `project`'s repository through
// the desktop's own Git views (a session's workspace check): a folder in no
// place a phone's reads leave out, holding no ".git" or one whose repository
// a phone may view (-32602 kNotViewableRepository otherwise).
platform::async::Task<std::expected<void, RpcError>> admit_remote_git_work(
    std::shared_ptr<const CallExclusions> exclusions, std::filesystem::path project);

// The repository a phone's change summary of `project` (as the phone named
// it) runs on, whose work tree is the project and holds no place a phone's
// reads leave out: -32602 for a project in such a place and
// kNotViewableRepository for one it may not view, -32603 "Not a git
// repository" for a folder that holds none.
platform::async::Task<std::expected<utils::git::PinnedRepository, RpcError>> remote_detail_repository(
    std::shared_ptr<const CallExclusions> exclusions, std::filesystem::path project);

// How a phone's patch of `path` (as the phone named it, relative to
// `project`) runs: the repository confined again, the path admitted like a
// read, an untracked file's content the file opened now.
platform::async::Task<std::expected<commands::filesystem::git::git_ops::patch::PatchConfinement, RpcError>>
remote_patch_confinement(std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<const CallExclusions> exclusions,
                         std::filesystem::path project, std::string path);

// Where a phone's chat load reads the committed texts of its rows'
// deletions in the session's `workspace`: the repository a phone may view
// there, and of `paths` those a phone's patch of them would admit (the path
// like a read, judged by where it leads while the file is gone). None for a
// workspace a phone's Git views refuse.
platform::async::Task<std::optional<chat::presentation::timeline::patches::patch_blocks::DeletedTextPlace>>
remote_deleted_text_place(std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<const CallExclusions> exclusions,
                          std::filesystem::path workspace, std::vector<std::string> paths);
// That admission for the loads of a phone's call, all judged by the call's
// `exclusions`; `held` (the call's relay permit) is put down while a load
// waits for the workspace's lane or its git.
chat::presentation::timeline::patches::patch_blocks::DeletedTextAdmission remote_deleted_text_admission(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<const CallExclusions> exclusions,
    std::shared_ptr<platform::async::HeldForWork> held);

// {"detail": the change summary}. `held` (the call's relay permit) is put
// down while the detail waits for the repository's lane or its git.
platform::async::Task<DispatchResult> handle_files_get_git_diff_detail(
    std::shared_ptr<platform::shell::AppHandle> app, ProjectDirectoryRpcParams params,
    std::shared_ptr<platform::async::HeldForWork> held = nullptr);
// {"patch": {"path", "stagedPatch", "unstagedPatch", "truncated"}}; every
// failure of the patch itself is -32603 with its text. `held` as for the detail.
platform::async::Task<DispatchResult> handle_files_get_git_file_diff_patch(
    std::shared_ptr<platform::shell::AppHandle> app, GitFileDiffPatchRpcParams params,
    std::shared_ptr<platform::async::HeldForWork> held = nullptr);

} // namespace tovalo::remote_api::handlers::files
