// The save handshake before an exit or restart: the page in the main window
// is asked ("app-will-close") to save its session and answers
// ("app-close-session-save-acknowledged") with the same request id.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace tovalo::platform::shell {
class Shell;
}

namespace tovalo::setup_handlers {

enum class FrontendSessionSaveOutcome { Saved, Refused, TimedOut, ListenerClosed, NotRequested, PageEnded };

inline constexpr std::chrono::seconds kFrontendSessionSaveLimit{3};

// The request id, the acknowledgement listener and the one-shot answer.
struct PendingFrontendSessionSave;

// Listens for the acknowledgement, then asks the main window to save.
// NotRequested (listener removed, warning logged) when the ask cannot be sent.
std::expected<std::shared_ptr<PendingFrontendSessionSave>, FrontendSessionSaveOutcome> request_frontend_session_save(
    const std::shared_ptr<platform::shell::Shell>& shell);

// Waits at most `limit` for the first matching acknowledgement, or until the
// main window's page ends (PageEnded), then stops listening.
platform::async::Task<FrontendSessionSaveOutcome> wait_for_frontend_session_save(
    std::shared_ptr<PendingFrontendSessionSave> pending, platform::async::Duration limit);

// `cancels_shutdown`: the unsaved session cancels the exit or restart (else
// the exit goes on, and the caller says so).
void log_frontend_session_save_outcome(FrontendSessionSaveOutcome outcome, bool cancels_shutdown);

} // namespace tovalo::setup_handlers
