// The events of the graceful exit and restart between the desktop and the
// page in the main window, and their payload texts (compact JSON, keys in
// this order).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::setup_handlers {

inline constexpr std::string_view kAppWillCloseEvent = "app-will-close";
inline constexpr std::string_view kSessionSaveAcknowledgedEvent = "app-close-session-save-acknowledged";
inline constexpr std::string_view kGracefulRestartRequestedEvent = "app-graceful-restart-requested";
inline constexpr std::string_view kGracefulRestartResultEvent = "app-graceful-restart-result";

enum class AppGracefulRestartOutcome { Restarting, Canceled };

enum class AppGracefulRestartCancellationReason {
    AcknowledgementListenerClosed,
    RequestEmissionFailed,
    SessionSaveFailed,
    SessionSaveTimedOut,
    ShutdownInProgress,
};

struct AppGracefulRestartResult {
    std::string request_id;
    AppGracefulRestartOutcome outcome = AppGracefulRestartOutcome::Restarting;
    // Present exactly when the outcome is Canceled.
    std::optional<AppGracefulRestartCancellationReason> reason;
};

std::string_view to_string(AppGracefulRestartOutcome outcome);
std::string_view to_string(AppGracefulRestartCancellationReason reason);

// {"requestId": ...}
std::string app_will_close_payload(std::string_view request_id);
// {"requestId": ..., "outcome": ..., "reason": ...}; "reason" left out when absent.
std::string graceful_restart_result_payload(const AppGracefulRestartResult& result);

// The "requestId" of an AppGracefulRestartRequest; nullopt when the payload is
// not an object with a string "requestId". Unknown keys are ignored.
std::optional<std::string> read_graceful_restart_request(std::string_view payload_json);

struct AppCloseSessionSaveAcknowledgement {
    std::string request_id;
    bool saved = false;
};
// Both keys required; unknown keys are ignored.
std::optional<AppCloseSessionSaveAcknowledgement> read_session_save_acknowledgement(std::string_view payload_json);

} // namespace tovalo::setup_handlers
