// The task of one explainer job: builds the brief of the project's uncommitted
// changes, chooses the document worker's settings from the session, runs the
// worker and records success or failure in the registry. Nothing goes back to
// the start command, which answered already; a cancellation aborts the task
// at its next suspension point and no report follows.
#pragma once

#include "chat/contracts/tool.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"
#include "services/agent_tools/html_document/storage/saved_explainer.hpp"
#include "services/explainers/git_view.hpp"
#include "services/explainers/subject_key.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::worker_core {
struct WorkerSettings;
}

namespace tovalo::services::explainers {

struct JobTask {
    runtime::Session session;
    SubjectKey key;
    std::string id;
    std::string run_id;
    commands::filesystem::git::git_types::GitDiffDetailResponse detail;
    std::string changes_key;
    std::optional<agent_tools::html_document::storage::SavedExplainer> saved;
    std::shared_ptr<platform::shell::AppHandle> app;
    // Set for an explainer a phone started.
    std::optional<RemoteGitView> remote = std::nullopt;
};

struct JobFailure {
    std::optional<chat::contracts::ChatHtmlDocument> document;
    std::string error;
};

platform::async::Task<void> run_job(JobTask task);
platform::async::Task<std::expected<void, JobFailure>> explain(const JobTask& task);

// The document worker runs on the session's own agent and model selection.
platform::async::Task<std::expected<agent_tools::worker_core::WorkerSettings, std::string>> worker_settings(
    const std::shared_ptr<platform::shell::AppHandle>& app, const runtime::Session& session);

} // namespace tovalo::services::explainers
