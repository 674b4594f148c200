/*
 * Turns app-server notifications about threads into a change signal for the session whose agent
 * list they affect. The notification is reduced synchronously to a thread id, then a spawned task
 * looks up the owning session in the repository and emits the event for its base session.
 * Notifications of other kinds, and threads without an owner, end quietly.
 */
#include "agents/codex/child_threads/signal.hpp"

#include "chat/send/live/live_events/agent_threads.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace tovalo::agents::codex::child_threads::signal {

namespace {

constexpr std::string_view kSignalLogTarget = "app::agents::codex::child_threads::signal";

#ifdef TOVALO_TEST_SEAMS
std::mutex g_signal_override_mutex;
// Guarded by g_signal_override_mutex; while empty, notifications take the normal route.
AgentThreadsSignal g_signal_override;
#endif

struct SignalledThread {
    std::string thread_id;
    // Separates two cases with the same id: a start below the root thread is signalled with the
    // root's id and must pass, while a status change of the root itself is dropped.
    bool status_change = false;
};

std::optional<SignalledThread> signalled_thread(
    const app_server::types::notifications::CodexAppServerNotification& notification) {
    namespace n = app_server::types::notifications;
    if (const auto* started = std::get_if<n::ThreadStarted>(&notification.value)) {
        if (!started->parent_thread_id) return std::nullopt;
        // The parent is looked up, not the new thread, so the signal goes to the session that
        // already owns the parent.
        return SignalledThread{*started->parent_thread_id, false};
    }
    if (const auto* changed = std::get_if<n::ThreadStatusChanged>(&notification.value)) {
        return SignalledThread{changed->thread_id, true};
    }
    return std::nullopt;
}

platform::async::Task<void> signal_owning_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::string thread_id, bool status_change) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return;
    auto owner = co_await platform::async::spawn_blocking(
        [settings, thread_id] { return settings->get_codex_session_link_owner_by_thread_id(thread_id); });
    if (!owner) {
        LOG_WARN(kSignalLogTarget, "Could not find the session of the Codex thread '{}' for the agents list signal: {}",
                 thread_id, owner.error().to_string());
        co_return;
    }
    // The lookup worked but no session is linked to the thread, so there is nobody to signal and
    // nothing to log.
    if (!*owner) co_return;
    // A status change of the base session's own root thread changes no agent list.
    if (status_change && (*owner)->app_session_id == (*owner)->base_session_id) co_return;
    chat::send::live::live_events::agent_threads::emit_agent_threads_changed(*app, (*owner)->base_session_id);
}

} // namespace

void signal_agent_threads_change(const app_server::types::notifications::CodexAppServerNotification& notification) {
#ifdef TOVALO_TEST_SEAMS
    AgentThreadsSignal override_signal;
    {
        // The override is copied under the lock and called after its release, so it can itself
        // replace the override without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_signal_override_mutex);
        override_signal = g_signal_override;
    }
    if (override_signal) {
        override_signal(notification);
        return;
    }
#endif
    auto signalled = signalled_thread(notification);
    if (!signalled) return;
    // An owned copy is needed because the spawned task can outlive the notification.
    std::string thread_id(utils::text::trim(signalled->thread_id));
    if (thread_id.empty()) return;
    auto app = platform::shell::global_app_handle();
    if (!app) return;
    // Returns without waiting for the lookup; a failure there reaches only the log.
    platform::async::spawn(signal_owning_session(std::move(app), std::move(thread_id), signalled->status_change));
}

#ifdef TOVALO_TEST_SEAMS
// Hands back the previous override so that a test can restore it afterwards.
AgentThreadsSignal set_agent_threads_signal_for_tests(AgentThreadsSignal signal) {
    std::lock_guard lock(g_signal_override_mutex);
    return std::exchange(g_signal_override, std::move(signal));
}
#endif

} // namespace tovalo::agents::codex::child_threads::signal
