/*
 * Keeps ledger entries in the settings database, with the memory fallback behind it. A write
 * checks for sent authority, applies the status rule, carries over the recorded item id and saves;
 * a failed save puts the entry in memory, a successful one clears it from there. A read weighs
 * both places and returns the one that outranks the other. The user-message item id lives only in
 * the stored payload, not in the entry, so code that rewrites a payload has to read it first.
 */
#include "chat/operation_ledger/repository.hpp"

#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/status.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <set>
#include <utility>

namespace tovalo::chat::operation_ledger::repository {

namespace {

constexpr std::string_view kLogTarget = "app::chat::operation_ledger::repository";
// The same keys that payload_json writes; a new payload field has to be added here, there and in
// read_payload.
constexpr std::array<std::string_view, 4> kPayloadFields{"result", "admissionOwnership", "admissionInputDigest",
                                                         "userMessageItemId"};

// OPERATION_LEDGER_PAYLOAD_MUTATION_LOCK. Every write runs on the blocking pool
// and holds it from before its first read until after its last write.
std::mutex& payload_mutation_lock() {
    // Not recursive: code that already holds it must not call persist_operation_ledger_entry,
    // which locks it again.
    static std::mutex lock;
    return lock;
}

std::string stronger_authority(std::string_view operation_id) {
    return fmt::format("Chat operation '{}' already has stronger authority", operation_id);
}

std::string stronger_finalizing_authority(std::string_view operation_id) {
    return fmt::format("Chat operation '{}' already has stronger finalizing authority", operation_id);
}

std::unexpected<std::string> failure(const AppError& error) { return std::unexpected(error.to_string()); }

// The item id recorded in the row's payload; a row without payload or with an
// unreadable payload records none.
Outcome<std::optional<std::string>> recorded_item_id(const Repo& repo, std::string_view session_id,
                                                     std::string_view operation_id) {
    // A failed database read stays an error, so callers can tell "none recorded" from "not known".
    auto row = repo.load_operation_ledger_row(session_id, operation_id);
    if (!row) return failure(row.error());
    if (!*row || !(*row)->result_json) return std::optional<std::string>{};
    auto payload = read_payload(*(*row)->result_json);
    if (!payload) return std::optional<std::string>{};
    return std::move(payload->user_message_item_id);
}

// The caller must hold the payload lock. A sent entry gets past failed reads that stop other
// statuses, so that a send that took place can still be recorded.
Outcome<void> persist_locked(const Repo& repo, std::string_view session_id, std::string_view operation_id,
                             const ChatOperationLedgerEntry& entry) {
    // Covers the whole scope: a sent entry held for "s::skills-agent" stops a "sending" write for
    // "s".
    if (auto guard = reject_weaker_scoped_fallback(session_id, operation_id, entry); !guard) return guard;
    const bool sent = status::operation_has_sent_authority(entry.status);
    auto stored = load_durable_operation_ledger_entry(repo, session_id, operation_id);
    if (!stored) {
        // The state that could not be read might be "sent", so a weaker entry must not overwrite
        // it.
        if (!sent) return std::unexpected(std::move(stored).error());
    } else if (*stored && !memory::operation_ledger_status_update_is_allowed((*stored)->status, entry.status)) {
        // Example: a stored "sending" refuses "failed" but accepts "canceled". Without a row there
        // is nothing to compare, and the write goes on.
        return std::unexpected(stronger_authority(operation_id));
    }
    std::optional<std::string> item_id;
    // The save replaces the whole payload and `entry` has no field for the item id; without this
    // read a status change would erase it.
    auto recorded = recorded_item_id(repo, session_id, operation_id);
    if (recorded) {
        item_id = std::move(*recorded);
    } else if (!sent) {
        return std::unexpected(std::move(recorded).error());
    }
    auto payload = durable_payload_json(entry, item_id);
    if (!payload) return std::unexpected(std::move(payload).error());
    auto written = repo.save_operation_ledger_row(session_id, operation_id, entry.status, *payload, entry.updated_at);
    if (!written) {
        const std::string database_text = written.error().to_string();
        // The caller still gets an error when memory takes the entry: the durable write did fail,
        // but load_operation_ledger_entry can now find the entry. If memory refuses too, both
        // texts are joined.
        auto kept = memory::store_operation_ledger_memory_fallback(memory::operation_ledger_key(session_id, operation_id),
                                                                   entry);
        if (!kept) return std::unexpected(fmt::format("{}; {}", database_text, kept.error()));
        return std::unexpected(database_text);
    }
    // The save has the last word: false means the row was not written, and the fallback is left as
    // it was.
    if (!*written) return std::unexpected(stronger_finalizing_authority(operation_id));
    // The memory map can change without the payload lock, so a sent entry may have appeared since
    // the first check. This has to come before the removal, which could otherwise erase that
    // proof.
    if (auto guard = reject_weaker_scoped_fallback(session_id, operation_id, entry); !guard) return guard;
    // A leftover could outrank the row just written: a held "failed" that is not older beats a
    // stored "sending" on the next load.
    memory::remove_operation_ledger_memory_fallback(memory::operation_ledger_key(session_id, operation_id));
    return {};
}

} // namespace

// Absent values are written as null, so the four keys are present in this order whatever the
// payload holds.
std::string payload_json(const DurableOperationLedgerPayload& payload) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["result"] = payload.result ? contracts::to_ordered_json(*payload.result) : nlohmann::ordered_json();
    out["admissionOwnership"] = payload.admission_ownership
                                    ? nlohmann::ordered_json(contracts::to_string(*payload.admission_ownership))
                                    : nlohmann::ordered_json();
    out["admissionInputDigest"] = platform::json::nullable<nlohmann::ordered_json>(payload.admission_input_digest);
    out["userMessageItemId"] = platform::json::nullable<nlohmann::ordered_json>(payload.user_message_item_id);
    return platform::json::dump(out);
}

