#include "chat/outbox/service/ledger/live_owner.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "utils/sessions/identifiers.hpp"

namespace tovalo::chat::outbox::service::ledger {

bool accepted_result_has_live_owner(std::string_view session_id, const contracts::ChatSendResult& result) {
    if (!result.run_id) return false;
    const auto base = utils::sessions::base_session_id(session_id);
    for (const auto& run : runs::registry::list_active_chat_runs()) {
        if (run.run_id != *result.run_id) continue;
        if (run.app_session_id == session_id || utils::sessions::base_session_id(run.app_session_id) == base) {
            return true;
        }
    }
    return false;
}

} // namespace tovalo::chat::outbox::service::ledger
