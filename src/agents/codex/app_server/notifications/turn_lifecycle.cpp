/*
 * Builds the typed records for a turn's start, its completion and a reported error, and tells
 * whether a raw message ends a turn. The three parsers need both a thread id and a turn id and
 * give Ignored without them, because the record could not be matched to a turn. Errors inside a
 * completed turn and in an error report are read by the same helper.
 */
#include "agents/codex/app_server/notifications/turn_lifecycle.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/notifications/parse_notification.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle {

using namespace types::notifications;
using json_members::member;
using json_members::string_member;

std::optional<CodexAppServerTurnError> turn_error(const nlohmann::json* value) {
    if (!value || value->is_null()) return std::nullopt;
    const nlohmann::json* message = member(*value, "message");
    // A bare string is its own message: "boom" gives the message "boom". An object without
    // "message" falls back to itself, is not a string, and so gives none.
    if (!message) message = value;
    if (!message->is_string()) return std::nullopt;
    CodexAppServerTurnError error{message->get<std::string>(), std::nullopt};
    if (const std::string* info = string_member(*value, "codex_error_info")) error.codex_error_info = *info;
    return error;
}

CodexAppServerNotification parse_error(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const std::string* turn_id = string_member(params, "turnId");
    if (!thread_id || !turn_id) return {Ignored{}};
    // The default text stands when "error" is missing or unreadable, so the report still goes out.
    // will_retry stays false unless the message carries a boolean.
    ErrorReported reported{*thread_id, *turn_id, {"Codex App Server returned an error", std::nullopt}, false};
    if (auto error = turn_error(member(params, "error"))) reported.error = std::move(*error);
    if (const nlohmann::json* retry = member(params, "willRetry"); retry && retry->is_boolean()) {
        reported.will_retry = retry->get<bool>();
    }
    return {std::move(reported)};
}

CodexAppServerNotification parse_turn_started(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const nlohmann::json* turn = member(params, "turn");
    const std::string* turn_id = turn ? string_member(*turn, "id") : nullptr;
    if (!thread_id || !turn_id) return {Ignored{}};
    return {TurnActivity{*thread_id, *turn_id}};
}

CodexAppServerNotification parse_turn_completed(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const nlohmann::json* turn = member(params, "turn");
    const std::string* turn_id = turn ? string_member(*turn, "id") : nullptr;
    if (!thread_id || !turn_id) return {Ignored{}};
    // turn can be dereferenced here because turn_id was read from it. A missing status stays empty
    // and does not discard the completion.
    TurnCompleted completed{*thread_id, *turn_id, std::nullopt, turn_error(member(*turn, "error"))};
    if (const std::string* status = string_member(*turn, "status")) {
        completed.status = CodexAppServerTurnTerminalStatus::from_status_name(*status);
    }
    return {std::move(completed)};
}

bool is_terminal_notification(const nlohmann::json& message) {
    // In JSON-RPC a message with an "id" is a request or a response, so it is ruled out before the
    // method name is looked at.
    if (!message.is_object() || message.contains("id")) return false;
    return parse_notification(message).is_terminal();
}

} // namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle
