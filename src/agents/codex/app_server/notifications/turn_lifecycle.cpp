#include "agents/codex/app_server/notifications/turn_lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
    const nlohmann::json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

} // namespace

CodexAppServerTurnTerminalStatus CodexAppServerTurnTerminalStatus::from_status_name(const std::string& name) {
    if (name == "completed") return {TerminalStatusKind::Completed, {}};
    if (name == "failed") return {TerminalStatusKind::Failed, {}};
    if (name == "interrupted") return {TerminalStatusKind::Interrupted, {}};
    return {TerminalStatusKind::Other, name};
}

std::optional<CodexAppServerTurnError> turn_error(const nlohmann::json* value) {
    if (!value || value->is_null()) return std::nullopt;
    const nlohmann::json* message = member(*value, "message");
    if (!message) message = value;
    if (!message->is_string()) return std::nullopt;
    CodexAppServerTurnError error{message->get<std::string>(), std::nullopt};
    if (const std::string* info = string_member(*value, "codex_error_info")) error.codex_error_info = *info;
    return error;
}

TurnLifecycleNotification parse_error(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const std::string* turn_id = string_member(params, "turnId");
    if (!thread_id || !turn_id) return Ignored{};
    ErrorReported reported{*thread_id, *turn_id, {"Codex App Server returned an error", std::nullopt}, false};
    if (auto error = turn_error(member(params, "error"))) reported.error = std::move(*error);
    if (const nlohmann::json* retry = member(params, "willRetry"); retry && retry->is_boolean()) {
        reported.will_retry = retry->get<bool>();
    }
    return reported;
}

TurnLifecycleNotification parse_turn_completed(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const nlohmann::json* turn = member(params, "turn");
    const std::string* turn_id = turn ? string_member(*turn, "id") : nullptr;
    if (!thread_id || !turn_id) return Ignored{};
    TurnCompleted completed{*thread_id, *turn_id, std::nullopt, turn_error(member(*turn, "error"))};
    if (const std::string* status = string_member(*turn, "status")) {
        completed.status = CodexAppServerTurnTerminalStatus::from_status_name(*status);
    }
    return completed;
}

bool is_terminal_notification(const nlohmann::json& message) {
    const std::string* method = string_member(message, "method");
    if (!method) return false;
    static const nlohmann::json kNoParams = nlohmann::json::object();
    const nlohmann::json* params = member(message, "params");
    const nlohmann::json& p = params ? *params : kNoParams;
    if (*method == "turn/completed") return std::holds_alternative<TurnCompleted>(parse_turn_completed(p));
    if (*method == "error") {
        auto parsed = parse_error(p);
        auto* reported = std::get_if<ErrorReported>(&parsed);
        return reported && !reported->will_retry;
    }
    return false;
}

} // namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle
