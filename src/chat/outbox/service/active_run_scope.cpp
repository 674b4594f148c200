/*
 * Decides whether a session's scope is free, owned by one run or blocked, from the pending
 * cancellations and the active runs in the registry, keeping nothing between calls.
 */
#include "chat/outbox/service/active_run_scope.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "utils/sessions/identifiers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovalo::chat::outbox::service {

using utils::sessions::base_session_id;

OutboxActiveRunScope resolve_outbox_active_run_scope(std::string_view session_id) {
    const auto base = base_session_id(session_id);
    // Checked first, so a scope with one active run and a pending cancellation is blocked, not
    // owned.
    if (runs::registry::pending_outbox_run_cancellations(base) != 0) return OutboxActiveRunScope::blocked();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& run : runs::registry::list_active_chat_runs()) {
        if (run.app_session_id == session_id || base_session_id(run.app_session_id) == base) {
            pairs.emplace_back(std::move(run.app_session_id), std::move(run.run_id));
        }
    }
    // Sorting brings equal pairs together, as unique needs. The same session and run listed twice
    // count as one; one run id under two sessions counts as two.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (pairs.empty()) return OutboxActiveRunScope::free();
    if (pairs.size() > 1) return OutboxActiveRunScope::blocked();
    return OutboxActiveRunScope::owned({std::move(pairs.front().first), std::move(pairs.front().second)});
}

bool session_has_active_run(std::string_view session_id) {
    return resolve_outbox_active_run_scope(session_id).kind != OutboxActiveRunScope::Kind::Free;
}

} // namespace tovalo::chat::outbox::service
