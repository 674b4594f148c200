// The records of one send operation and one chat run, the active-run order,
// and the rules of the operation ledger's in-memory fallback.
#pragma once

#include "chat/contracts/usage_limits.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::chat::contracts {

enum class ChatSendStatus : std::uint8_t { Sent, Sending, Canceled };
inline constexpr std::array<std::string_view, 3> kChatSendStatusNames{"sent", "sending", "canceled"};

enum class ChatLoadState : std::uint8_t { Ready, Empty, TranscriptUnavailable };
inline constexpr std::array<std::string_view, 3> kChatLoadStateNames{"ready", "empty", "transcript-unavailable"};

enum class ChatAdmissionOwnership : std::uint8_t { Dedicated, Shared };
inline constexpr std::array<std::string_view, 2> kChatAdmissionOwnershipNames{"dedicated", "shared"};

constexpr std::string_view to_string(ChatSendStatus v) { return kChatSendStatusNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view to_string(ChatLoadState v) { return kChatLoadStateNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view to_string(ChatAdmissionOwnership v) {
    return kChatAdmissionOwnershipNames[static_cast<std::size_t>(v)];
}

struct ChatSendResult {
    ChatSendStatus status = ChatSendStatus::Sending;
    std::optional<std::string> operation_id;
    std::optional<std::int64_t> completed_at;  // epoch milliseconds
    std::optional<std::int64_t> accepted_at;   // epoch milliseconds
    std::optional<std::string> run_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> turn_id;

    bool operator==(const ChatSendResult&) const = default;
};

struct ChatRuntime {
    std::optional<std::string> sandbox_policy;
    std::optional<std::string> approval_policy;
    std::optional<std::string> branch;
    std::optional<std::int64_t> context_used_tokens;
    std::optional<std::int64_t> context_window_tokens;
    std::optional<std::int64_t> reasoning_output_tokens;
    std::optional<std::string> context_updated_at;  // RFC 3339, UTC, milliseconds
    std::optional<double> context_percent_used;
    std::optional<ChatUsageLimits> usage_limits;

    bool operator==(const ChatRuntime&) const = default;
};

struct ChatActiveRun {
    std::string app_session_id;
    std::string run_id;
    std::int64_t started_at = 0;  // epoch milliseconds
    std::int64_t updated_at = 0;  // epoch milliseconds

    bool operator==(const ChatActiveRun&) const = default;
};

std::string to_json_text(const ChatSendResult& result);
nlohmann::json to_json_value(const ChatSendResult& result);
// The same keys in declared order, for records that embed a send result in their own text.
nlohmann::ordered_json to_ordered_json(const ChatSendResult& result);
std::string to_json_text(const ChatRuntime& runtime);
nlohmann::json to_json_value(const ChatRuntime& runtime);
std::string to_json_text(const ChatActiveRun& run);
nlohmann::json to_json_value(const ChatActiveRun& run);
// Declared key order, for results that embed a runtime or a run.
nlohmann::ordered_json to_ordered_json(const ChatRuntime& runtime);
nlohmann::ordered_json to_ordered_json(const ChatActiveRun& run);

// A stored send result: null is no result; an object needs "status", ignores
// unknown keys. Repeated keys are refused by the parse.
Result<std::optional<ChatSendResult>> read_stored_send_result(const nlohmann::json& value);
// A stored ownership: null is absent, else one of the two strings.
Result<std::optional<ChatAdmissionOwnership>> read_stored_admission_ownership(const nlohmann::json& value);

// The most recently active run first; equal times by session id in byte
// order (a prefix before the longer id). Stable.
void sort_active_runs(std::vector<ChatActiveRun>& runs);

// One operation-ledger row as the ledger holds it in memory.
struct ChatOperationLedgerEntry {
    std::optional<ChatSendResult> result;
    std::string status;
    std::optional<std::string> admission_input_digest;
    std::int64_t updated_at = 0;
    std::optional<ChatAdmissionOwnership> admission_ownership;

    bool operator==(const ChatOperationLedgerEntry&) const = default;
};

// The ledger's in-memory fallback, keyed by (app session id, operation id). The
// ledger owns the map, its lock and its status rule; these rules run under it.
using OperationFallbackKey = std::pair<std::string, std::string>;
using OperationFallbackMap = std::map<OperationFallbackKey, ChatOperationLedgerEntry>;
inline constexpr std::size_t kOperationFallbackCapacity = 256;
inline constexpr std::string_view kOperationFallbackFull =
    "Chat operation fallback is full of sent authority; refusing to forget sent proof";
inline constexpr std::string_view kOperationFallbackLockUnavailable = "Chat operation fallback lock is unavailable";

// Called before storing under `key`: for a new key into a full map, removes the
// oldest entry that is not "sent", or fails (map unchanged) when all are "sent".
// An existing key never removes anything.
Result<void> make_room_in_operation_fallback(OperationFallbackMap& fallback, const OperationFallbackKey& key);

// The session ids of the entries with `operation_id` whose base session id is
// that of `session_id`, each once.
std::vector<std::string> operation_fallback_session_ids_for_scope(const OperationFallbackMap& fallback,
                                                                  std::string_view session_id,
                                                                  std::string_view operation_id);

} // namespace tovalo::chat::contracts
