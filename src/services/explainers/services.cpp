/*
 * Starts, lists and cancels the explainers of one project, found through the session that asks. A
 * start collects the changes, the saved document and the project's sessions, hands a filled job to
 * the registry and announces it. A listing joins the registry's jobs with the saved documents and
 * compares them with the current changes key. A cancel removes the running job, announces that and
 * answers with a fresh listing. The registry does not announce its own changes, so the calls here
 * that alter it pass the returned session ids to `notify` afterwards.
 */
#include "services/explainers/services.hpp"

#include "agents/dispatch/session.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/saved_explainers.hpp"
#include "services/explainers/job.hpp"
#include "services/explainers/listing.hpp"
#include "services/explainers/registry.hpp"
#include "utils/ids/uuid.hpp"

namespace tovalo::services::explainers {

namespace git_commands = commands::filesystem::git_commands;

namespace {

// A phone's key is read as its summary is: on the pinned repository; the
// desktop's as its own views read it.
platform::async::Task<commands::filesystem::git::git_ops::GitResult<std::string>> current_changes_key(
    std::string project_directory, const std::optional<RemoteGitView>& remote) {
    // `remote` is a reference and is not copied into the coroutine's frame, so the caller must
    // keep it alive until the await ends. An empty one selects the desktop's reading below.
    if (remote)
        co_return co_await commands::filesystem::git::git_ops::get_git_changes_key(
            std::move(project_directory), remote->repository);
    co_return co_await git_commands::git_changes_key(std::move(project_directory));
}

} // namespace

// Reads the diff first and the key second, so a clean project is refused without computing a key.
// Git's own failures become validation errors too. The directory is moved only into the second
// call because the first still needs it.
platform::async::Task<Result<ProjectChanges>> changes_now(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string project_directory,
                                                          const std::optional<RemoteGitView>& remote) {
    (void)app;
    // A phone's summary is its own, computed on the pinned repository; never
    // the desktop's cached one.
    auto detail = remote ? co_await commands::filesystem::git::git_ops::detail::get_git_diff_detail(project_directory,
                                                                                                   remote->repository)
                         : co_await git_commands::get_git_diff_detail_command(project_directory);
    if (!detail) co_return Err(AppError::validation_error(std::move(detail).error()));
    if (detail->files.empty()) co_return Err(AppError::validation_error(std::string(kNoChanges)));
    auto key = co_await current_changes_key(std::move(project_directory), remote);
    if (!key) co_return Err(AppError::validation_error(std::move(key).error()));
    co_return ProjectChanges{std::move(*detail), std::move(*key)};
}

// Looks the sessions up on a blocking thread. The closure owns the repository handle and the key,
// so neither depends on this coroutine's locals while it runs.
platform::async::Task<Result<std::vector<std::string>>> sessions_of(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    SubjectKey key) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    // Without a repository this is an error, not an empty list, which would read as a project with
    // no sessions.
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    co_return co_await platform::async::spawn_blocking(
        [repo = std::move(repo), key = std::move(key)]() -> Result<std::vector<std::string>> {
            auto sessions = TRY(repo->get_all_sessions());
            std::vector<std::string> ids;
            for (auto& session : sessions) {
                // An exact string match: for the key "/work/app", a session stored with
                // "/work/app/" is left out.
                if (session.project_directory == key.project_directory) ids.push_back(std::move(session.id));
            }
            return ids;
        });
}

// Nothing is registered until `begin`, so a failure in an earlier step returns its error and
// leaves no job behind.
platform::async::Task<Result<wire::ExplainerStartResult>> start(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string app_session_id,
                                                                wire::ExplainerSubjectRequest subject,
                                                                std::optional<RemoteGitView> remote) {
    (void)subject;
    auto session = CO_TRY(co_await agents::dispatch::session(app, std::move(app_session_id)));
    SubjectKey key{session.project_directory};
    // Spares the git and disk work when a job is already running. It reserves nothing: another
    // start can register during the awaits below, so `begin` decides again.
    if (auto running = registry::running(key)) {
        co_return start_result(registry::current_revision(), std::move(*running));
    }
    auto changes = CO_TRY(co_await changes_now(app, key.project_directory, remote));
    auto saved = co_await platform::async::spawn_blocking([app, key] { return saved_explainer(app, key); });

    registry::Job job;
    // A revision keeps the saved document's id, so two runs can share one explainer id. The run id
    // below is new each time and tells their reports apart.
    job.id = saved ? saved->document_id : utils::ids::new_v4_uuid();
    job.run_id = utils::ids::new_v4_uuid();
    job.title = saved ? saved->title : std::string(kInitialTitle);
    job.changes_key = changes.changes_key;
    if (saved) job.document_path = saved->path;
    job.started_at = job.updated_at = static_cast<std::uint64_t>(now());
    job.session_ids = CO_TRY(co_await sessions_of(app, key));

    // Built before `job` is moved into `begin`, since it copies the job's ids. It also takes over
    // `saved` and the diff, so the job's fields must be filled from them first.
    JobTask task{std::move(session), key, job.id, job.run_id, std::move(changes.detail), changes.changes_key,
                 std::move(saved), app, std::move(remote)};
    auto outcome = registry::begin(key, std::move(job), [task = std::move(task)]() mutable {
        return run_job(std::move(task));
    });
    // Of two starts that both passed the check above, the later one lands here. Its factory is not
    // called, and it answers with the view of the job that won, announcing nothing.
    if (auto* already = std::get_if<registry::AlreadyRunning>(&outcome)) {
        co_return start_result(registry::current_revision(), std::move(already->view));
    }
    auto& started = std::get<registry::Started>(outcome);
    // The answer carries the revision of this announcement, not one read separately, which another
    // project's change could already have advanced.
    const auto revision = notify(app, started.session_ids);
    co_return start_result(revision, std::move(started.view));
}

