// The operation ledger's in-memory fallback: where a ledger entry goes when its
// durable write fails, so that later reads in this process still see it (an
// operation recorded as sent is never sent twice). At most 256 entries; a
// "sent" entry is never evicted. Any thread; the lock is held only for one map
// operation.
#pragma once

#include "chat/contracts/runs.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::operation_ledger::memory {

using contracts::ChatOperationLedgerEntry;
using Key = contracts::OperationFallbackKey;

// Whether a write of `next` may replace a recorded `current` status: "sent" is
// final, "canceled" never goes back to "sending", "sending" never becomes
// "failed"; everything else, and the same status again, may.
bool operation_ledger_status_update_is_allowed(std::string_view current, std::string_view next);

Key operation_ledger_key(std::string_view session_id, std::string_view operation_id);

std::optional<ChatOperationLedgerEntry> operation_ledger_memory_fallback(const Key& key);
// A present entry that the rule keeps against `entry` stays (success). A new
// key into a full map evicts the oldest entry that is not "sent", or fails
// with the full-of-sent-authority text.
std::expected<void, std::string> store_operation_ledger_memory_fallback(Key key, ChatOperationLedgerEntry entry);
void remove_operation_ledger_memory_fallback(const Key& key);
// The session ids holding an entry for `operation_id` within the base scope of
// `session_id`.
std::vector<std::string> operation_ledger_memory_fallback_session_ids_for_scope(std::string_view session_id,
                                                                                std::string_view operation_id);
// Every entry whose session's base session id is exactly `base_session_id`.
void remove_operation_ledger_memory_fallback_for_base_session(std::string_view base_session_id);

#ifdef TOVALO_TEST_SEAMS
// For tests: empties the map, as at start.
void clear_operation_ledger_memory_fallback_for_tests();
#endif

} // namespace tovalo::chat::operation_ledger::memory
