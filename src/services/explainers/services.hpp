// Start, list and cancel the explainers of a session: the services behind the
// explainer IPC commands and the remote API's explainer methods. Starting
// checks that there is something to explain, registers a job and answers at
// once; the job's own failures are shown by later listings, never returned.
#pragma once

#include "commands/filesystem/git/git_types.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/explainers/git_view.hpp"
#include "services/explainers/subject_key.hpp"
#include "services/explainers/wire.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::explainers {

inline constexpr std::string_view kNoChanges = "The project has no uncommitted changes to explain.";
inline constexpr std::string_view kNotRunning = "This explainer is not running.";
inline constexpr std::string_view kInitialTitle = "Explanation of the uncommitted changes";

struct ProjectChanges {
    commands::filesystem::git::git_types::GitDiffDetailResponse detail;
    std::string changes_key;
};

platform::async::Task<Result<wire::ExplainerStartResult>> start(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string app_session_id,
                                                                wire::ExplainerSubjectRequest subject,
                                                                std::optional<RemoteGitView> remote = std::nullopt);
// Who lists: the desktop, or a phone, whose listing reads the project's
// current changes key as its summary reads the changes. `view` (awaited in
// the project's lane, only when a key is needed) gives the repository its
// admission pins for the project, or none when a phone may view none there:
// then no key is read, and nothing is stale.
struct PhoneListing {
    std::function<platform::async::Task<std::optional<RemoteGitView>>(std::string project_directory)> view;
};
platform::async::Task<Result<wire::ExplainerListResult>> list(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id,
                                                              std::optional<PhoneListing> phone = std::nullopt);
platform::async::Task<Result<wire::ExplainerListResult>> cancel(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string app_session_id, std::string explainer_id,
                                                                std::optional<PhoneListing> phone = std::nullopt);

platform::async::Task<Result<ProjectChanges>> changes_now(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string project_directory,
                                                          const std::optional<RemoteGitView>& remote = std::nullopt);
// The stored sessions of the project, in the repository's order.
platform::async::Task<Result<std::vector<std::string>>> sessions_of(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    SubjectKey key);

} // namespace tovalo::services::explainers
