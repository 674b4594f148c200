// Whether an accepted send still has a run that owns it.
#pragma once

#include "chat/contracts/runs.hpp"

#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::ledger {

// The result names a run id and one of `runs` has it for a session of the
// scope (the session itself or one with the same base session id); false for
// a result without a run id.
bool accepted_result_has_live_owner_in_runs(std::string_view session_id, const contracts::ChatSendResult& result,
                                            const std::vector<contracts::ChatActiveRun>& runs);

// The same against a fresh snapshot of the active runs.
bool accepted_result_has_live_owner(std::string_view session_id, const contracts::ChatSendResult& result);

} // namespace tovalo::chat::outbox::service::ledger
