#include "chat/outbox/service/drain/holds/holds.hpp"

#include "chat/outbox/storage/persistence.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "platform/async/runtime.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::drain::holds {

namespace {

namespace holds_persistence = storage::persistence;
using model::records::WorkspaceChatOutboxStatus;

// Built here, not in a coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
holds_persistence::EntriesChange candidate_hold(Entry candidate, std::string hold_reason) {
    return [candidate = std::move(candidate), hold_reason = std::move(hold_reason)](Entries entries) {
        return hold_candidate_in_place(std::move(entries), candidate, hold_reason);
    };
}

const Entry* first_candidate(const Entries& entries) {
    const auto found = std::find_if(entries.begin(), entries.end(), [](const Entry& entry) {
        return entry.auto_drain && entry.status == WorkspaceChatOutboxStatus::Queued;
    });
    return found == entries.end() ? nullptr : &*found;
}

} // namespace

Entries hold_candidate_in_place(Entries entries, const Entry& candidate, const std::string& hold_reason) {
    for (auto& entry : entries) {
        // The whole entry, not only its ids and state: a message the user
        // approved or edited since the policy was asked keeps that change, and
        // the rescan asks again about it.
        if (!(entry == candidate)) continue;
        entry.auto_drain = false;
        entry.hold_reason = hold_reason;
    }
    return entries;
}

platform::async::Task<Result<NextDrainable>> next_drainable_entry(Entries entries,
                                                                  std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string session_id) {
    for (;;) {
        const auto* candidate = first_candidate(entries);
        if (!candidate) co_return NextDrainable{std::move(entries), std::nullopt};
        Entry next = *candidate;
        if (!next.session_message) co_return NextDrainable{std::move(entries), std::move(next)};
        // The addressed session is the one stored under the entry's base
        // session id; a missing one holds the message with its own reason.
        auto update = co_await session_messages::policy::delivery_update(app, next);
        if (!update) co_return Err(std::move(update).error());
        if (!*update || !(*update)->hold_reason) co_return NextDrainable{std::move(entries), std::move(next)};
        auto held = co_await holds_persistence::mutate_session_entries_by(
            app, session_id, false, candidate_hold(std::move(next), std::move(*(*update)->hold_reason)));
        if (!held) co_return Err(std::move(held).error());
        entries = std::move(*held);
    }
}

} // namespace tovalo::chat::outbox::service::drain::holds
