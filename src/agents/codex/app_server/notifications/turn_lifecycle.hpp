// The notifications that end a turn: "turn/completed" and "error".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>

namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle {

struct CodexAppServerTurnError {
    std::string message;
    std::optional<std::string> codex_error_info;
    bool operator==(const CodexAppServerTurnError&) const = default;
};

enum class TerminalStatusKind { Completed, Failed, Interrupted, Other };

struct CodexAppServerTurnTerminalStatus {
    TerminalStatusKind kind = TerminalStatusKind::Other;
    std::string other; // the status text of Other
    static CodexAppServerTurnTerminalStatus from_status_name(const std::string& name);
    bool operator==(const CodexAppServerTurnTerminalStatus&) const = default;
};

struct TurnCompleted {
    std::string thread_id;
    std::string turn_id;
    std::optional<CodexAppServerTurnTerminalStatus> status;
    std::optional<CodexAppServerTurnError> error;
};

struct ErrorReported {
    std::string thread_id;
    std::string turn_id;
    CodexAppServerTurnError error;
    bool will_retry = false;
};

struct Ignored {};

using TurnLifecycleNotification = std::variant<Ignored, TurnCompleted, ErrorReported>;

std::optional<CodexAppServerTurnError> turn_error(const nlohmann::json* value);
// Both take the notification's "params".
TurnLifecycleNotification parse_error(const nlohmann::json& params);
TurnLifecycleNotification parse_turn_completed(const nlohmann::json& params);

// A turn completion, or an error that will not be retried: what a bounded
// queue must never drop.
bool is_terminal_notification(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle
