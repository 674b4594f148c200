/*
 * Rewrites the stored outbox after a send attempt, either returning the claimed entry to the queue
 * or removing it once delivered. The return variants all pass through return_sending_entry and
 * differ in the error, hold reason, time stamp and auto_drain flag they set. A return changes only
 * an entry that still equals the caller's copy, while a removal goes by its two ids. Every write
 * yields the resulting entries, from which the caller decides whether the drain goes on.
 */
#include "chat/outbox/service/send_attempt/recovery.hpp"

#include "chat/outbox/storage/persistence.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::send_attempt::recovery {

namespace {

using model::records::WorkspaceChatOutboxStatus;
namespace persistence = storage::persistence;

// Built here, not in the coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
persistence::EntriesChange sending_entry_return(Entry expected, std::int64_t now_ms, bool auto_drain,
                                                std::optional<std::string> error,
                                                std::optional<std::string> hold_reason) {
    return [expected = std::move(expected), now_ms, auto_drain, error = std::move(error),
            hold_reason = std::move(hold_reason)](Entries entries) {
        for (auto& entry : entries) {
            // Every entry passes through, and those not equal to the expected one come back
            // unchanged. The texts are copied per entry, because the callback keeps its own.
            entry = recover_sending_entry_if_current(std::move(entry), expected, now_ms, auto_drain, error,
                                                     hold_reason);
        }
        return entries;
    };
}

} // namespace

Entry recover_sending_entry_if_current(Entry entry, const Entry& expected, std::int64_t now_ms, bool auto_drain,
                                       std::optional<std::string> error, std::optional<std::string> hold_reason) {
    // A caller's copy that is queued was never claimed: nothing of it to return.
    if (expected.status == WorkspaceChatOutboxStatus::Queued || !(entry == expected)) return entry;
    // With auto_drain false the result is queued but held; with true the next drain may claim it
    // again.
    entry.status = WorkspaceChatOutboxStatus::Queued;
    entry.auto_drain = auto_drain;
    // Assigned even when empty, so texts from an earlier attempt do not survive.
    entry.error = std::move(error);
    entry.hold_reason = std::move(hold_reason);
    entry.updated_at = now_ms;
    return entry;
}

// If no stored entry matches, no entry is altered and the call still succeeds; the caller cannot
// tell this from the result alone.
platform::async::Task<Result<Entries>> return_sending_entry(std::optional<std::string> error,
                                                            std::optional<std::string> hold_reason,
                                                            std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string session_id, Entry expected,
                                                            std::int64_t now_ms, bool auto_drain) {
    auto change = sending_entry_return(std::move(expected), now_ms, auto_drain, std::move(error),
                                       std::move(hold_reason));
    auto written = co_await persistence::mutate_session_entries_by(std::move(app), std::move(session_id), false,
                                                                   std::move(change));
    co_return written;
}

// Holds the entry by passing false for auto_drain. The hold reason is cleared, and the error is
// replaced by the given text or by none.
platform::async::Task<Result<Entries>> update_sending_entry_after_failure(
    std::optional<std::string> error, std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    Entry expected, std::int64_t now_ms) {
    auto written = co_await return_sending_entry(std::move(error), std::nullopt, std::move(app),
                                                 std::move(session_id), std::move(expected), now_ms, false);
    co_return written;
}

platform::async::Task<Result<Entries>> return_sending_entry_to_automatic_queue(
    std::string hold_reason, std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, Entry expected,
    std::int64_t now_ms) {
    // Read before expected is moved into the call below. An entry in the Dedicated stage goes back
    // with auto_drain false, so the automatic drain does not pick it up; one without a handoff, or
    // in another stage, gets true.
    const bool dedicated =
        expected.handoff && expected.handoff->phase == model::records::WorkspaceChatOutboxHandoffStage::Dedicated;
    auto written = co_await return_sending_entry(std::nullopt, std::move(hold_reason), std::move(app),
                                                 std::move(session_id), std::move(expected), now_ms, !dedicated);
    co_return written;
}

// The claimed copy finds the stored entry, and the earlier copy supplies the values to restore.
// The old updated_at is put back too, so the refused attempt leaves no newer time on the entry.
platform::async::Task<Result<Entries>> return_sending_entry_as_before_claim(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::string session_id, Entry claimed,
                                                                          Entry before_claim) {
    auto written = co_await return_sending_entry(std::move(before_claim.error), std::move(before_claim.hold_reason),
                                                 std::move(app), std::move(session_id), std::move(claimed),
                                                 before_claim.updated_at, before_claim.auto_drain);
    co_return written;
}

// Matches by ids rather than by full equality, so a delivered entry is removed even if another of
// its fields changed during the send.
platform::async::Task<Result<Entries>> remove_outbox_entry_after_success(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string session_id, Entry delivered) {
    auto written = co_await persistence::mutate_session_entries_by(
        std::move(app), std::move(session_id), false, [delivered = std::move(delivered)](Entries entries) {
            return remove_delivered_entry_from_snapshot(std::move(entries), delivered.queue_id,
                                                        delivered.operation_id);
        });
    co_return written;
}

// Both ids must match. After delivery of q1 with operation a, an entry q1 with operation b stays.
// If nothing matches, the list is returned as it came.
Entries remove_delivered_entry_from_snapshot(Entries entries, std::string_view queue_id,
                                             std::string_view operation_id) {
    std::erase_if(entries, [&](const Entry& entry) {
        return entry.queue_id == queue_id && entry.operation_id == operation_id;
    });
    return entries;
}

} // namespace tovalo::chat::outbox::service::send_attempt::recovery
