/*
 * Drains session outboxes in the background or for a waiting caller, in a normal lane and a steer
 * lane. The spawn functions start a task and return at once, so the tasks log their errors, as no
 * caller receives them. A drain holds its lane through its passes, and a call that finds the lane
 * taken returns a Blocked result without a pass of its own. Follow-up requests lead to another
 * pass, or to a new spawn once the lane is finished. The steer lane can hand the session on to the
 * normal lane, and the startup sweep wakes both lanes for each stored session.
 */
#include "chat/outbox/service/commands/drains.hpp"

#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/commands/interrupt.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tovalo::chat::outbox::service::commands {

namespace {

namespace drain_state = storage::drain_state;
using model::records::WorkspaceChatOutboxCommandResult;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using DrainResult = Result<WorkspaceChatOutboxCommandResult>;

// The parameters are values because the coroutine runs on after the spawning call has returned;
// references could dangle. The interrupt goes first, and its failure is only logged, so the drain
// still runs.
platform::async::Task<void> normal_drain_task(AppPtr app, std::string session_id) {
    auto interrupted = co_await interrupt::send_interrupt_head(app, session_id);
    if (!interrupted) {
        LOG_WARN(kLogTarget, "Could not process chat outbox interrupt for '{}': {}", session_id,
                 interrupted.error().to_string());
    }
    auto drained = co_await drain_outbox(app, session_id);
    if (drained) co_return;
    LOG_WARN(kLogTarget, "Background chat outbox drain failed for session '{}': {}", session_id,
             drained.error().to_string());
    // Reached only after a failed drain. The loaded result itself is not used: the call serves to
    // find out whether the session can still be loaded, and a failure there is logged separately.
    auto custody = co_await drain::load_session_result(app, session_id, WorkspaceChatOutboxOutcome::Failed);
    if (!custody) {
        LOG_WARN(kLogTarget, "Could not inspect chat outbox custody after drain failure for session '{}': {}",
                 session_id, custody.error().to_string());
    }
}

platform::async::Task<void> steer_drain_task(AppPtr app, std::string session_id) {
    auto drained = co_await drain_outbox_steer_lane(app, session_id);
    if (!drained) {
        LOG_WARN(kLogTarget, "Background strict chat outbox steer drain failed for session '{}': {}", session_id,
                 drained.error().to_string());
    }
}

// The guard and the permit travel with the entry from the spawning call into the send, so the
// validation made under them carries over to the background task.
platform::async::Task<void> prevalidated_send_task(AppPtr app, std::string session_id,
                                                   model::records::WorkspaceChatOutboxEntry entry,
                                                   runs::registry::OutboxStartCancelGuard guard,
                                                   agents::dispatch::selection::ChatSelectionPermit permit) {
    auto sent = co_await drain::send_prevalidated_entry(app, session_id, std::move(entry), std::move(guard),
                                                        std::move(permit));
    if (!sent) {
        LOG_WARN(kLogTarget, "Background prevalidated chat outbox send failed for session '{}': {}", session_id,
                 sent.error().to_string());
    }
    // Runs after a failed send as well as a successful one, so the entries behind this one still
    // get a drain. It is the last use of both arguments, hence the moves.
    spawn_outbox_drain(std::move(app), std::move(session_id));
}

// A plain function: a lambda for the blocking pool written in a coroutine's
// body frees its captures twice under g++ 12.
platform::async::Task<Result<std::vector<std::string>>> load_stored_session_ids(
    std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The lambda owns a share of the repository, which keeps it alive until the load has run on
    // the blocking pool.
    return platform::async::spawn_blocking(
        [settings = std::move(settings)] { return settings->load_workspace_chat_outbox_session_ids(); });
}

platform::async::Task<void> startup_sweep_task(AppPtr app) {
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) {
        LOG_WARN(kLogTarget, "Could not load persisted chat outboxes for startup sweep: {}",
                 settings.error().to_string());
        co_return;
    }
    auto ids = co_await load_stored_session_ids(std::move(*settings));
    if (!ids) {
        LOG_WARN(kLogTarget, "Could not load persisted chat outboxes for startup sweep: {}", ids.error().to_string());
        co_return;
    }
    // Only a failure to get the ids ends the sweep. A session whose drain fails is logged by its
    // own task and does not stop the others.
    for (const auto& id : *ids) {
        spawn_outbox_drain(app, id);
        spawn_outbox_steer_drain(app, id);
    }
}

// Whether the steer lane hands the session to the normal drain: always when
// no run owns the scope, else when the head is not a steering message.
platform::async::Task<bool> steer_hands_off(AppPtr app, std::string session_id) {
    // A free scope is handed over without loading the entries, even if the queue turns out to be
    // empty.
    if (resolve_outbox_active_run_scope(session_id).kind == OutboxActiveRunScope::Kind::Free) co_return true;
    auto loaded = co_await storage::persistence::ensure_session_loaded(app, session_id);
    if (!loaded) {
        LOG_WARN(kLogTarget, "Could not inspect strict steer handoff for session '{}': {}", session_id,
                 loaded.error().to_string());
        // When the entries cannot be loaded the head is unknown, so no normal drain is started on
        // a guess.
        co_return false;
    }
    const auto* head = drain::queued_head(*loaded);
    // With a run in the scope, an empty queue gives false, since there is nothing to hand over.
    co_return head != nullptr && head->send_mode != WorkspaceChatOutboxSendMode::SteerRunning;
}

