// The operation ledger's rows: the only writer of `chat_operation_ledger`
// besides the deletion of a session. Every write of the process is serialised
// by one payload lock, refuses to weaken a recorded status, keeps the
// user-message item id an earlier write recorded, and falls back to memory when
// the database write fails; reads merge that memory back in.
//
// Blocking: the functions call the settings repository and hold the payload
// lock across its calls. Asynchronous callers run them on the blocking pool.
// Errors are plain texts.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/contracts/timeline_entry.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::operation_ledger::repository {

using contracts::ChatOperationLedgerEntry;
using Repo = db_utils::SettingsRepository;
template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view kPayloadTypeName = "struct DurableOperationLedgerPayload";

// The JSON object stored in `result_json`.
struct DurableOperationLedgerPayload {
    std::optional<contracts::ChatSendResult> result;
    std::optional<contracts::ChatAdmissionOwnership> admission_ownership;
    std::optional<std::string> admission_input_digest;
    std::optional<std::string> user_message_item_id;

    bool operator==(const DurableOperationLedgerPayload&) const = default;
};

// The four keys in order, nulls included, compact.
std::string payload_json(const DurableOperationLedgerPayload& payload);
// The object (missing keys null, other keys ignored) or an array of exactly
// four values; anything else is an error naming kPayloadTypeName.
Outcome<DurableOperationLedgerPayload> read_payload(std::string_view text);

// Nothing when there is nothing to store (the row's `result_json` is NULL).
Outcome<std::optional<std::string>> durable_payload_json(const ChatOperationLedgerEntry& entry,
                                                         const std::optional<std::string>& user_message_item_id);

// Whether the memory entry is stronger than the stored one; ties of
// `updated_at` favour memory.
bool fallback_should_replace_persisted(const ChatOperationLedgerEntry& memory, const ChatOperationLedgerEntry& stored);

// Refuses a non-"sent" write while any session of the same base scope holds a
// "sent" memory entry for the operation: "Chat operation '{}' is already sent".
Outcome<void> reject_weaker_scoped_fallback(std::string_view session_id, std::string_view operation_id,
                                            const ChatOperationLedgerEntry& entry);

Outcome<void> persist_operation_ledger_entry(const Repo& repo, std::string_view session_id,
                                             std::string_view operation_id, const ChatOperationLedgerEntry& entry);
// The stored entry, or the memory one when that is stronger or nothing could be read.
Outcome<std::optional<ChatOperationLedgerEntry>> load_operation_ledger_entry(const Repo& repo,
                                                                             std::string_view session_id,
                                                                             std::string_view operation_id);
Outcome<std::optional<ChatOperationLedgerEntry>> load_durable_operation_ledger_entry(const Repo& repo,
                                                                                     std::string_view session_id,
                                                                                     std::string_view operation_id);
// Back from "canceled" to "sending", only for an unchanged canceled row whose
// message never reached the agent's history.
Outcome<bool> reopen_canceled_outbox_operation(const Repo& repo, std::string_view session_id,
                                               std::string_view operation_id, const ChatOperationLedgerEntry& expected,
                                               std::int64_t reopened_at);

// The agent-side id of the user-message item that carried the operation:
// recorded once, confirmed when equal, refused when different.
Outcome<std::optional<std::string>> durable_user_message_item_id(const Repo& repo, std::string_view session_id,
                                                                 std::string_view operation_id);
Outcome<void> persist_user_message_item_identity(const Repo& repo, std::string_view session_id,
                                                 std::string_view operation_id, std::string_view item_id);
// Item id -> operation id over the session's sent rows; an item id claimed by
// two operations maps to neither.
Outcome<std::map<std::string, std::string>> recover_canonical_user_operation_ids(const Repo& repo,
                                                                                 std::string_view session_id);
void apply_recovered_user_operation_ids(std::vector<contracts::ChatTimelineEntry>& entries,
                                        const std::map<std::string, std::string>& operation_ids);

} // namespace tovalo::chat::operation_ledger::repository
