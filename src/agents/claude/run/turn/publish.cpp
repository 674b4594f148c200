/*
 * Writes the changed rows of a projection into the stored live overlay, then schedules a refresh
 * and, if something was written, sends a chat event. StreamedPublishing decides when: admit holds
 * back a target that comes too soon, due_at gives the time to wake, take_due and take_all hand
 * held targets over, and published must be called with each publish to restart the interval. It
 * keeps times and targets but no rows, so a held target goes out with whatever its projection has
 * by then.
 */
#include "agents/claude/run/turn/publish.hpp"

#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/live_timeline/refresh/refresh.hpp"
#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::claude::run::turn {

namespace {

std::int64_t publish_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(since.count(), 0);
}

} // namespace

platform::async::Task<Result<void>> publish(projection::Projection& projection, PublishTarget target,
                                            history::settlement::OverlayLimits& limits) {
    auto changes = projection.live_blocks(target.run_id, target.directory);
    auto& rows = changes.first;
    auto& removed = changes.second;
    if (rows.empty() && removed.empty()) co_return Result<void>{};
    // A subagent's rows go to its own target, the turn's own rows to the one named by the app
    // session.
    const std::string timeline_target = target.thread_target.value_or(target.app_session_id);
    auto outcome = co_await chat::runs::live_timeline::overlay::recording::persistence::persist_live_timeline_overlay(
        target.app, target.app_session_id, timeline_target, target.native_session_id, std::move(rows),
        std::move(removed));
    if (!outcome) co_return Err(std::move(outcome).error());

    std::vector<std::string> stored_keys;
    stored_keys.reserve(outcome->snapshot.blocks.size());
    for (const auto& block : outcome->snapshot.blocks) stored_keys.push_back(block.settlement.identity_key);
    // Done only after the write succeeded, with the keys of the snapshot it returned, so the
    // projection learns what the overlay really holds.
    projection.stored(stored_keys);
    limits.observe(target.app, target.app_session_id, timeline_target, stored_keys.size());

    chat::runs::live_timeline::refresh::schedule_active_run_live_refresh(
        *target.app, target.app_session_id, target.run_id, false,
        {chat::runs::live_timeline::refresh::TargetPublication{timeline_target, false}});

    // An overlay that was not written sends no event; the refresh above is scheduled either way.
    if (outcome->written) {
        nlohmann::json event{{"event", "blocks"}, {"appSessionId", target.app_session_id}};
        if (target.thread_target) event["threadId"] = *target.thread_target;
        event["timestamp"] = publish_now_ms();
        event["liveOverlay"] = db_utils::live_timeline_overlay_repository::into_value(
            db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(outcome->snapshot)));
        chat::runs::stream_events::emit_chat_stream_event(*target.app, std::move(event));
    }
    co_return Result<void>{};
}

bool StreamedPublishing::admit(const Target& target, MonoTime now) {
    const auto last = last_.find(target);
    if (last == last_.end() || now - last->second >= chat::runs::stream_events::kStreamedRowInterval) return true;
    held_.insert(target);
    return false;
}

void StreamedPublishing::published(const Target& target, MonoTime now) {
    last_.insert_or_assign(target, now);
    held_.erase(target);
}

std::optional<StreamedPublishing::MonoTime> StreamedPublishing::due_at() const {
    std::optional<MonoTime> earliest;
    for (const auto& target : held_) {
        const auto last = last_.find(target);
        // A held target without a publish time gets the clock's zero time, which makes it due at
        // once.
        const MonoTime due = last == last_.end() ? MonoTime{} : last->second + chat::runs::stream_events::kStreamedRowInterval;
        if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
}

std::vector<StreamedPublishing::Target> StreamedPublishing::take_due(MonoTime now) {
    std::vector<Target> due;
    for (auto target = held_.begin(); target != held_.end();) {
        const auto last = last_.find(*target);
        if (last == last_.end() || now - last->second >= chat::runs::stream_events::kStreamedRowInterval) {
            due.push_back(*target);
            // erase returns the next element; the erased iterator itself must not be advanced.
            target = held_.erase(target);
        } else {
            ++target;
        }
    }
    return due;
}

// Ignores the interval but leaves the publish times, so a later streamed change is still measured
// against them.
std::vector<StreamedPublishing::Target> StreamedPublishing::take_all() {
    std::vector<Target> all(held_.begin(), held_.end());
    held_.clear();
    return all;
}

} // namespace tovalo::agents::claude::run::turn
