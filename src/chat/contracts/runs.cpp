/*
 * Writes send results, runtime state and active runs as JSON, reads stored send results and
 * admission ownership back, and holds the rules for ordering active runs and for the operation
 * fallback map. The builders nest: runtime calls the usage limits builder, which calls those for
 * rate limits and credits. For the fallback map, room is made before a new key goes in, and the
 * scope query looks up which sessions hold an entry for an operation.
 */
#include "chat/contracts/runs.hpp"

#include "chat/contracts/usage_limits.hpp"
#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>
#include <set>

namespace tovalo::chat::contracts {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;
using writer::put_optional;

template <class J>
J build(const ChatUsageRateLimit& limit) {
    J out = J::object();
    out["usedPercent"] = limit.used_percent;
    out["windowMinutes"] = limit.window_minutes;
    out["resetsAt"] = limit.resets_at;
    return out;
}

template <class J>
J build(const ChatUsageCredits& credits) {
    J out = J::object();
    out["hasCredits"] = credits.has_credits;
    out["unlimited"] = credits.unlimited;
    put_optional(out, "balance", credits.balance);
    return out;
}

template <class J>
J build(const ChatUsageLimits& limits) {
    J out = J::object();
    // An absent limit loses its whole key, so limits with nothing set come out as {}.
    if (limits.primary) out["primary"] = build<J>(*limits.primary);
    if (limits.secondary) out["secondary"] = build<J>(*limits.secondary);
    if (limits.credits) out["credits"] = build<J>(*limits.credits);
    put_optional(out, "planType", limits.plan_type);
    put_optional(out, "rateLimitReachedType", limits.rate_limit_reached_type);
    put_optional(out, "updatedAt", limits.updated_at);
    return out;
}

template <class J>
J build(const ChatSendResult& result) {
    J out = J::object();
    out["status"] = to_string(result.status);
    put_optional(out, "operationId", result.operation_id);
    put_optional(out, "completedAt", result.completed_at);
    put_optional(out, "acceptedAt", result.accepted_at);
    put_optional(out, "runId", result.run_id);
    put_optional(out, "threadId", result.thread_id);
    put_optional(out, "turnId", result.turn_id);
    return out;
}

template <class J>
J build(const ChatRuntime& runtime) {
    J out = J::object();
    put_optional(out, "sandboxPolicy", runtime.sandbox_policy);
    put_optional(out, "approvalPolicy", runtime.approval_policy);
    put_optional(out, "branch", runtime.branch);
    put_optional(out, "contextUsedTokens", runtime.context_used_tokens);
    put_optional(out, "contextWindowTokens", runtime.context_window_tokens);
    put_optional(out, "reasoningOutputTokens", runtime.reasoning_output_tokens);
    put_optional(out, "contextUpdatedAt", runtime.context_updated_at);
    put_optional(out, "contextPercentUsed", runtime.context_percent_used);
    if (runtime.usage_limits) out["usageLimits"] = build<J>(*runtime.usage_limits);
    return out;
}

template <class J>
J build(const ChatActiveRun& run) {
    J out = J::object();
    out["appSessionId"] = run.app_session_id;
    out["runId"] = run.run_id;
    out["startedAt"] = run.started_at;
    out["updatedAt"] = run.updated_at;
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatUsageRateLimit)
TOVALO_CHAT_RECORD_WRITERS(ChatUsageCredits)
TOVALO_CHAT_RECORD_WRITERS(ChatUsageLimits)
TOVALO_CHAT_RECORD_WRITERS(ChatSendResult)
nlohmann::ordered_json to_ordered_json(const ChatSendResult& result) { return build<platform::json::OrderedJson>(result); }
TOVALO_CHAT_RECORD_WRITERS(ChatRuntime)
TOVALO_CHAT_RECORD_WRITERS(ChatActiveRun)
TOVALO_CHAT_ORDERED_WRITER(ChatRuntime)
TOVALO_CHAT_ORDERED_WRITER(ChatActiveRun)

Result<std::optional<ChatSendResult>> read_stored_send_result(const Json& value) {
    // Null is a valid stored state: the caller gets a success that holds no result. Any other
    // value has to parse, and its status must be one of the known names, or the call fails.
    if (value.is_null()) return std::nullopt;
    auto r = TRY(ObjectReader::open(value, "struct ChatSendResult"));
    ChatSendResult result;
    result.status = TRY(r.field("status", [](const Json& v) {
        return platform::json::read_enum<ChatSendStatus>(v, kChatSendStatusNames);
    }));
    result.operation_id = TRY(r.optional_string("operationId"));
    result.completed_at = TRY(r.optional_i64("completedAt"));
    result.accepted_at = TRY(r.optional_i64("acceptedAt"));
    result.run_id = TRY(r.optional_string("runId"));
    result.thread_id = TRY(r.optional_string("threadId"));
    result.turn_id = TRY(r.optional_string("turnId"));
    return result;
}

Result<std::optional<ChatAdmissionOwnership>> read_stored_admission_ownership(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // A failed read returns its error from here, so an unknown name is never mistaken for the
    // empty answer that null gives.
    return TRY(platform::json::read_enum<ChatAdmissionOwnership>(value, kChatAdmissionOwnershipNames));
}

// Puts the latest update first and breaks ties by ascending session id: (50, "b"), (70, "c"), (50,
// "a") becomes c, a, b. Runs equal in both keep their incoming order because the sort is stable.
void sort_active_runs(std::vector<ChatActiveRun>& runs) {
    std::stable_sort(runs.begin(), runs.end(), [](const ChatActiveRun& a, const ChatActiveRun& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.app_session_id < b.app_session_id;  // std::string compares bytes, a prefix first
    });
}

Result<void> make_room_in_operation_fallback(OperationFallbackMap& fallback, const OperationFallbackKey& key) {
    // Writing to a key already present does not grow the map, so it needs no room even at
    // capacity. This function only removes; inserting the entry is left to the caller.
    if (fallback.contains(key) || fallback.size() < kOperationFallbackCapacity) return {};
    auto oldest = fallback.end();
    for (auto it = fallback.begin(); it != fallback.end(); ++it) {
        // Entries with status "sent" are not candidates, however old. In a full map with a sent
        // entry at 10 and unsent ones at 20 and 30, the one at 20 is removed. On equal times the
        // strict comparison keeps the first one met.
        if (it->second.status == "sent") continue;
        if (oldest == fallback.end() || it->second.updated_at < oldest->second.updated_at) oldest = it;
    }
    // When all entries are sent there is nothing to give up: the call fails, the map stays
    // unchanged and the new key must not be added.
    if (oldest == fallback.end()) return Err(AppError::database_error(std::string(kOperationFallbackFull)));
    fallback.erase(oldest);
    return {};
}

std::vector<std::string> operation_fallback_session_ids_for_scope(const OperationFallbackMap& fallback,
                                                                  std::string_view session_id,
                                                                  std::string_view operation_id) {
    // Both sides are reduced to their base id before the comparison, so different session ids with
    // one base match each other. The ids returned are the full ones from the keys.
    const std::string_view base = utils::sessions::base_session_id(session_id);
    std::set<std::string> found;
    for (const auto& [key, entry] : fallback) {
        (void)entry;
        if (key.second == operation_id && utils::sessions::base_session_id(key.first) == base) found.insert(key.first);
    }
    // The set gives ascending byte order whatever the map's own iteration order; no match gives an
    // empty vector.
    return {found.begin(), found.end()};
}

} // namespace tovalo::chat::contracts
