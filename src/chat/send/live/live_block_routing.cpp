/*
 * Settles the thread that owns a batch and records the batch as one timeline target. The emission
 * code calls the resolver first and passes its result on as the canonical thread of the recording.
 */
#include "chat/send/live/live_block_routing.hpp"

#include "agents/dispatch/runs.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::send::live::live_block_routing {

Result<std::string> resolve_canonical_thread_id(std::string_view app_session_id, std::string_view run_id,
                                                const std::optional<std::string>& canonical_thread_id) {
    std::optional<std::string> thread = canonical_thread_id;
    // The fallback applies to an absent thread only. A caller that passes "  " gets the conflict
    // below, even when the agent turn has a thread.
    if (!thread) thread = agents::dispatch::runs::agent_turn_thread_id(app_session_id, run_id);
    if (!thread) return Err(AppError::conflict(std::string(kNoCanonicalThreadAuthority)));
    std::string trimmed(utils::text::trim(*thread));
    if (trimmed.empty()) return Err(AppError::conflict(std::string(kNoCanonicalThreadAuthority)));
    return trimmed;
}

platform::async::Task<Result<std::vector<PersistedLiveTimelineTarget>>> record_live_timeline_blocks_for_active_run(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string timeline_target,
    std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows) {
    // The target name is copied here because the result entry below still needs it.
    auto outcome = co_await runs::live_timeline::overlay::recording::persistence::persist_live_timeline_overlay(
        std::move(app), std::move(app_session_id), timeline_target, std::move(canonical_thread_id), std::move(rows),
        {});
    if (!outcome) co_return Err(std::move(outcome).error());
    std::vector<PersistedLiveTimelineTarget> targets;
    // The last value marks the target as no watched child, so the emission counts it among the
    // run's own refreshes.
    targets.push_back({std::move(timeline_target), std::move(outcome->snapshot), outcome->written, false});
    co_return targets;
}

} // namespace tovalo::chat::send::live::live_block_routing
