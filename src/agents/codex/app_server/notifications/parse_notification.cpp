/*
 * Reads a message's method and params and hands the params to the parser for that kind of
 * notification. Item and turn parsers live in their own namespaces, while thread start, status and
 * goal clearing are handled here. Input that does not fit ends as Ignored or as a record with
 * empty fields, depending on the kind.
 */
#include "agents/codex/app_server/notifications/parse_notification.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/notifications/items.hpp"
#include "agents/codex/app_server/notifications/turn_lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::notifications {

using namespace types::notifications;
using json_members::member;
using json_members::string_member;

namespace {

// A missing status, a type that is not a string and an unknown name all give Unrecognised, so the
// status change itself is still reported.
CodexAppServerThreadActivityStatus activity_status(const nlohmann::json& params) {
    const nlohmann::json* status = member(params, "status");
    const std::string* type = status ? string_member(*status, "type") : nullptr;
    if (!type) return CodexAppServerThreadActivityStatus::Unrecognised;
    if (*type == "active") return CodexAppServerThreadActivityStatus::Active;
    if (*type == "idle") return CodexAppServerThreadActivityStatus::Idle;
    if (*type == "notLoaded") return CodexAppServerThreadActivityStatus::NotLoaded;
    if (*type == "systemError") return CodexAppServerThreadActivityStatus::SystemError;
    return CodexAppServerThreadActivityStatus::Unrecognised;
}

CodexAppServerNotification thread_started(const nlohmann::json& params) {
    static const nlohmann::json kNoThread;
    const nlohmann::json* found = member(params, "thread");
    // A null JSON value stands in for a missing thread: member lookups on a non-object find
    // nothing, so the lines below need no separate case. A start without an id is still reported,
    // with an empty one.
    const nlohmann::json& thread = found ? *found : kNoThread;
    const std::string* id = string_member(thread, "id");
    return {ThreadStarted{id ? *id : std::string(), json_members::optional_string_member(thread, "parentThreadId"),
                          json_members::optional_string_member(thread, "path")}};
}

} // namespace

CodexAppServerNotification parse_notification(const nlohmann::json& message) {
    // Static, so the reference bound below stays valid, and null, so each parser sees its members
    // as absent.
    static const nlohmann::json kNoParams;
    const std::string* method = string_member(message, "method");
    const nlohmann::json* found = member(message, "params");
    const nlohmann::json& params = found ? *found : kNoParams;
    const auto kind = CodexAppServerNotificationMethod::from_method_name(method ? *method : std::string()).kind;
    using K = NotificationMethodKind;
    switch (kind) {
    case K::AgentMessageDelta: return items::parse_agent_message_delta(params);
    case K::CommandExecutionOutputDelta: return items::parse_command_execution_output_delta(params);
    case K::FileChangePatchUpdated: return items::parse_file_change_patch_updated(params);
    case K::ItemStarted: return items::parse_item_started(params);
    case K::ItemCompleted: return items::parse_item_completed(params);
    case K::ThreadTokenUsageUpdated: return items::parse_token_usage_updated(params);
    case K::ServerRequestResolved: return items::parse_server_request_resolved(params);
    case K::ThreadGoalUpdated: return items::parse_thread_goal_updated(params);
    case K::Error: return turn_lifecycle::parse_error(params);
    case K::TurnStarted: return turn_lifecycle::parse_turn_started(params);
    case K::TurnCompleted: return turn_lifecycle::parse_turn_completed(params);
    case K::ThreadStarted: return thread_started(params);
    // Unlike the item parsers, this keeps the notification when threadId is missing and leaves the
    // id empty.
    case K::ThreadStatusChanged: {
        const std::string* thread_id = string_member(params, "threadId");
        return {ThreadStatusChanged{thread_id ? *thread_id : std::string(), activity_status(params)}};
    }
    case K::ThreadGoalCleared:
        // The thread id is required but not carried in the record.
        if (string_member(params, "threadId")) return {ThreadGoalCleared{}};
        return {Ignored{}};
    // Needs its own case: under default, a method of kind Other that carries threadId and turnId
    // would be taken for turn activity.
    case K::Other: return {Ignored{}};
    // Kinds without a case above still show that their turn is active. A newly added kind lands
    // here too until it gets its own case.
    default: {
        auto scope = items::notification_thread_turn(params);
        if (!scope) return {Ignored{}};
        return {TurnActivity{std::move(scope->thread_id), std::move(scope->turn_id)}};
    }
    }
}

} // namespace tovalo::agents::codex::app_server::notifications
