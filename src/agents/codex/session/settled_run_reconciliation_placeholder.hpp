// Stands in until the Codex session links reconcile settled runs' overlay
// rows: the reconciliation is optional follow-up work, so it only logs.
#pragma once

#include "agents/codex/session/settled_run_reconciliation.hpp"

namespace tovalo::agents::codex::session::settled_run_reconciliation {

class PlaceholderSettledRunOverlayReconciler final : public SettledRunOverlayReconciler {
public:
    void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::string session_id, std::optional<std::string> thread_id,
                                                  std::string run_id) override;
};

} // namespace tovalo::agents::codex::session::settled_run_reconciliation
