// The background reconciliation of a settled chat run's live overlay rows
// with the saved history of its thread. Tests register a reconciler of their
// own in the application handle's shared state; otherwise the Codex session
// links' task runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::session::settled_run_reconciliation {

class SettledRunOverlayReconciler {
public:
    virtual ~SettledRunOverlayReconciler();
    // Starts the reconciliation in the background and returns at once.
    virtual void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string session_id,
                                                          std::optional<std::string> thread_id,
                                                          std::string run_id) = 0;
};

// Through the registered reconciler, else the settled-run task; the target is
// the thread, or the session when the turn never got one.
void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                              std::optional<std::string> thread_id, std::string run_id);

} // namespace tovalo::agents::codex::session::settled_run_reconciliation
