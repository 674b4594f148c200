#include "services/explainers/registry.hpp"

#include "platform/async/runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace tovalo::services::explainers::registry {

namespace {

struct Jobs {
    std::mutex mutex;
    std::map<SubjectKey, Job> jobs;
};

Jobs& jobs() {
    static Jobs* const instance = new Jobs();
    return *instance;
}

std::atomic<std::uint64_t> g_revision{0};

// The job's own reports act only on its own, still running run.
Job* reporting_job(std::map<SubjectKey, Job>& map, const SubjectKey& key, std::string_view run_id) {
    auto it = map.find(key);
    if (it == map.end() || it->second.run_id != run_id) return nullptr;
    if (!std::holds_alternative<Running>(it->second.state)) return nullptr;
    return &it->second;
}

// The task's first step is a post: even on a runtime thread nothing of the
// job runs before begin() has inserted the entry and released the lock.
platform::async::Task<void> after_registration(TaskFactory factory) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await factory();
}

} // namespace

JobView Job::view(const SubjectKey& key) const {
    JobView view;
    view.key = key.project_directory;
    view.id = id;
    view.title = title;
    view.changes_key = changes_key;
    view.document_path = document_path;
    view.started_at = started_at;
    view.updated_at = updated_at;
    if (const auto* failed = std::get_if<Failed>(&state)) {
        view.document = failed->document;
        view.error = failed->error;
        view.running = false;
    } else {
        if (progress) {
            view.document = progress->document;
            view.progress_path = progress->path;
        }
        view.running = true;
    }
    return view;
}

BeginOutcome begin(const SubjectKey& key, Job job, TaskFactory factory) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.jobs.find(key);
        it != registry.jobs.end() && std::holds_alternative<Running>(it->second.state)) {
        return AlreadyRunning{it->second.view(key)};
    }
    job.state = Running{platform::async::spawn_with_handle(after_registration(std::move(factory)))};
    Started started{job.view(key), job.session_ids};
    registry.jobs.insert_or_assign(key, std::move(job));
    return started;
}

std::optional<JobView> running(const SubjectKey& key) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    auto it = registry.jobs.find(key);
    if (it == registry.jobs.end() || !std::holds_alternative<Running>(it->second.state)) return std::nullopt;
    return it->second.view(key);
}

std::vector<JobView> views(const std::function<bool(const SubjectKey&, const Job&)>& filter) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    std::vector<JobView> out;
    for (const auto& [key, job] : registry.jobs) {
        if (filter(key, job)) out.push_back(job.view(key));
    }
    return out;
}

std::optional<SessionIds> cancel(std::string_view explainer_id, const std::function<bool(const SubjectKey&)>& filter) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.jobs.begin(); it != registry.jobs.end(); ++it) {
        auto* running = std::get_if<Running>(&it->second.state);
        if (it->second.id != explainer_id || running == nullptr || !filter(it->first)) continue;
        if (running->task) running->task.abort();
        SessionIds ids = std::move(it->second.session_ids);
        registry.jobs.erase(it);
        return ids;
    }
    return std::nullopt;
}

std::optional<SessionIds> publish(const SubjectKey& key, std::string_view run_id,
                                  chat::contracts::ChatHtmlDocumentProgress progress, std::uint64_t now) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    Job* job = reporting_job(registry.jobs, key, run_id);
    if (job == nullptr) return std::nullopt;
    job->progress = std::move(progress);
    job->updated_at = now;
    return job->session_ids;
}

std::optional<SessionIds> describe(const SubjectKey& key, std::string_view run_id, std::string title,
                                   std::uint64_t now) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    Job* job = reporting_job(registry.jobs, key, run_id);
    if (job == nullptr) return std::nullopt;
    job->title = std::move(title);
    job->updated_at = now;
    return job->session_ids;
}

std::optional<SessionIds> fail(const SubjectKey& key, std::string_view run_id, std::string error,
                               std::optional<chat::contracts::ChatHtmlDocument> document, std::uint64_t now) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    Job* job = reporting_job(registry.jobs, key, run_id);
    if (job == nullptr) return std::nullopt;
    // The failing task ends by itself right after this report: its handle is
    // dropped, not aborted.
    job->state = Failed{std::move(document), std::move(error)};
    job->updated_at = now;
    return job->session_ids;
}

std::optional<SessionIds> complete(const SubjectKey& key, std::string_view run_id) {
    auto& registry = jobs();
    std::lock_guard lock(registry.mutex);
    Job* job = reporting_job(registry.jobs, key, run_id);
    if (job == nullptr) return std::nullopt;
    SessionIds ids = std::move(job->session_ids);
    registry.jobs.erase(key);
    return ids;
}

const std::string& epoch() {
    static const std::string value = utils::ids::new_v4_uuid();
    return value;
}

std::uint64_t current_revision() { return g_revision.load(std::memory_order_seq_cst); }

std::uint64_t advance_revision() { return g_revision.fetch_add(1, std::memory_order_seq_cst) + 1; }

} // namespace tovalo::services::explainers::registry
