// What one restart overlay repair carries through its stages: the leased
// client, the repositories, the repaired target and the ownership it must
// still hold before every write.
#pragma once

#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

struct RestartOverlayRepairContext {
    // The watched-thread registry and the run settlement are reached through it.
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // Over the settings repository's pool.
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository overlays{nullptr};
    std::string session_id;
    std::string timeline_target_id;
    // Shared with the repair task, which owns it for the repair's whole life.
    std::shared_ptr<const RestartOverlayRepairSessionLease> lease;
    RepairingTimelineTarget key;
    std::optional<std::string> project_directory;
    std::uint64_t generation = kRestartOverlayRepairNotStarted;

    bool still_owned() const { return lease && restart_overlay_repair_is_owned(*lease, key, generation); }
};

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
