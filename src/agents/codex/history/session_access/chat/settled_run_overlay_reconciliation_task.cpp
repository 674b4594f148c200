/*
 * Carries the clean-up of one settled run from a fire-and-forget start to a logged end. The spawn
 * function detaches a task, the task runs the work under the time limit, and the work chooses a
 * runtime, leases an app-server for it, loads the project directory and hands these to the
 * reconciliation from the server. Errors travel upwards as Results as far as the task, which turns
 * them into warnings, so the code that spawned it learns nothing of the outcome.
 */
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"
#include "agents/codex/session/mapping.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/codex_profile_id.hpp"
#include "utils/sessions/identifiers.hpp"

#include <utility>

namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation {

namespace {

using platform::async::Task;

// The link profile's runtime when the target's link is "available" and its
// rollout file lies in that profile's own folders; otherwise any runtime
// reads the thread, so the storage-neutral one.
Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> settled_run_reading_runtime(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::string timeline_target) {
    // The links are looked up by base session id, so the session id is reduced first. The result
    // is an owned string because the blocking closure below takes it along.
    std::string base_id(utils::sessions::base_session_id(session_id));
    // The repository call blocks, so it runs off the async threads; the closure's own copy of
    // `settings` keeps the repository alive meanwhile.
    auto links = co_await platform::async::spawn_blocking([settings, base_id = std::move(base_id)] {
        return settings->load_codex_session_source_links_for_base_session(base_id);
    });
    if (!links) co_return Err(std::move(links).error());
    // Points into `*links`, which lives until this coroutine ends. It stays null when no link
    // names the target, and the first match wins.
    const db_utils::ScopedCodexSessionLink* link = nullptr;
    for (const auto& candidate : *links) {
        if (candidate.codex_thread_id == timeline_target) {
            link = &candidate;
            break;
        }
    }
    // The null test must come first, since the other arguments read through `link`. A link that
    // fails the check is no error and falls through to the neutral runtime, whereas a malformed
    // profile id on a link that passed it ends the work.
    if (link && session::mapping::available_rollout_path_is_profile_owned(*app, link->status, link->profile_id,
                                                                          link->rollout_path)) {
        auto profile = ProfileId::parse(link->profile_id);
        if (!profile) co_return Err(std::move(profile).error());
        co_return auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app, profile->as_str());
    }
    auto runtime = co_await auth::resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

} // namespace

// `timeline_target` only decides which runtime reads; the reconciliation is given the session and
// the run, and so covers the session's other targets too.
Task<Result<void>> reconcile_settled_run_overlays(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::string session_id, std::string timeline_target,
                                                  std::string run_id) {
    // Missing only when the program was assembled wrongly.
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return Err(AppError::internal_error("The settings repository is not initialized."));
    // The ids are copied here because `session_id` is needed again for the project directory and
    // the reconciliation, which is the first call to move it.
    auto runtime = co_await settled_run_reading_runtime(app, settings, session_id, timeline_target);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) co_return Err(std::move(leased).error());
    // `leased` keeps the app-server until this function ends, on every path,
    // a cancellation by the time limit included.
    auto project_directory =
        co_await ::tovalo::chat::entrypoints::handlers::timeline::load_chat_project_directory(app, session_id);
    auto outcome = co_await reconcile_settled_run_overlays_from_server(
        app, leased->client, settings, std::move(project_directory), std::move(session_id), std::move(run_id));
    if (!outcome) co_return Err(std::move(outcome).error());
    // An error above means the reconciliation could not be carried out; a value may still list
    // targets that failed. With two failure texts, for example, this returns an error with the
    // count 2 and the first text.
    co_return std::move(*outcome).ensure_complete();
}

Task<void> settled_run_overlay_reconciliation_task(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id, std::string timeline_target,
                                                   std::string run_id) {
    // Whatever the work holds when the limit passes (the lease, the overlay
    // lane, a transaction) is released by its own guard as the work unwinds.
    auto done = co_await platform::async::timeout(
        kSettledRunReconciliationTimeLimit, reconcile_settled_run_overlays(app, session_id, timeline_target, run_id));
    // `done` has two layers: the outer one is empty when the limit passed, the inner one is the
    // work's own Result. The outer must be tested first, and this branch must return, because
    // `*done` exists only when the work ended in time.
    if (!done) {
        LOG_WARN(kSettledRunOverlayLogTarget,
                 "Settled-run overlay repair remains pending after {} seconds: session='{}' target='{}' run='{}'",
                 kSettledRunReconciliationTimeLimit.count(), session_id, timeline_target, run_id);
        co_return;
    }
    if (!*done) {
        LOG_WARN(kSettledRunOverlayLogTarget,
                 "Settled-run overlay repair remains pending: session='{}' target='{}' run='{}' error={}", session_id,
                 timeline_target, run_id, done->error().to_string());
    }
}

void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                              std::string timeline_target, std::string run_id) {
    // The strings and the handle are moved into the task's own frame, so the task depends on
    // nothing that the caller may destroy after this returns.
    platform::async::spawn(settled_run_overlay_reconciliation_task(std::move(app), std::move(session_id),
                                                                   std::move(timeline_target), std::move(run_id)));
}

} // namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation
