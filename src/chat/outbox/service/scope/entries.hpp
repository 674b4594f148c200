// The list changes that follow the fate of operations in a session's outbox
// scope: steering that never reached the agent, and committed operations.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::scope {

using OperationIds = std::set<std::string, std::less<>>;

inline constexpr std::string_view kUncommittedSteerError =
    "The active run stopped before this message reached the agent. Review and send it again.";

// Every entry of those operations without a handoff, or whose handoff is
// dedicated, is held with the text above; a handoff still requested or
// replay-authorized belongs to stop-and-send-now and is left alone.
std::vector<model::records::WorkspaceChatOutboxEntry> requeue_uncommitted_steer_entries(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, const OperationIds& operation_ids,
    std::int64_t now);

// Every entry of the operation leaves the list.
std::vector<model::records::WorkspaceChatOutboxEntry> remove_committed_operation_entries(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::string_view operation_id);

} // namespace tovalo::chat::outbox::service::scope
