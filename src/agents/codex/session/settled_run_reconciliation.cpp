#include "agents/codex/session/settled_run_reconciliation.hpp"

#include "agents/codex/session/settled_run_reconciliation_placeholder.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::session::settled_run_reconciliation {

namespace {

constexpr std::string_view kSettledRunReconciliationLogTarget =
    "app::agents::codex::session::settled_run_reconciliation";

} // namespace

SettledRunOverlayReconciler::~SettledRunOverlayReconciler() = default;

void PlaceholderSettledRunOverlayReconciler::spawn_settled_run_overlay_reconciliation(
    std::shared_ptr<platform::shell::AppHandle>, std::string session_id, std::optional<std::string> thread_id,
    std::string run_id) {
    LOG_DEBUG(kSettledRunReconciliationLogTarget,
              "Settled-run overlay reconciliation is not available yet: session={} thread={} run={}", session_id,
              thread_id.value_or(""), run_id);
}

void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                              std::optional<std::string> thread_id, std::string run_id) {
    std::shared_ptr<SettledRunOverlayReconciler> reconciler;
    if (app) reconciler = app->try_state<SettledRunOverlayReconciler>();
    if (!reconciler) reconciler = std::make_shared<PlaceholderSettledRunOverlayReconciler>();
    reconciler->spawn_settled_run_overlay_reconciliation(std::move(app), std::move(session_id), std::move(thread_id),
                                                         std::move(run_id));
}

} // namespace tovalo::agents::codex::session::settled_run_reconciliation