namespace {

// The phone's admission runs git on the project's repository, in its lane; a
// phone's scope is no key, so it joins none.
platform::async::Task<commands::filesystem::git::git_ops::PoolOutcome<std::optional<RemoteGitView>>> phone_admission(
    const decltype(PhoneListing::view)& view, std::string project) {
    // The lane key must be taken before `project` is moved into the view call.
    auto key = commands::filesystem::git::git_ops::lone_key(project);
    return commands::filesystem::git::git_ops::run_job(std::move(key), view(std::move(project)));
}

} // namespace

platform::async::Task<Result<wire::ExplainerListResult>> list(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id,
                                                              std::optional<PhoneListing> phone) {
    auto session = CO_TRY(co_await agents::dispatch::session(app, std::move(app_session_id)));
    // Read first: every change announced after this point has a larger revision.
    const auto revision = registry::current_revision();
    const SubjectKey key{session.project_directory};
    // Jobs are read before the disk. A new explainer that finishes between the two reads may then
    // show up in both lists, whereas the opposite order could miss it in both.
    auto views = registry::views([&key](const SubjectKey& job_key, const registry::Job&) { return job_key == key; });
    auto saved = co_await platform::async::spawn_blocking([app, key] {
        auto all = agent_tools::html_document::saved_explainers(app);
        std::vector<SavedExplainer> kept;
        for (auto& entry : all) {
            if (entry.explains.project_directory == key.project_directory) kept.push_back(std::move(entry));
        }
        return kept;
    });
    // Stays empty when there is nothing to list, which saves the git run, and also when the key
    // cannot be read. That failure does not fail the listing.
    std::optional<std::string> current_key;
    if (!views.empty() || !saved.empty()) {
        // A project without a usable repository has no current key: nothing
        // is stale. Nor has one whose repository the phone may not view.
        std::optional<RemoteGitView> remote;
        if (phone) {
            // Either the pool's outcome or the view inside it may be empty, and both cases leave
            // `remote` empty.
            auto admitted = co_await phone_admission(phone->view, key.project_directory);
            if (admitted) remote = std::move(*admitted);
        }
        // A phone that was refused must stop here: with an empty `remote`, `current_changes_key`
        // would take the desktop's path.
        if (!phone || remote) {
            auto computed = co_await current_changes_key(key.project_directory, remote);
            if (computed) current_key = std::move(*computed);
        }
    }
    co_return wire::ExplainerListResult{registry::epoch(), revision,
                                        merge(std::move(views), std::move(saved), current_key)};
}

platform::async::Task<Result<wire::ExplainerListResult>> cancel(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string app_session_id, std::string explainer_id,
                                                                std::optional<PhoneListing> phone) {
    auto session = CO_TRY(co_await agents::dispatch::session(app, app_session_id));
    const SubjectKey key{session.project_directory};
    // The filter limits the cancel to the session's own project, so the id of another project's
    // job is answered as not running.
    auto cancelled = registry::cancel(explainer_id, [&key](const SubjectKey& job_key) { return job_key == key; });
    if (!cancelled) co_return Err(AppError::validation_error(std::string(kNotRunning)));
    notify(app, *cancelled);
    // Runs after `notify`, so the listing's revision already includes this cancel. An error from
    // the listing does not bring the job back.
    co_return co_await list(std::move(app), std::move(app_session_id), std::move(phone));
}

} // namespace tovalo::services::explainers
