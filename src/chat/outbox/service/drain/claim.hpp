// The drain's claim of the next entry: a compare-and-set against the entry the
// drain chose earlier.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

#include <cstdint>
#include <vector>

namespace tovalo::chat::outbox::service::drain {

struct ClaimedEntries {
    std::vector<model::records::WorkspaceChatOutboxEntry> entries;
    bool claimed = false;
};

// The head (the first auto-drain entry that is not sending) must still equal
// `expected` in every field; then the first queued auto-drain entry with its
// queue and operation ids becomes sending, without error, updated at `now`.
// Otherwise the list comes back unchanged and nothing is claimed.
ClaimedEntries claim_next_entry_sending_snapshot(std::vector<model::records::WorkspaceChatOutboxEntry> entries,
                                                 const model::records::WorkspaceChatOutboxEntry& expected,
                                                 std::int64_t now);

} // namespace tovalo::chat::outbox::service::drain