Outcome<DurableOperationLedgerPayload> read_payload(std::string_view text) {
    // The inner function lets TRY pass on an AppError; the outer one turns it into the text this
    // namespace returns.
    auto read = [](std::string_view json_text) -> Result<DurableOperationLedgerPayload> {
        auto value = TRY(platform::json::parse(json_text));
        auto r = TRY(platform::json::ObjectReader::open_record(value, kPayloadTypeName, kPayloadFields,
                                                                kPayloadFields.size()));
        DurableOperationLedgerPayload payload;
        if (const auto* result = r.find("result")) payload.result = TRY(contracts::read_stored_send_result(*result));
        if (const auto* ownership = r.find("admissionOwnership")) {
            payload.admission_ownership = TRY(contracts::read_stored_admission_ownership(*ownership));
        }
        payload.admission_input_digest = TRY(r.optional_string("admissionInputDigest"));
        payload.user_message_item_id = TRY(r.optional_string("userMessageItemId"));
        return payload;
    };
    auto payload = read(text);
    if (!payload) return failure(payload.error());
    return std::move(*payload);
}

Outcome<std::optional<std::string>> durable_payload_json(const ChatOperationLedgerEntry& entry,
                                                         const std::optional<std::string>& user_message_item_id) {
    // With nothing to keep, the row gets no payload at all instead of an object of four nulls.
    if (!user_message_item_id && !entry.result && !entry.admission_ownership && !entry.admission_input_digest) {
        return std::optional<std::string>{};
    }
    DurableOperationLedgerPayload payload{entry.result, entry.admission_ownership, entry.admission_input_digest,
                                          user_message_item_id};
    return std::optional<std::string>(payload_json(payload));
}

// Examples with a stored time of 100. Stored "sent": a held "sent" wins at 100 but not at 99, and
// no other status wins. Stored "sending": a held "sent" wins at any time, "failed" or "canceled"
// from 100 on, "sending" never. Any other stored status yields only to a held "sent", whatever its
// time.
bool fallback_should_replace_persisted(const ChatOperationLedgerEntry& memory, const ChatOperationLedgerEntry& stored) {
    const bool memory_sent = status::operation_has_sent_authority(memory.status);
    const bool not_older = memory.updated_at >= stored.updated_at;
    if (stored.status == status::kSent) return memory_sent && not_older;
    if (stored.status == status::kSending) return memory_sent || (memory.status != status::kSending && not_older);
    return memory_sent;
}

Outcome<void> reject_weaker_scoped_fallback(std::string_view session_id, std::string_view operation_id,
                                            const ChatOperationLedgerEntry& entry) {
    if (status::operation_has_sent_authority(entry.status)) return {};
    for (const auto& scoped : memory::operation_ledger_memory_fallback_session_ids_for_scope(session_id, operation_id)) {
        // The ids and each entry are read under separate holds of the memory lock, so an entry may
        // be gone by now; hence the test of `held`.
        auto held = memory::operation_ledger_memory_fallback(memory::operation_ledger_key(scoped, operation_id));
        if (held && status::operation_has_sent_authority(held->status)) {
            return std::unexpected(fmt::format("Chat operation '{}' is already sent", operation_id));
        }
    }
    return {};
}

