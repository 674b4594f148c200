// A project's Git changes for a mobile client: the change summary and the
// staged and unstaged patch of one file, from the same services as the
// interface's Git views.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"

#include <memory>

namespace tovalo::remote_api::handlers::files {

// {"detail": the change summary}.
platform::async::Task<DispatchResult> handle_files_get_git_diff_detail(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       ProjectDirectoryRpcParams params);
// {"patch": {"path", "stagedPatch", "unstagedPatch", "truncated"}}; every
// failure of the patch itself is -32603 with its text.
platform::async::Task<DispatchResult> handle_files_get_git_file_diff_patch(
    std::shared_ptr<platform::shell::AppHandle> app, GitFileDiffPatchRpcParams params);

} // namespace tovalo::remote_api::handlers::files
