/*
 * Hands a settled run to a reconciler registered in the application's state, or else to the
 * history module's own task. Nothing is returned, so a caller learns nothing about the outcome.
 */
#include "agents/codex/session/settled_run_reconciliation.hpp"

#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::session::settled_run_reconciliation {

SettledRunOverlayReconciler::~SettledRunOverlayReconciler() = default;

void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                              std::optional<std::string> thread_id, std::string run_id) {
    std::shared_ptr<SettledRunOverlayReconciler> reconciler;
    if (app) reconciler = app->try_state<SettledRunOverlayReconciler>();
    if (reconciler) {
        // The registered reconciler gets the optional thread as given, without the fallback to the
        // session. The arguments are moved from here, so the return must follow.
        reconciler->spawn_settled_run_overlay_reconciliation(std::move(app), std::move(session_id),
                                                             std::move(thread_id), std::move(run_id));
        return;
    }
    if (!app) return;  // nothing to reconcile against without the program's state
    // A failed turn that never got a thread keeps its rows under the session itself.
    std::string target = thread_id && !thread_id->empty() ? std::move(*thread_id) : session_id;
    // For session "s1", thread "t9" gives target "t9", while an absent or empty thread gives "s1".
    history::session_access::chat::settled_run_overlay_reconciliation::spawn_settled_run_overlay_reconciliation(
        std::move(app), std::move(session_id), std::move(target), std::move(run_id));
}

} // namespace tovalo::agents::codex::session::settled_run_reconciliation
