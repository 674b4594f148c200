/*
 * Looks for proof that an operation was already sent under some session id of the same base, and
 * completes the record that proves it. Candidates come from the stored rows and the memory
 * fallback, sorted so that the likeliest proof is read first. The first one with sent authority is
 * repaired, written back under its own id and returned, which ends the search.
 */
#include "chat/operation_ledger/aliases.hpp"

#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/status.hpp"
#include "platform/async/runtime.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tovalo::chat::operation_ledger::aliases {

namespace {

// The result points into `rows` and is valid only while that vector is unchanged.
const db_utils::OperationLedgerSessionRow* first_row_of(const std::vector<db_utils::OperationLedgerSessionRow>& rows,
                                                        std::string_view session_id) {
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [session_id](const auto& row) { return row.app_session_id == session_id; });
    return found == rows.end() ? nullptr : &*found;
}

} // namespace

// The requested id is a candidate even without a row. Example: for "s" with a "failed" row and
// "s::skills-agent" with a "sent" row, the scoped id comes first and "s" second.
std::vector<std::string> scoped_operation_ledger_candidate_session_ids(
    std::string_view session_id, std::string_view operation_id,
    const std::vector<db_utils::OperationLedgerSessionRow>& rows) {
    const std::string_view base = utils::sessions::base_session_id(session_id);
    std::vector<std::string> ids{std::string(session_id)};
    for (const auto& row : rows) {
        if (utils::sessions::base_session_id(row.app_session_id) == base) ids.push_back(row.app_session_id);
    }
    // An id known only to memory has no row, so it sorts with the unsent ones even if its entry is
    // sent; it is still examined.
    for (auto& held : memory::operation_ledger_memory_fallback_session_ids_for_scope(session_id, operation_id)) {
        ids.push_back(std::move(held));
    }
    // False sorts before true, so both flags are phrased as negatives: "not sent" and "not the
    // requested id".
    const auto key = [&](const std::string& id) {
        const auto* row = first_row_of(rows, id);
        const bool not_sent = !row || !status::operation_has_sent_authority(row->status);
        return std::make_tuple(not_sent, id != session_id, std::string_view(id));
    };
    std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    // `unique` drops only neighbours; this works because equal ids have equal keys and the sort
    // has put them side by side.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

ChatOperationLedgerEntry repaired_sent_entry(std::string_view operation_id, ChatOperationLedgerEntry entry) {
    entry.status = std::string(status::kSent);
    if (!entry.result) {
        contracts::ChatSendResult result;
        result.status = contracts::ChatSendStatus::Sent;
        result.operation_id = std::string(operation_id);
        result.completed_at = entry.updated_at;
        entry.result = std::move(result);
    }
    return entry;
}

Outcome<std::optional<ChatOperationLedgerEntry>> confirm_sent_operation_for_scope(
    const db_utils::SettingsRepository& repo, std::string_view session_id, std::string_view operation_id) {
    auto rows = repo.load_operation_ledger_entries_for_operation(operation_id);
    if (!rows) return std::unexpected(rows.error().to_string());
    std::optional<std::string> first_error;
    for (const auto& candidate : scoped_operation_ledger_candidate_session_ids(session_id, operation_id, *rows)) {
        const auto* row = first_row_of(*rows, candidate);
        auto loaded = repository::load_operation_ledger_entry(repo, candidate, operation_id);
        std::optional<ChatOperationLedgerEntry> sent;
        if (!loaded) {
            // A stored "sent" row still proves the send when its payload cannot be read.
            if (row && status::operation_has_sent_authority(row->status)) {
                // Only the status and time are known here, so the repair below builds the result
                // from them. The write then replaces the stored payload, which the repository
                // permits after a failed read only for a sent entry.
                ChatOperationLedgerEntry built;
                built.status = std::string(status::kSent);
                built.updated_at = row->updated_at;
                sent = std::move(built);
            } else {
                // Not final yet: if this candidate fails and a later one is sent, the later one is
                // returned and this error is dropped.
                if (!first_error) first_error = std::move(loaded).error();
                continue;
            }
        } else if (*loaded && status::operation_has_sent_authority((*loaded)->status)) {
            sent = std::move(**loaded);
        }
        if (!sent) continue;
        auto repaired = repaired_sent_entry(operation_id, std::move(*sent));
        // Written even when nothing needed repair: a successful write also moves a proof held only
        // in memory into the database. If it fails, the caller gets the error instead of the
        // entry.
        auto written = repository::persist_operation_ledger_entry(repo, candidate, operation_id, repaired);
        if (!written) return std::unexpected(std::move(written).error());
        return std::optional<ChatOperationLedgerEntry>(std::move(repaired));
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return std::optional<ChatOperationLedgerEntry>{};
}

platform::async::Task<Outcome<std::optional<ChatOperationLedgerEntry>>> confirm_sent_operation_for_scope_async(
    std::shared_ptr<db_utils::SettingsRepository> repo, std::string session_id, std::string operation_id) {
    // The closure owns the repository pointer and both strings, because the blocking form takes a
    // reference and views that must outlive its run.
    return platform::async::spawn_blocking(
        [repo = std::move(repo), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return confirm_sent_operation_for_scope(*repo, session_id, operation_id);
        });
}

} // namespace tovalo::chat::operation_ledger::aliases
