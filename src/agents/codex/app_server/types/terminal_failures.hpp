// How a Codex turn ended badly: the error a notification reports, the turn's
// final status and the failure a turn reader hands to its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::types::terminal_failures {

struct CodexAppServerTurnError {
    std::string message;
    std::optional<std::string> codex_error_info;
    bool operator==(const CodexAppServerTurnError&) const = default;
};

enum class TerminalStatusKind { Completed, Failed, Interrupted, Other };

struct CodexAppServerTurnTerminalStatus {
    TerminalStatusKind kind = TerminalStatusKind::Other;
    std::string other; // the status text of Other

    // "completed", "failed" and "interrupted" exactly; any other text (the
    // empty one included) is Other carrying it.
    static CodexAppServerTurnTerminalStatus from_status_name(const std::string& name);
    bool operator==(const CodexAppServerTurnTerminalStatus&) const = default;
};

// The request or the connection failed; the reader's notification channel
// closed before the turn ended; the turn itself ended badly.
enum class CodexAppServerTurnFailureKind : std::uint8_t { Transport = 0, NotificationStreamClosed = 1, Terminal = 2 };

struct CodexAppServerTurnFailure {
    std::string message;
    std::optional<std::string> codex_error_info;
    std::optional<CodexAppServerTurnTerminalStatus> terminal_status;
    CodexAppServerTurnFailureKind kind = CodexAppServerTurnFailureKind::Transport;

    // The error's message and info when there is an error, else a message
    // chosen by the status.
    static CodexAppServerTurnFailure terminal(CodexAppServerTurnTerminalStatus status,
                                              std::optional<CodexAppServerTurnError> error);
    // A failure that is not the turn's own end: no info, no status.
    static CodexAppServerTurnFailure transport_with_status(CodexAppServerTurnFailureKind kind, std::string message);

    bool operator==(const CodexAppServerTurnFailure&) const = default;
};

} // namespace tovalo::agents::codex::app_server::types::terminal_failures