Outcome<void> persist_operation_ledger_entry(const Repo& repo, std::string_view session_id,
                                             std::string_view operation_id, const ChatOperationLedgerEntry& entry) {
    // Held across check and save, so two writers in this process cannot both pass the status rule
    // against the same old row.
    std::lock_guard lock(payload_mutation_lock());
    return persist_locked(repo, session_id, operation_id, entry);
}

Outcome<std::optional<ChatOperationLedgerEntry>> load_durable_operation_ledger_entry(const Repo& repo,
                                                                                     std::string_view session_id,
                                                                                     std::string_view operation_id) {
    auto row = repo.load_operation_ledger_row(session_id, operation_id);
    if (!row) return failure(row.error());
    if (!*row) return std::optional<ChatOperationLedgerEntry>{};
    ChatOperationLedgerEntry entry;
    entry.status = (*row)->status;
    entry.updated_at = (*row)->updated_at;
    if ((*row)->result_json) {
        auto payload = read_payload(*(*row)->result_json);
        // An unreadable payload fails the whole load although the status is known; a caller that
        // needs just the status has to take it from the row.
        if (!payload) return std::unexpected(std::move(payload).error());
        entry.result = std::move(payload->result);
        entry.admission_ownership = payload->admission_ownership;
        entry.admission_input_digest = std::move(payload->admission_input_digest);
    }
    return std::optional<ChatOperationLedgerEntry>(std::move(entry));
}

Outcome<std::optional<ChatOperationLedgerEntry>> load_operation_ledger_entry(const Repo& repo,
                                                                             std::string_view session_id,
                                                                             std::string_view operation_id) {
    auto stored = load_durable_operation_ledger_entry(repo, session_id, operation_id);
    auto held = memory::operation_ledger_memory_fallback(memory::operation_ledger_key(session_id, operation_id));
    if (!stored) {
        // With the database unreadable, the held entry stands whatever its status; the read error
        // surfaces only when memory has nothing.
        if (held) return held;
        return std::unexpected(std::move(stored).error());
    }
    // Without a row the answer is whatever memory holds, which may be nothing.
    if (!*stored) return held;
    if (held && fallback_should_replace_persisted(*held, **stored)) return held;
    return stored;
}

// Reopens only the exact state the caller saw. False is not an error: it means the operation was
// not reopened because the entry was not canceled, had changed, already has an item id or has no
// row, or because the update did not change exactly one row.
Outcome<bool> reopen_canceled_outbox_operation(const Repo& repo, std::string_view session_id,
                                               std::string_view operation_id, const ChatOperationLedgerEntry& expected,
                                               std::int64_t reopened_at) {
    if (expected.status != status::kCanceled) return false;
    std::lock_guard lock(payload_mutation_lock());
    auto current = load_operation_ledger_entry(repo, session_id, operation_id);
    if (!current) return std::unexpected(std::move(current).error());
    // Compared again under the lock, since another writer may have replaced the entry after the
    // caller read it.
    if (!*current || **current != expected) return false;
    if (auto guard = reject_weaker_scoped_fallback(session_id, operation_id, expected); !guard) {
        return std::unexpected(std::move(guard).error());
    }
    auto item_id = durable_user_message_item_id(repo, session_id, operation_id);
    if (!item_id) return std::unexpected(std::move(item_id).error());
    // The message already reached the agent's history: sending it again would repeat it.
    if (*item_id) return false;
    // Read for its raw payload text, which is passed on unparsed. `current` can come from memory
    // alone, and then there is no row to reopen.
    auto row = repo.load_operation_ledger_row(session_id, operation_id);
    if (!row) return failure(row.error());
    if (!*row) return false;
    auto changed = repo.reopen_canceled_operation_ledger_row(session_id, operation_id, expected.updated_at,
                                                             (*row)->result_json, reopened_at);
    if (!changed) return failure(changed.error());
    if (*changed != 1) return false;
    // Done only after the row has changed. A canceled entry left in memory could otherwise win
    // over a row that now reads "sending".
    memory::remove_operation_ledger_memory_fallback(memory::operation_ledger_key(session_id, operation_id));
    return true;
}

Outcome<std::optional<std::string>> durable_user_message_item_id(const Repo& repo, std::string_view session_id,
                                                                 std::string_view operation_id) {
    // Takes no lock, which is why the reopening above can call it while holding the payload lock.
    return recorded_item_id(repo, session_id, operation_id);
}

