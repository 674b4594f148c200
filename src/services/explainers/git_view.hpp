// Where an explainer's brief reads the project's repository. The desktop's
// own explainers read it as its Git views do; one a phone started reads it as
// the phone's own Git views do: on the repository its admission pinned.
#pragma once

#include "commands/filesystem/git/git_ops/patch.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/git/view_command.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tovalo::services::explainers {

struct RemoteGitView {
    utils::git::PinnedRepository repository;
    // How the patch of one changed file (relative to the project) runs,
    // confined again at that moment; none when the file's patch may not be
    // shown. Awaited in the project's lane; its git is awaited on the
    // runtime, so that no thread waits on a git that stalls.
    std::function<platform::async::Task<std::optional<commands::filesystem::git::git_ops::patch::PatchConfinement>>(
        std::string path)>
        patch_confinement;
};

} // namespace tovalo::services::explainers
