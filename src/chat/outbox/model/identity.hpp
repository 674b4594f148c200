// When two outbox entries are the same queued message.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

namespace tovalo::chat::outbox::model::identity {

// Both trimmed ids are non-empty.
bool has_required_outbox_identity(const records::WorkspaceChatOutboxEntry& entry);

// The trimmed operation ids or the trimmed queue ids are equal; a blank id of
// the list's entry never matches.
bool entries_share_outbox_identity(const records::WorkspaceChatOutboxEntry& listed,
                                   const records::WorkspaceChatOutboxEntry& candidate);

} // namespace tovalo::chat::outbox::model::identity