// Adds the item id to an existing row and keeps its other payload fields. Both ids are trimmed and
// must not be blank; the session id is used as given.
Outcome<void> persist_user_message_item_identity(const Repo& repo, std::string_view session_id,
                                                 std::string_view operation_id, std::string_view item_id) {
    const std::string_view operation = utils::text::trim(operation_id);
    if (operation.empty()) return std::unexpected(std::string("Chat operation id is required"));
    const std::string_view item = utils::text::trim(item_id);
    if (item.empty()) return std::unexpected(std::string("Chat user-message item id is required"));
    std::lock_guard lock(payload_mutation_lock());
    auto row = repo.load_operation_ledger_row(session_id, operation);
    if (!row) return failure(row.error());
    // An operation without a ledger row gets no identity.
    if (!*row) return {};
    DurableOperationLedgerPayload payload;
    if ((*row)->result_json) {
        auto read = read_payload(*(*row)->result_json);
        // Unlike recorded_item_id, an unreadable payload is an error here: rewriting it would wipe
        // fields that could not be read.
        if (!read) return std::unexpected(std::move(read).error());
        payload = std::move(*read);
    }
    if (payload.user_message_item_id) {
        // Repeating the same id succeeds without a write; a recorded id is never replaced by a
        // different one.
        if (*payload.user_message_item_id == item) return {};
        return std::unexpected(
            fmt::format("Chat operation '{}' already maps to a different user-message item", operation));
    }
    payload.user_message_item_id = std::string(item);
    // The row's own status and time are written back, so recording an identity does not make the
    // entry look newer when times are compared. A failed save is only reported, since a fallback
    // entry has no place for the item id.
    auto written = repo.save_operation_ledger_row(session_id, operation, (*row)->status, payload_json(payload),
                                                  (*row)->updated_at);
    if (!written) return failure(written.error());
    if (!*written) return std::unexpected(stronger_finalizing_authority(operation));
    return {};
}

// Maps each item id to the one sent operation that recorded it; an item claimed by different
// operations is left out, as neither claim can be preferred.
Outcome<std::map<std::string, std::string>> recover_canonical_user_operation_ids(const Repo& repo,
                                                                                 std::string_view session_id) {
    auto rows = repo.load_operation_ledger_payloads_for_session(session_id);
    if (!rows) return failure(rows.error());
    std::map<std::string, std::string> operation_ids;
    std::set<std::string> ambiguous;
    for (const auto& row : *rows) {
        if (!status::operation_has_sent_authority(row.status) || !row.result_json) continue;
        auto payload = read_payload(*row.result_json);
        if (!payload) {
            LOG_WARN(kLogTarget,
                     "Skipping malformed durable chat operation payload for '{}' while restoring timeline identity: {}",
                     row.operation_id, payload.error());
            // One unreadable payload costs only its own row; the other identities are still
            // recovered.
            continue;
        }
        if (!payload->user_message_item_id) continue;
        const std::string& item_id = *payload->user_message_item_id;
        if (utils::text::trim(item_id).empty() || ambiguous.contains(item_id)) continue;
        const auto known = operation_ids.find(item_id);
        if (known == operation_ids.end()) {
            operation_ids.emplace(item_id, row.operation_id);
        } else if (known->second != row.operation_id) {
            operation_ids.erase(known);
            // Remembered so that later rows cannot bring the item back: with op1, op2 and op1
            // claiming the same item, the second row removes it and the third would otherwise add
            // it again.
            ambiguous.insert(item_id);
        }
    }
    return operation_ids;
}

void apply_recovered_user_operation_ids(std::vector<contracts::ChatTimelineEntry>& entries,
                                        const std::map<std::string, std::string>& operation_ids) {
    if (entries.empty() || operation_ids.empty()) return;
    for (auto& entry : entries) {
        // An operation id already present is never overwritten, and an entry without an item id
        // has nothing to look up.
        if (entry.kind != contracts::ChatTimelineEntryKind::UserMessage || entry.operation_id || !entry.item_id) continue;
        const auto found = operation_ids.find(*entry.item_id);
        if (found == operation_ids.end()) continue;
        entry.operation_id = found->second;
        // The entry's id changes along with its operation: "op-7" gives "user-message::op-7". Code
        // that remembered the earlier id will not find the entry under it.
        entry.id = fmt::format("user-message::{}", found->second);
    }
}

} // namespace tovalo::chat::operation_ledger::repository
