/*
 * Writes the ledger entry for each stage of a send, and takes an acceptance back when the send is
 * to be replayed. The sending, sent and completed stages build an entry and write it without
 * loading the stored one. Acceptance and revocation load the stored entry first and decide from it
 * whether to write at all. No state is kept here between calls, so the stored entry is all that
 * one stage knows of another.
 */
#include "chat/send/operation_persistence.hpp"

#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/step_hook.hpp"

#include <utility>

namespace tovalo::chat::send::operation_persistence {

namespace {

namespace ledger = operation_ledger::repository;
using contracts::ChatOperationLedgerEntry;
using contracts::ChatSendResult;

// Leaves the admission digest and ownership at their defaults; only the acceptance stage fills
// them in afterwards.
ChatOperationLedgerEntry entry_of(std::string_view status, std::optional<ChatSendResult> result, std::int64_t at) {
    ChatOperationLedgerEntry entry;
    entry.status = std::string(status);
    entry.result = std::move(result);
    entry.updated_at = at;
    return entry;
}

// Runs on the calling thread, so it is called from inside a blocking task. Without an operation id
// there is no key to store under, and the default Written means success.
Written write(const db_utils::SettingsRepository& settings, const std::string& session_id,
              const std::optional<std::string>& operation_id, const ChatOperationLedgerEntry& entry) {
    if (!operation_id) return {};
    auto written = ledger::persist_operation_ledger_entry(settings, session_id, *operation_id, entry);
#ifdef TOVALO_TEST_SEAMS
    // Reached only after a successful write, under a name made from the status, so a test can stop
    // at the point where the entry is already stored.
    if (written) utils::seams::reached_step("ledger." + entry.status);
#endif
    return written;
}

// Plain functions, not coroutines: g++ 12 frees the captures of a lambda
// written in a coroutine's body twice.
platform::async::Task<Written> write_on_blocking_pool(Settings settings, std::string session_id,
                                                      std::optional<std::string> operation_id,
                                                      ChatOperationLedgerEntry entry) {
    // The lambda owns everything it uses, because it can run after this function has returned; the
    // shared pointer keeps the repository alive until then. settings must not be null even without
    // an operation id, since it is dereferenced before write() checks the id.
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id),
                                            operation_id = std::move(operation_id), entry = std::move(entry)] {
        return write(*settings, session_id, operation_id, entry);
    });
}

// Decides whether a stored entry outranks a new acceptance. Canceled and sent entries win whatever
// their time. A sending entry wins only if it already holds an acceptance at least as new: with a
// stored updated_at of 2000, an acceptance at 1500 or 2000 is skipped and one at 2500 replaces it.
// A plain sending entry has no result and so never blocks an acceptance, even with a later time.
bool keeps_current_acceptance(const ChatOperationLedgerEntry& current, std::int64_t accepted_at) {
    namespace status = operation_ledger::status;
    if (current.status == status::kCanceled || current.status == status::kSent) return true;
    return current.status == status::kSending && current.result && current.result->accepted_at &&
           current.updated_at >= accepted_at;
}

// All three ids must match, so that an acceptance by another run, or by another turn of the same
// thread, is not taken for this one.
bool accepted_by(const ChatOperationLedgerEntry& current, const std::string& run_id, const std::string& thread_id,
                 const std::string& turn_id) {
    return current.status == operation_ledger::status::kSending && current.result && current.result->accepted_at &&
           current.result->run_id == run_id && current.result->thread_id == thread_id &&
           current.result->turn_id == turn_id;
}

} // namespace

platform::async::Task<Written> persist_sending_operation_if_needed(Settings settings, std::string session_id,
                                                                   std::optional<std::string> operation_id,
                                                                   std::int64_t now_ms) {
    return write_on_blocking_pool(std::move(settings), std::move(session_id), std::move(operation_id),
                                  entry_of(operation_ledger::status::kSending, std::nullopt, now_ms));
}

