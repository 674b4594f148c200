// The next entry a drain sends: the head of the automatically drained queue,
// after messages from other sessions that need the user's approval are held in
// place (still queued, no longer drained, with the reason the interface
// shows). Each hold is its own read-modify-write; nothing is locked between
// holds or while the addressed session is read.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::drain::holds {

using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;

struct NextDrainable {
    Entries entries;            // the given list, or the list as stored by the last hold
    std::optional<Entry> next;  // none: nothing is drainable
};

// A lookup or storage error ends the call; the holds written before it stay.
platform::async::Task<Result<NextDrainable>> next_drainable_entry(Entries entries,
                                                                  std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string session_id);

// The stored entry still equal to `candidate` in every field becomes a copy of
// it without auto-drain and with `hold_reason`; every other entry stays.
Entries hold_candidate_in_place(Entries entries, const Entry& candidate, const std::string& hold_reason);

} // namespace tovalo::chat::outbox::service::drain::holds
