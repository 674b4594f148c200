// The deferred start-up phase: what may finish after the window shows. The
// stored sign-in, the Codex warm-up, the file lock manager and backup
// schedule, the settings the running program already knows, the server URL
// with the API clients, the freshness of a restored token and the device
// link. No step stops another: each failure is logged and the phase goes on,
// except that without a server URL it ends early. Each service it starts goes
// through the service start gate (service_start_gate.hpp): once the program
// is leaving, the phase ends at the first start it would make.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup {

inline constexpr std::chrono::seconds kRestoredTokenMargin{300};

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// The neighbouring operations of the phase; unset members use the program's own.
struct DeferredSteps {
    platform::async::Runtime* runtime = nullptr;
    std::function<platform::async::Task<Result<std::optional<nlohmann::json>>>(AppPtr)> start_browser_bridge;
    // The remote uploads' folder and its clean-up: the remote API's, which
    // sits above this phase, so the shell's hook fills them (setup_handlers).
    std::function<Result<std::filesystem::path>(const platform::shell::AppHandle&)> upload_root_dir;
    std::function<platform::async::Task<Result<void>>(std::filesystem::path)> cleanup_uploads;
    // Whether the stored sign-in gave an app token.
    std::function<platform::async::Task<bool>(AppPtr)> restore_sign_in;
    std::function<void(AppPtr)> warm_up;
    std::function<void(AppPtr)> schedule_backups;
    std::function<std::optional<std::string>()> server_url_override;
    std::function<platform::async::Task<std::optional<std::string>>(AppPtr)> selected_server_url;
    std::function<platform::async::Task<Result<void>>(AppPtr, std::chrono::seconds)> ensure_fresh_token;
    std::function<void(platform::shell::AppHandle&, std::string_view)> emit_token_refreshed;
    std::function<platform::async::Task<Result<void>>(AppPtr, std::string)> reinitialize_api_clients;
    std::function<platform::async::Task<Result<void>>(AppPtr)> initialize_connection;
};

// Fills every unset member with the program's own operation, but for the
// two of the remote uploads.
void complete_deferred_steps(DeferredSteps& steps);

// Everything after the browser bridge and the upload clean-up; every failure is logged.
platform::async::Task<void> run_background_initialization(AppPtr app, DeferredSteps steps);

// Writes the known server URL and a completed onboarding into keys that have no row yet.
platform::async::Task<void> sync_runtime_settings_to_database(AppPtr app);

// Refreshes a restored token that expires soon, then announces the restore.
platform::async::Task<void> refresh_restored_auth_and_emit(AppPtr app, DeferredSteps steps);

} // namespace tovalo::app_setup
