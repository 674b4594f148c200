// Whether an accepted send still has a run that owns it.
#pragma once

#include "chat/contracts/runs.hpp"

#include <string_view>

namespace tovalo::chat::outbox::service::ledger {

// The result names a run id and an active run of the session's base scope has
// it; false for a result without a run id.
bool accepted_result_has_live_owner(std::string_view session_id, const contracts::ChatSendResult& result);

} // namespace tovalo::chat::outbox::service::ledger
