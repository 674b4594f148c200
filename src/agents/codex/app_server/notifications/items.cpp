/*
 * Turns the params of item-level notifications into typed records, giving Ignored when a required
 * member is absent or has the wrong JSON type. Most parsers first take the thread and turn through
 * notification_thread_turn, but resolved requests and goal updates need only the thread. Members
 * are found as pointers into params and copied into the record, so the record does not depend on
 * the message afterwards. Optional members that cannot be read are left empty and do not discard
 * the notification.
 */
#include "agents/codex/app_server/notifications/items.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::notifications::items {

using namespace types::notifications;
using json_members::i64_member;
using json_members::member;
using json_members::string_member;
using chat::approvals::models::ChatApprovalRequestId;

namespace {

// A missing delta reads as empty text, so the notification is still delivered.
std::string delta_of(const nlohmann::json& params) {
    const std::string* delta = string_member(params, "delta");
    return delta ? *delta : std::string();
}

// The goal's contents are only checked here: readers fetch the goal itself.
bool well_formed_goal(const nlohmann::json& goal) {
    if (!string_member(goal, "threadId") || !string_member(goal, "objective")) return false;
    const std::string* status = string_member(goal, "status");
    if (!status || !types::goals_and_access::goal_status::from_status_name(*status)) return false;
    // Each counter must be an exact integer: 12 passes, while 12.0, "12" or an absent member makes
    // the whole goal malformed.
    for (const char* counter : {"tokensUsed", "timeUsedSeconds", "createdAt", "updatedAt"}) {
        if (!i64_member(goal, counter)) return false;
    }
    return true;
}

} // namespace

std::optional<TurnRouteKey> notification_thread_turn(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const std::string* turn_id = string_member(params, "turnId");
    // Only the JSON type is checked here, so empty strings still form a key.
    if (!thread_id || !turn_id) return std::nullopt;
    return TurnRouteKey{*thread_id, *turn_id};
}

CodexAppServerNotification parse_agent_message_delta(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const std::string* item_id = string_member(params, "itemId");
    // The item id must have visible text and is stored trimmed, so " m1 " becomes "m1". The other
    // item parsers keep the id as sent and accept a blank one.
    if (!scope || !item_id || utils::text::is_blank(*item_id)) return {Ignored{}};
    return {AgentMessageDelta{std::move(scope->thread_id), std::move(scope->turn_id),
                              std::string(utils::text::trim(*item_id)), delta_of(params)}};
}

CodexAppServerNotification parse_command_execution_output_delta(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const std::string* item_id = string_member(params, "itemId");
    if (!scope || !item_id) return {Ignored{}};
    return {CommandExecutionOutputDelta{std::move(scope->thread_id), std::move(scope->turn_id), *item_id,
                                        delta_of(params)}};
}

CodexAppServerNotification parse_file_change_patch_updated(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const std::string* item_id = string_member(params, "itemId");
    const nlohmann::json* changes = member(params, "changes");
    // An empty array passes and gives a record with no changes; the elements are copied without a
    // check of their shape.
    if (!scope || !item_id || !changes || !changes->is_array()) return {Ignored{}};
    return {FileChangePatchUpdated{std::move(scope->thread_id), std::move(scope->turn_id), *item_id,
                                   std::vector<nlohmann::json>(changes->begin(), changes->end())}};
}

CodexAppServerNotification parse_item_started(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const nlohmann::json* item = member(params, "item");
    if (!scope || !item) return {Ignored{}};
    // The start time is optional: sent as text or as 1.5 it is left empty. The item is copied
    // whole, and a JSON null counts as present.
    return {ItemStarted{i64_member(params, "startedAtMs"), std::move(scope->thread_id), std::move(scope->turn_id),
                        *item}};
}

CodexAppServerNotification parse_item_completed(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const nlohmann::json* item = member(params, "item");
    if (!scope || !item) return {Ignored{}};
    return {ItemCompleted{i64_member(params, "completedAtMs"), std::move(scope->thread_id),
                          std::move(scope->turn_id), *item}};
}

CodexAppServerNotification parse_token_usage_updated(const nlohmann::json& params) {
    auto scope = notification_thread_turn(params);
    const nlohmann::json* usage = member(params, "tokenUsage");
    if (!scope || !usage) return {Ignored{}};
    // The usage is passed on unread, so its shape is left to whoever reads the record.
    return {TokenUsageUpdated{std::move(scope->thread_id), std::move(scope->turn_id), *usage}};
}

CodexAppServerNotification parse_server_request_resolved(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const nlohmann::json* request_id = member(params, "requestId");
    if (!thread_id || !request_id) return {Ignored{}};
    // Being present is not enough: an id that ChatApprovalRequestId cannot read makes the
    // notification Ignored.
    auto id = ChatApprovalRequestId::from_json_value(*request_id);
    if (!id) return {Ignored{}};
    return {ServerRequestResolved{*thread_id, std::move(*id)}};
}

CodexAppServerNotification parse_thread_goal_updated(const nlohmann::json& params) {
    const std::string* thread_id = string_member(params, "threadId");
    const nlohmann::json* goal = member(params, "goal");
    if (!thread_id || !goal || !well_formed_goal(*goal)) return {Ignored{}};
    // A goal update may come without a turn, so a missing turnId is kept as empty. The goal itself
    // is not stored.
    return {ThreadGoalUpdated{*thread_id, json_members::optional_string_member(params, "turnId")}};
}

} // namespace tovalo::agents::codex::app_server::notifications::items
