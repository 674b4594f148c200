// The live timeline row of an agent's permission request: shown while it is
// pending and emitted again, under the same id, once the user has decided.
#pragma once

#include "chat/approvals/models.hpp"
#include "chat/presentation/approval_kind.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <optional>
#include <string>

namespace tovalo::chat::presentation::timeline::approvals {

// The working directory and grant root are shown relative to the project or
// the home directory; a working directory that is the project itself is left
// out. Every call draws a fresh live source order, so the decided row sorts
// after the pending one.
models::timeline_blocks::ChatTimelineActivityBlock approval_timeline_block(
    std::string run_id, chat::approvals::models::ChatApprovalRequest request, ChatTimelineApprovalStatus status,
    const std::optional<std::string>& project_root);

} // namespace tovalo::chat::presentation::timeline::approvals