#ifdef TOVALO_TEST_SEAMS
// Guards the observer below, which is set and called from different places and possibly different
// threads.
std::mutex spawn_observer_mutex;
std::function<void(const DrainSpawn&)> spawn_observer;
#endif

void observe_spawn([[maybe_unused]] std::string_view session_id, [[maybe_unused]] DrainSpawnKind kind) {
#ifdef TOVALO_TEST_SEAMS
    // The lock is held while the observer runs, so the observer must not spawn a drain or replace
    // itself: either would lock this non-recursive mutex again.
    std::lock_guard lock(spawn_observer_mutex);
    if (spawn_observer) spawn_observer(DrainSpawn{std::string(session_id), kind});
#endif
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
// There is one observer at a time. A second scope replaces the first one's observer, and ending a
// scope clears the slot without restoring an earlier one, so scopes must not be nested.
ScopedDrainSpawnObserver::ScopedDrainSpawnObserver(std::function<void(const DrainSpawn&)> observer) {
    std::lock_guard lock(spawn_observer_mutex);
    spawn_observer = std::move(observer);
}

ScopedDrainSpawnObserver::~ScopedDrainSpawnObserver() {
    std::lock_guard lock(spawn_observer_mutex);
    spawn_observer = nullptr;
}
#endif

void spawn_outbox_drain(AppPtr app, std::string session_id) {
    // Has to come before the next line, which moves the session id away.
    observe_spawn(session_id, DrainSpawnKind::Normal);
    platform::async::spawn(normal_drain_task(std::move(app), std::move(session_id)));
}

void spawn_outbox_steer_drain(AppPtr app, std::string session_id) {
    observe_spawn(session_id, DrainSpawnKind::Steer);
    platform::async::spawn(steer_drain_task(std::move(app), std::move(session_id)));
}

void spawn_prevalidated_outbox_send(AppPtr app, std::string session_id, model::records::WorkspaceChatOutboxEntry entry,
                                    runs::registry::OutboxStartCancelGuard guard,
                                    agents::dispatch::selection::ChatSelectionPermit permit) {
    observe_spawn(session_id, DrainSpawnKind::Prevalidated);
    platform::async::spawn(prevalidated_send_task(std::move(app), std::move(session_id), std::move(entry),
                                                  std::move(guard), std::move(permit)));
}

void spawn_workspace_chat_outbox_startup_sweep(AppPtr app) {
    platform::async::spawn(startup_sweep_task(std::move(app)));
}

platform::async::Task<void> wake_outbox_scope_steer_drains(AppPtr app, std::string session_id) {
    auto ids = co_await scope::outbox_scope_session_ids(app, session_id);
    if (!ids) {
        LOG_WARN(kLogTarget, "Could not resolve chat outbox scope to wake strict steer drains for session '{}': {}",
                 session_id, ids.error().to_string());
        co_return;
    }
    // Only the lookup of the ids is awaited; the drains go on after this function has returned.
    for (const auto& id : *ids) spawn_outbox_steer_drain(app, id);
}

platform::async::Task<DrainResult> drain_outbox(AppPtr app, std::string session_id) {
    auto lane = drain_state::try_start_lane(session_id, drain_state::kNormalLane);
    if (!lane) {
        // The caller gets the session's present state with the outcome Blocked, or the error if
        // that state cannot be loaded.
        auto busy = co_await drain::load_session_result(app, session_id, WorkspaceChatOutboxOutcome::Blocked);
        co_return busy;
    }
    std::optional<DrainResult> result;
    for (;;) {
        auto pass = co_await drain::drain_session_entries(app, session_id);
        // A failed pass ends the loop without taking the follow-up request, so an error is not
        // retried in here. The result is that of the last pass: if the first succeeds, a request
        // is taken and the second fails, the caller sees the second one's error.
        const bool again = pass.has_value() && lane->take_follow_up_request();
        result.emplace(std::move(pass));
        if (!again) break;
    }
    // The lane is finished before the new drain is spawned, so that the new drain does not meet
    // this one still holding it.
    if (std::move(*lane).finish()) spawn_outbox_drain(app, session_id);
    co_return std::move(*result);
}

platform::async::Task<DrainResult> drain_outbox_steer_lane(AppPtr app, std::string session_id) {
    auto lane = drain_state::try_start_lane(session_id, drain_state::kSteerLane);
    if (!lane) {
        auto busy = co_await drain::load_session_result(app, session_id, WorkspaceChatOutboxOutcome::Blocked);
        co_return busy;
    }
    std::optional<DrainResult> result;
    for (;;) {
        auto pass = co_await drain::drain_strict_steer_entries(app, session_id);
        const bool again = pass.has_value() && lane->take_follow_up_request();
        result.emplace(std::move(pass));
        if (!again) break;
    }
    // Kept in a variable because the lane has to end now, while the answer is needed only after
    // the handoff check.
    const bool late_follow_up = std::move(*lane).finish();
    // Destroys the lane before the await below, so it is not held while the entries are loaded.
    lane.reset();
    // Asked after the passes, so it judges the scope and the head as they are now, not as they
    // were when the drain began.
    const bool hand_off = co_await steer_hands_off(app, session_id);
    if (hand_off) spawn_outbox_drain(app, session_id);
    // Independent of the handoff: both drains may be spawned, as each takes its own lane.
    if (late_follow_up) spawn_outbox_steer_drain(app, session_id);
    co_return std::move(*result);
}

} // namespace tovalo::chat::outbox::service::commands
