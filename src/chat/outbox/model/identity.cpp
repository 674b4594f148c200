/*
 * Compares outbox entries by their ids, ignoring surrounding white space and never matching on
 * blank ids.
 */
#include "chat/outbox/model/identity.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::chat::outbox::model::identity {

namespace {

// " q1 " matches "q1", but two blank ids do not match; otherwise entries without ids would all be
// one message.
bool same_nonblank_id(std::string_view listed, std::string_view candidate) {
    const auto trimmed = utils::text::trim(listed);
    return !trimmed.empty() && trimmed == utils::text::trim(candidate);
}

} // namespace

bool has_required_outbox_identity(const records::WorkspaceChatOutboxEntry& entry) {
    return !utils::text::trim(entry.queue_id).empty() && !utils::text::trim(entry.operation_id).empty();
}

// One equal id is enough, even when the other differs.
bool entries_share_outbox_identity(const records::WorkspaceChatOutboxEntry& listed,
                                   const records::WorkspaceChatOutboxEntry& candidate) {
    return same_nonblank_id(listed.operation_id, candidate.operation_id) ||
           same_nonblank_id(listed.queue_id, candidate.queue_id);
}

} // namespace tovalo::chat::outbox::model::identity