platform::async::Task<Written> persist_accepted_operation_if_needed(
    Settings settings, std::string session_id, std::optional<std::string> operation_id, std::string run_id,
    std::string thread_id, std::string turn_id, std::int64_t accepted_at,
    std::optional<std::string> admission_input_digest,
    std::optional<contracts::ChatAdmissionOwnership> admission_ownership) {
    ChatSendResult result;
    result.status = contracts::ChatSendStatus::Sending;
    // Copied, not moved: the lambda below still needs the id as the ledger key.
    result.operation_id = operation_id;
    result.run_id = std::move(run_id);
    result.thread_id = std::move(thread_id);
    result.turn_id = std::move(turn_id);
    result.accepted_at = accepted_at;
    // The acceptance time also becomes updated_at, which is the value the next acceptance is
    // compared with in keeps_current_acceptance().
    auto entry = entry_of(operation_ledger::status::kSending, std::move(result), accepted_at);
    entry.admission_input_digest = std::move(admission_input_digest);
    entry.admission_ownership = admission_ownership;
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id),
                                            operation_id = std::move(operation_id),
                                            entry = std::move(entry)]() -> Written {
        if (!operation_id) return {};
        // Load, check and write share one blocking task, so the decision rests on the entry as it
        // was just before the write. A failed load ends the stage with its error and writes
        // nothing.
        auto current = ledger::load_operation_ledger_entry(*settings, session_id, *operation_id);
        if (!current) return std::unexpected(std::move(current).error());
        if (*current && keeps_current_acceptance(**current, entry.updated_at)) return {};
        auto written = ledger::persist_operation_ledger_entry(*settings, session_id, *operation_id, entry);
        if (written) utils::seams::reached_step("ledger.accepted");
        return written;
    });
}

platform::async::Task<Written> persist_sent_operation_if_needed(Settings settings, std::string session_id,
                                                                std::optional<std::string> operation_id,
                                                                ChatSendResult result, std::int64_t now_ms) {
    return write_on_blocking_pool(std::move(settings), std::move(session_id), std::move(operation_id),
                                  entry_of(operation_ledger::status::kSent, std::move(result), now_ms));
}

platform::async::Task<Written> persist_completed_operation_if_needed(Settings settings, std::string session_id,
                                                                     std::optional<std::string> operation_id,
                                                                     ChatSendResult result, std::int64_t now_ms) {
    // Read before result is moved: the order in which the arguments of the call below are
    // evaluated is not fixed.
    const auto status = contracts::to_string(result.status);
    return write_on_blocking_pool(std::move(settings), std::move(session_id), std::move(operation_id),
                                  entry_of(status, std::move(result), now_ms));
}

platform::async::Task<Revocation> revoke_accepted_operation_for_replay(Settings settings, std::string session_id,
                                                                       std::string operation_id, std::string run_id,
                                                                       std::string thread_id, std::string turn_id,
                                                                       std::int64_t now_ms) {
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id),
                                            operation_id = std::move(operation_id), run_id = std::move(run_id),
                                            thread_id = std::move(thread_id), turn_id = std::move(turn_id),
                                            now_ms]() -> Revocation {
        auto current = ledger::load_operation_ledger_entry(*settings, session_id, operation_id);
        if (!current) return std::unexpected(std::move(current).error());
        // A missing entry and one that is not accepted by these ids both answer false and stay
        // untouched. If turn "a" was accepted and the call names turn "b", nothing is written.
        if (!*current || !accepted_by(**current, run_id, thread_id, turn_id)) return false;
        // The new entry has no result, so the acceptance is gone from it. A second revocation with
        // the same ids then finds nothing to match and answers false, and a later acceptance is
        // not held back by the old one's time.
        auto written = ledger::persist_operation_ledger_entry(
            *settings, session_id, operation_id, entry_of(operation_ledger::status::kSending, std::nullopt, now_ms));
        if (!written) return std::unexpected(std::move(written).error());
        return true;
    });
}

} // namespace tovalo::chat::send::operation_persistence
