#include "chat/entrypoints/abort/abort.hpp"

#include "chat/runs/registry/active_runs.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::abort {

namespace registry = runs::registry;

bool mark_run_aborted_if_active(std::string_view session_id, std::string_view run_id) {
    if (registry::active_chat_run_id(session_id) != run_id) return false;
    registry::record_aborted_chat_run(run_id);
    return true;
}

std::expected<bool, std::string> finish_aborted_active_turn(std::string_view session_id, std::string_view run_id,
                                                            std::expected<bool, std::string> outcome) {
    if (registry::active_chat_run_id(session_id) != run_id) return true;
    if (!outcome) return outcome;
    // The stop is activity: the run must not look stale while it winds down,
    // and an earlier assistant segment no longer counts for it.
    registry::refresh_aborted_chat_run(session_id, run_id, registry::chat_run_clock_ms());
    return true;
}

} // namespace tovalo::chat::entrypoints::abort
