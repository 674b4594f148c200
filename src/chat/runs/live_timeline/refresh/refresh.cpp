/*
 * Runs the periodic task that sends stored timeline overlays again to the relay. Scheduling checks
 * authorization and leaves it to the registry to start a task or update the existing one. Each
 * cycle sleeps, takes the publication counts from the registry, picks the targets whose counts
 * stood still, loads their overlays and emits them. The instance token ties the task to its
 * registry entry: once the entry is gone, retiring or owned by another token, the task ends.
 */
#include "chat/runs/live_timeline/refresh/refresh.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::chat::runs::live_timeline::refresh {

namespace {

namespace overlay_repository = db_utils::live_timeline_overlay_repository;

// The arguments are taken by value and moved into the closure, so the blocking job owns what it
// uses. Loading there keeps database work off the thread that runs the coroutine.
platform::async::Task<Result<overlay_repository::LiveTimelineOverlaySnapshot>> load_refresh_overlay(
    std::shared_ptr<platform::sql::Pool> pool, std::string session_id, std::string target) {
    auto loaded = co_await platform::async::spawn_blocking(
        [pool = std::move(pool), session_id = std::move(session_id), target = std::move(target)] {
            return overlay_repository::LiveTimelineOverlayRepository(pool).load(session_id, target);
        });
    co_return loaded;
}

nlohmann::json refresh_overlay_payload(const LiveRefreshKey& key, const std::string& target,
                                       overlay_repository::LiveTimelineOverlaySnapshot snapshot) {
    // A target equal to the session id stands for the session itself and gets a null threadId; any
    // other target is sent as the thread id.
    return {{"event", "blocks"},
            {"appSessionId", key.app_session_id},
            {"threadId", target == key.app_session_id ? nlohmann::json(nullptr) : nlohmann::json(target)},
            {"timestamp", stream_events::epoch_ms_now()},
            {"liveOverlay", overlay_repository::into_value(overlay_repository::into_wire_snapshot(std::move(snapshot)))}};
}

// Steps 5 to 7 of a cycle: false when the task must end.
platform::async::Task<bool> refresh_quiet_targets(std::shared_ptr<platform::shell::AppHandle> app,
                                                  const LiveRefreshKey& key, std::uint64_t instance_token,
                                                  std::vector<std::string> targets) {
    // All overlays are loaded before anything is sent, so that authorization can be checked after
    // the slow part. The key reference stays valid across the awaits because the calling loop owns
    // the key and waits for this coroutine.
    std::vector<nlohmann::json> payloads;
    auto pool = app->try_state<platform::sql::Pool>();
    for (const auto& target : targets) {
        if (!pool) {
            LOG_ERROR(kLiveRefreshLogTarget, "Could not reload durable live timeline overlay: {}",
                      AppError::internal_error("the database pool is not registered yet").to_string());
            continue;
        }
        auto loaded = co_await load_refresh_overlay(pool, key.app_session_id, target);
        if (!loaded) {
            LOG_ERROR(kLiveRefreshLogTarget, "Could not reload durable live timeline overlay: {}",
                      loaded.error().to_string());
            // One failed load does not stop the others. The target is picked again in the next
            // cycle if its count still has not moved.
            continue;
        }
        payloads.push_back(refresh_overlay_payload(key, target, std::move(*loaded)));
    }
    // True here does not mean that anything was sent: the payloads are dropped, and the loop
    // checks authorization again to decide on retirement.
    if (!live_refresh_key_is_authorized(*app, key)) co_return true;
    for (const auto& payload : payloads) {
        // Ownership is checked before each payload, since a stop or a replacement can happen
        // between two emissions.
        if (!refresher_is_owned(key, instance_token)) {
            remove_retiring_entry_if_owned(key, instance_token);
            co_return false;
        }
        stream_events::emit_chat_relay_timeline_event(*app, payload);
    }
    co_return true;
}

} // namespace

bool live_refresh_key_is_authorized(const platform::shell::AppHandle& app, const LiveRefreshKey& key) {
    if (key.watched_thread) {
        return agents::codex::turns::watched_threads::watched_thread_timeline_is_authorized(
            app, key.app_session_id, key.run_or_thread_id, key.run_or_thread_id, key.run_or_thread_id);
    }
    return registry::active_chat_run_id(key.app_session_id) == key.run_or_thread_id;
}

std::vector<std::string> repair_targets(const TargetGenerations& current, const TargetGenerations& previous) {
    std::vector<std::string> targets;
    for (const auto& [target, count] : current) {
        const auto seen = previous.find(target);
        // With previous {a: 2} and current {a: 2, b: 1, c: 0}, the result is a and c. The new
        // target b moved from 0 to 1, so it was just published and waits for a later cycle.
        if (count == (seen == previous.end() ? 0 : seen->second)) targets.push_back(target);
    }
    return targets;
}

void schedule_active_run_live_refresh(platform::shell::AppHandle& app, std::string_view session_id,
                                      std::string_view run_or_thread_id, bool watched_thread,
                                      const std::vector<TargetPublication>& publications) {
    auto key = LiveRefreshKey::make(session_id, run_or_thread_id, watched_thread);
    if (!live_refresh_key_is_authorized(app, key)) return;
    // The task outlives this call, so it needs shared ownership of the application handle; a plain
    // reference would not keep it alive.
    auto shared = app.weak_from_this().lock();
    if (!shared) {
        LOG_ERROR(kLiveRefreshLogTarget, "Cannot schedule the live refresh: the application handle is not shared");
        return;
    }
    // Both closures capture by reference, which works because the registry calls them only before
    // this call returns. The task itself receives its own copies of the handle, key and token.
    schedule_live_refresher(
        key, publications, [&] { return live_refresh_key_is_authorized(app, key); },
        [&](std::uint64_t token) {
            return platform::async::spawn_with_handle(run_active_run_live_refresh_loop(shared, key, token));
        });
}

platform::async::Task<void> run_active_run_live_refresh_loop(std::shared_ptr<platform::shell::AppHandle> app,
                                                             LiveRefreshKey key, std::uint64_t instance_token) {
    const RefreshAuthorization authorized = [&] { return live_refresh_key_is_authorized(*app, key); };
    TargetGenerations previous;
    while (true) {
        // Sleeping first gives a new task a full interval before its first cycle; the publication
        // that scheduled it has already gone out.
        co_await platform::async::sleep(kLiveRefreshInterval);
        auto current = owned_target_generations(key, instance_token);
        if (!current) {
            remove_retiring_entry_if_owned(key, instance_token);
            co_return;
        }
        auto targets = repair_targets(*current, previous);
        // The counts are remembered even if the cycle then sends nothing, so the next comparison
        // covers one interval only.
        previous = std::move(*current);
        if (authorized()) {
            const bool going_on = co_await refresh_quiet_targets(app, key, instance_token, std::move(targets));
            // On false, the callee has already cleaned up the entry if that was needed.
            if (!going_on) co_return;
            // Unauthorized after the loads: the payloads were dropped; retire below.
            if (authorized()) continue;
        }
        // A false result means that the key became authorized again, and the loop goes on with its
        // next sleep.
        if (retire_if_still_unauthorized(key, instance_token, authorized)) {
            remove_retiring_entry_if_owned(key, instance_token);
            co_return;
        }
    }
}

} // namespace tovalo::chat::runs::live_timeline::refresh
