// When the browser bridge runs: the user switched it on ("browser_bridge_enabled"
// exactly "true"), "TOVALO_DISABLE_BROWSER_BRIDGE" is not "1", and this program
// owns the bridge (it runs as "app.tovalo", or "TOVALO_BROWSER_BRIDGE_OWNER" is
// "1"). At most one bridge runs per process, in the runtime slot; starting and
// stopping hold the slot throughout, and once the exit has stopped it none
// starts again. Also the one way desktop code sends a
// command to the Chrome extension, and the bridge status document.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::services::browser::command_queue {
class BrowserBridge;
}

namespace tovalo::services::browser::lifecycle {

inline constexpr std::string_view kOwningAppIdentifier = "app.tovalo";
inline constexpr std::string_view kDisableVariable = "TOVALO_DISABLE_BROWSER_BRIDGE";
inline constexpr std::string_view kOwnerVariable = "TOVALO_BROWSER_BRIDGE_OWNER";
inline constexpr std::string_view kBridgeEnabledKey = "browser_bridge_enabled";

inline constexpr std::string_view kDisabledText =
    "Tovalo browser bridge is disabled. Enable it in Settings > Connections before using Chrome browser tools.";
inline constexpr std::string_view kNotRunningText =
    "Tovalo browser bridge is enabled but is not running. Toggle it off and on in Settings > Connections to retry startup.";

// The waits of a bridge started from now on; tests shorten them.
struct BridgeTimings {
    platform::async::Duration identity_check = std::chrono::seconds(5);
    platform::async::Duration request_wait = std::chrono::seconds(10);
    platform::async::Duration long_poll_wait = std::chrono::seconds(25);
};
void set_bridge_timings(const BridgeTimings& timings);
BridgeTimings bridge_timings();

// The statement that switches the bridge on in the settings table of the
// program's database.
inline constexpr std::string_view kSwitchOnStatement =
    "INSERT INTO app_settings (key, value) VALUES ('browser_bridge_enabled', 'true') "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";

bool owned_by_this_app();
// What this build needs before the bridge runs, for the log of a start-up
// that found it off, as steps a user can take in order: the setting switched
// on with the program stopped (the sqlite3 command with the database's path
// quoted for the shell), then the program started with the owner variable set
// and without the disabling one. Empty when nothing is missing.
platform::async::Task<std::string> browser_bridge_switch_on_advice();
// The full rule; a failed read of the setting is the error.
platform::async::Task<Result<bool>> browser_bridge_enabled();

// The refusal of a start once the program is leaving (runtime/program_leaving.hpp).
inline constexpr std::string_view kStoppedForExitText =
    "The browser bridge does not start: Tovalo is shutting down.";

// The running bridge, or a new one with its socket server (the manifest is
// installed; its failure is only a warning). Once the program is leaving,
// APPLICATION_ERROR kStoppedForExitText, whoever asks.
platform::async::Task<Result<std::shared_ptr<command_queue::BrowserBridge>>> start_browser_bridge();
// Waiting calls fail, polls end, the server stops; the socket file's removal
// failure is the result. Stopping a stopped bridge succeeds.
platform::async::Task<Result<void>> stop_browser_bridge();
// `enabled`: the value of "browser_bridge_enabled" about to be stored.
platform::async::Task<Result<void>> sync_browser_bridge_runtime(std::shared_ptr<platform::shell::AppHandle> app,
                                                                bool enabled);

// Sets "enabled" and "running" on an object status; other values pass unchanged.
platform::async::Task<Result<nlohmann::json>> status_with_runtime_flags(nlohmann::json status, bool running);

// EXTERNAL_SERVICE_ERROR kDisabledText or kNotRunningText, else the command's
// result from the extension (the submission's own errors included).
platform::async::Task<Result<nlohmann::json>> call_user_browser_with_timeout(std::string action,
                                                                            nlohmann::json arguments,
                                                                            std::chrono::milliseconds wait);

// The bridge status document, for a running bridge or none.
platform::async::Task<Result<nlohmann::json>> browser_bridge_status();
platform::async::Task<Result<nlohmann::json>> inactive_browser_bridge_status();

} // namespace tovalo::services::browser::lifecycle
