/*
 * Decides whether the run that accepted an operation is still active, by matching the result's run
 * id and then the session against the registered runs.
 */
#include "chat/outbox/service/ledger/live_owner.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>

namespace tovalo::chat::outbox::service::ledger {

bool accepted_result_has_live_owner_in_runs(std::string_view session_id, const contracts::ChatSendResult& result,
                                            const std::vector<contracts::ChatActiveRun>& runs) {
    if (!result.run_id || runs.empty()) return false;
    const auto base = utils::sessions::base_session_id(session_id);
    return std::any_of(runs.begin(), runs.end(), [&](const contracts::ChatActiveRun& run) {
        if (run.run_id != *result.run_id) return false;
        // The run id alone is not enough. The session must be the same or share its base id, so a
        // run registered under a related session of the same base also counts as the owner.
        return run.app_session_id == session_id || utils::sessions::base_session_id(run.app_session_id) == base;
    });
}

bool accepted_result_has_live_owner(std::string_view session_id, const contracts::ChatSendResult& result) {
    // Answers before the registry is asked, since a result without a run id cannot match.
    if (!result.run_id) return false;
    return accepted_result_has_live_owner_in_runs(session_id, result, runs::registry::list_active_chat_runs());
}

} // namespace tovalo::chat::outbox::service::ledger
