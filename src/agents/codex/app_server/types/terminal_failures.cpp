/*
 * Turns a status name into a terminal status, and a turn's end or a broken connection into the
 * failure record with its message.
 */
#include "agents/codex/app_server/types/terminal_failures.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::app_server::types::terminal_failures {

CodexAppServerTurnTerminalStatus CodexAppServerTurnTerminalStatus::from_status_name(const std::string& name) {
    if (name == "completed") return {TerminalStatusKind::Completed, {}};
    if (name == "failed") return {TerminalStatusKind::Failed, {}};
    if (name == "interrupted") return {TerminalStatusKind::Interrupted, {}};
    // The comparison is case-sensitive, so "Failed" becomes Other with that text kept for the
    // message.
    return {TerminalStatusKind::Other, name};
}

CodexAppServerTurnFailure CodexAppServerTurnFailure::terminal(CodexAppServerTurnTerminalStatus status,
                                                              std::optional<CodexAppServerTurnError> error) {
    CodexAppServerTurnFailure failure;
    failure.kind = CodexAppServerTurnFailureKind::Terminal;
    // A reported error takes precedence over the status for the message, even when its text is
    // empty. The status is recorded either way.
    if (error) {
        failure.message = std::move(error->message);
        failure.codex_error_info = std::move(error->codex_error_info);
    } else {
        switch (status.kind) {
        // Reaching this function with Completed means that the caller counts the turn as failed
        // all the same, hence the wording.
        case TerminalStatusKind::Completed: failure.message = "Codex app-server turn completed without a result"; break;
        case TerminalStatusKind::Failed: failure.message = "Codex app-server turn failed"; break;
        case TerminalStatusKind::Interrupted: failure.message = "Codex app-server turn was interrupted"; break;
        case TerminalStatusKind::Other:
            // A status of "expired" gives "Codex app-server turn ended with status 'expired'".
            failure.message = fmt::format("Codex app-server turn ended with status '{}'", status.other);
            break;
        }
    }
    // Moved last, because the switch above still reads status.kind and status.other.
    failure.terminal_status = std::move(status);
    return failure;
}

CodexAppServerTurnFailure CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind kind,
                                                                           std::string message) {
    CodexAppServerTurnFailure failure;
    failure.kind = kind;
    failure.message = std::move(message);
    return failure;
}

} // namespace tovalo::agents::codex::app_server::types::terminal_failures
