// The explainer jobs of this process: at most one per subject (project
// directory), running or failed. A failed job stays, with its error, until the
// next start for the same project replaces it; a job that completes or is
// cancelled leaves. The registry announces nothing itself: every change
// returns the ids of the sessions to tell, and the caller announces after the
// lock is released.
//
// One process-wide map behind one mutex that is never held across a wait. The
// epoch names this run of the process; the revision counter only advances
// through the announcement.
#pragma once

#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/task_handle.hpp"
#include "services/explainers/subject_key.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::services::explainers::registry {

struct Running {
    // Absent only while the job is being registered.
    platform::async::TaskHandle<> task;
};

struct Failed {
    std::optional<chat::contracts::ChatHtmlDocument> document;
    std::string error;
};

using JobState = std::variant<Running, Failed>;

struct JobView {
    std::optional<chat::contracts::ChatHtmlDocument> document;
    std::string key;
    std::string id;
    std::string title;
    std::string changes_key;
    std::optional<std::string> error;
    std::optional<std::string> progress_path;
    std::optional<std::string> document_path;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
    bool running = false;

    bool operator==(const JobView&) const = default;
};

struct Job {
    std::optional<chat::contracts::ChatHtmlDocumentProgress> progress;
    JobState state = Running{};
    // The explainer id clients see and cancel by.
    std::string id;
    // Made anew at every start; only reports that carry it change the job.
    std::string run_id;
    std::string title;
    std::string changes_key;
    std::vector<std::string> session_ids;
    // The saved explainer document this job revises.
    std::optional<std::string> document_path;
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;

    JobView view(const SubjectKey& key) const;
};

using SessionIds = std::vector<std::string>;

struct Started {
    JobView view;
    SessionIds session_ids;
};

struct AlreadyRunning {
    JobView view;
};

using BeginOutcome = std::variant<Started, AlreadyRunning>;

// Called only when the job really starts; the task runs on the shared runtime,
// first scheduled after the registry's lock is released.
using TaskFactory = std::function<platform::async::Task<void>()>;

BeginOutcome begin(const SubjectKey& key, Job job, TaskFactory factory);
// The key's job when it is running.
std::optional<JobView> running(const SubjectKey& key);
std::vector<JobView> views(const std::function<bool(const SubjectKey&, const Job&)>& filter);
// Removes and aborts the running job with that id whose key the filter
// accepts; a failed job cannot be cancelled.
std::optional<SessionIds> cancel(std::string_view explainer_id, const std::function<bool(const SubjectKey&)>& filter);

// The job's own reports: they act only on a running job of the key that has
// this run id.
std::optional<SessionIds> publish(const SubjectKey& key, std::string_view run_id,
                                  chat::contracts::ChatHtmlDocumentProgress progress, std::uint64_t now);
std::optional<SessionIds> describe(const SubjectKey& key, std::string_view run_id, std::string title,
                                   std::uint64_t now);
std::optional<SessionIds> fail(const SubjectKey& key, std::string_view run_id, std::string error,
                               std::optional<chat::contracts::ChatHtmlDocument> document, std::uint64_t now);
std::optional<SessionIds> complete(const SubjectKey& key, std::string_view run_id);

// A random UUID made on first use: a client that sees a new epoch knows that
// the revision numbering restarted.
const std::string& epoch();
std::uint64_t current_revision();
// One more than the last; the announcement's own step.
std::uint64_t advance_revision();

} // namespace tovalo::services::explainers::registry
