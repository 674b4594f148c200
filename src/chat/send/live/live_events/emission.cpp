/*
 * Carries a run's entries or ready rows to a stored overlay and a "blocks" stream event. Entries
 * start at emit_live_entries, become rows on a blocking worker and then join the path that ready
 * rows take, ending in emit_live_presentation_blocks_with_status. That function keeps a fixed
 * order: normalize, resolve the canonical thread, record, schedule refreshes, stream. Recording
 * comes first, so a batch that could not be stored is not streamed.
 * build_live_stream_timeline_blocks stands apart: it hands its rows back to the caller.
 */
#include "chat/send/live/live_events/emission.hpp"

#include "agents/codex/child_threads/live_links.hpp"
#include "agents/codex/runs/child_thread_routing.hpp"
#include "chat/presentation/models/builders/build_chat_presentation.hpp"
#include "chat/presentation/models/timeline_blocks/source.hpp"
#include "chat/runs/live_timeline/overlay/normalization.hpp"
#include "chat/runs/live_timeline/refresh/refresh.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_block_routing.hpp"
#include "chat/send/live/stream_blocks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace tovalo::chat::send::live::live_events::emission {

namespace {

namespace overlay_repository = db_utils::live_timeline_overlay_repository;
namespace refresh = runs::live_timeline::refresh;
using runs::live_timeline::overlay::recording::PersistedLiveTimelineTarget;

// The stored snapshot is converted to its wire form before it becomes JSON. An absent thread is
// written as an explicit null, so the key is present in both cases.
nlohmann::json emission_blocks_payload(std::string_view app_session_id, const std::optional<std::string>& thread_id,
                                       std::int64_t timestamp, overlay_repository::LiveTimelineOverlaySnapshot snapshot) {
    return {{"event", "blocks"},
            {"appSessionId", app_session_id},
            {"threadId", thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr)},
            {"timestamp", timestamp},
            {"liveOverlay", overlay_repository::into_value(overlay_repository::into_wire_snapshot(std::move(snapshot)))}};
}

// Splits the targets in two: the run's own timelines share one refresh, and each watched child
// gets its own. It reads the full target list, so it has to run before any target is taken out for
// streaming.
void schedule_emission_refresh(platform::shell::AppHandle& app, const std::string& app_session_id,
                               const std::string& run_id, const std::vector<PersistedLiveTimelineTarget>& targets) {
    // A late batch of a run that has ended or been replaced schedules no refresh for the session's
    // current run.
    if (runs::registry::active_chat_run_id(app_session_id) == run_id) {
        std::vector<refresh::TargetPublication> own;
        for (const auto& target : targets) {
            if (!target.watched_child) own.push_back({target.timeline_target, target.written});
        }
        refresh::schedule_active_run_live_refresh(app, app_session_id, run_id, false, own);
    }
    // Watched children are refreshed whether or not the run is still the active one. The child's
    // timeline target stands where the run id stands in the call above.
    for (const auto& target : targets) {
        if (!target.watched_child) continue;
        refresh::schedule_active_run_live_refresh(app, app_session_id, target.timeline_target, true,
                                                  {{target.timeline_target, target.written}});
    }
}

// Takes out the first target that matches.
template <class Match>
std::optional<PersistedLiveTimelineTarget> take_target(std::vector<PersistedLiveTimelineTarget>& targets, Match match) {
    const auto it = std::find_if(targets.begin(), targets.end(), match);
    if (it == targets.end()) return std::nullopt;
    // The value is moved out before the erase, which invalidates the iterator. The remaining
    // targets keep their order.
    auto taken = std::move(*it);
    targets.erase(it);
    return taken;
}

// Runs a row builder on the blocking pool and turns whatever it throws into error text, so that
// callers handle one kind of failure and no exception from the builder crosses the await. The
// builder must own its data, because it runs on another thread.
template <class Build>
platform::async::Task<std::expected<Rows, std::string>> build_rows_on_worker(Build build) {
    auto built = co_await platform::async::spawn_blocking([build = std::move(build)]() mutable
                                                          -> std::expected<Rows, std::string> {
        try {
            return build();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            // Catches thrown values that do not derive from std::exception and so carry no text to
            // pass on.
            return std::unexpected(std::string("unknown failure"));
        }
    });
    co_return built;
}

} // namespace

std::optional<std::string> live_timeline_source(std::string_view run_id) {
    auto trimmed = presentation::models::timeline_blocks::live_timeline_run_id(run_id);
    if (!trimmed) {
        LOG_ERROR(kEmissionLogTarget, "Rejecting live timeline emission: {}", trimmed.error().display());
        return std::nullopt;
    }
    return std::move(*trimmed);
}

// Passing no thread is what makes this payload address the session's own timeline.
void emit_parent_progress_overlay(platform::shell::AppHandle& app, std::string_view app_session_id,
                                  std::int64_t timestamp, overlay_repository::LiveTimelineOverlaySnapshot snapshot) {
    runs::stream_events::emit_chat_stream_event(
        app, emission_blocks_payload(app_session_id, std::nullopt, timestamp, std::move(snapshot)));
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended; references to a caller's temporaries could dangle by then.
platform::async::Task<void> emit_live_presentation_blocks_with_status(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string run_id,
    std::int64_t timestamp, std::optional<std::string> thread_id, std::optional<std::string> canonical_thread_id,
    Rows blocks, bool without_run_status) {
    auto source = live_timeline_source(run_id);
    if (!source) co_return;
    // From here on the trimmed id is used for normalization, thread lookup, recording and refresh.
    // The reference stays valid because the source lives in the coroutine frame.
    const std::string& run = *source;

    namespace normalization = runs::live_timeline::overlay::normalization;
    Rows rows = without_run_status
                    ? normalization::normalize_live_timeline_blocks(std::move(blocks), std::nullopt)
                    : normalization::normalize_live_timeline_blocks_for_run(
                          *app, app_session_id, run,
                          thread_id ? std::optional<std::string_view>(*thread_id) : std::nullopt, std::move(blocks));
    // With no rows left, the batch ends here: nothing is recorded, refreshed or streamed.
    if (rows.empty()) co_return;

    // This thread says who owns the rows, while thread_id says which timeline shows them; the two
    // may differ.
    auto canonical = live_block_routing::resolve_canonical_thread_id(app_session_id, run, canonical_thread_id);
    if (!canonical) {
        LOG_ERROR(kEmissionLogTarget, "Could not persist live timeline overlay before emission: {}",
                  canonical.error().to_string());
        co_return;
    }

    // With session "s1": no thread gives target "s1" on the active-run road, thread "s1" gives the
    // same, and thread "t1" gives target "t1" on the child road.
    const std::string event_target = thread_id.value_or(app_session_id);
    const bool child_road = thread_id && *thread_id != app_session_id;
    Result<std::vector<PersistedLiveTimelineTarget>> recorded = std::vector<PersistedLiveTimelineTarget>{};
    if (child_road) {
        // The child road may return several targets, such as the child's timeline and the parent
        // session's, which is why the results are searched by name below.
        recorded = co_await agents::codex::runs::child_thread_routing::record_codex_child_thread_live_blocks(
            app, app_session_id, *thread_id, *canonical, run, std::move(rows));
    } else {
        recorded = co_await live_block_routing::record_live_timeline_blocks_for_active_run(
            app, app_session_id, event_target, *canonical, std::move(rows));
    }
    if (!recorded) {
        LOG_ERROR(kEmissionLogTarget, "Could not persist live timeline overlay before emission: {}",
                  recorded.error().to_string());
        co_return;
    }
    auto targets = std::move(*recorded);

    // Scheduled before the written check further down, so a batch that changed nothing still
    // reaches the refresh with its written value. It also precedes take_target, which removes
    // entries from the list.
    schedule_emission_refresh(*app, app_session_id, run, targets);

    if (child_road) {
        // Recording a child's rows can also change the parent session's overlay. That one is
        // streamed first, and only if it was written. On this road the event target differs from
        // the session, so the search below cannot hit the parent.
        auto parent = take_target(targets, [&](const PersistedLiveTimelineTarget& t) {
            return t.timeline_target == app_session_id && t.written;
        });
        if (parent) emit_parent_progress_overlay(*app, app_session_id, timestamp, std::move(parent->snapshot));
    }
    auto event = take_target(targets, [&](const PersistedLiveTimelineTarget& t) { return t.timeline_target == event_target; });
    // Having recorded without error does not prove that the expected timeline is among the
    // results, so its absence is logged and ends the emission.
    if (!event) {
        LOG_ERROR(kEmissionLogTarget, "Live timeline persistence omitted its event target");
        co_return;
    }
    // Unchanged: the windows already hold this overlay.
    if (!event->written) co_return;
    runs::stream_events::emit_chat_stream_event(
        *app, emission_blocks_payload(app_session_id, thread_id, timestamp, std::move(event->snapshot)));
}

// Passes false, so these rows get the normalization for the run.
platform::async::Task<void> emit_live_presentation_blocks(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string app_session_id, std::string run_id,
                                                          std::int64_t timestamp, std::optional<std::string> thread_id,
                                                          std::optional<std::string> canonical_thread_id, Rows blocks) {
    co_await emit_live_presentation_blocks_with_status(std::move(app), std::move(app_session_id), std::move(run_id),
                                                       timestamp, std::move(thread_id), std::move(canonical_thread_id),
                                                       std::move(blocks), false);
}

platform::async::Task<std::expected<Rows, std::string>> build_live_presentation_blocks(
    Entries entries, std::optional<std::string> project_directory, std::string run_id) {
    // The captures are moved in, so the worker owns the entries and strings and does not depend on
    // this coroutine's parameters.
    auto built = co_await build_rows_on_worker(
        [entries = std::move(entries), project_directory = std::move(project_directory), run_id = std::move(run_id)] {
            auto presentation = presentation::models::builders::build_chat_presentation(entries, project_directory);
            return std::move(presentation).into_timeline_blocks(run_id);
        });
    co_return built;
}

platform::async::Task<std::expected<Rows, std::string>> build_live_stream_timeline_blocks(
    Entries entries, std::optional<std::string> project_directory, std::string run_id) {
    // The lambda is mutable because the stream builder takes the entries by move; a const capture
    // would be copied instead.
    auto built = co_await build_rows_on_worker(
        [entries = std::move(entries), project_directory = std::move(project_directory), run_id = std::move(run_id)]() mutable {
            return stream_blocks::build_stream_timeline_blocks_for_entries(
                run_id, std::move(entries), project_directory, stream_blocks::ReplyTextVisibility::FromText);
        });
    co_return built;
}

platform::async::Task<void> emit_live_activity_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string app_session_id, std::string run_id,
                                                       std::optional<std::string> thread_id,
                                                       std::optional<std::string> canonical_thread_id,
                                                       std::optional<std::string> project_directory, Entries entries) {
    co_await emit_live_entries(std::move(app), std::move(app_session_id), std::move(run_id), std::move(thread_id),
                               std::move(canonical_thread_id), std::move(project_directory), std::move(entries),
                               "timeline");
}

platform::async::Task<void> emit_live_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                              std::string app_session_id, std::string run_id,
                                              std::optional<std::string> thread_id,
                                              std::optional<std::string> canonical_thread_id,
                                              std::optional<std::string> project_directory, Entries entries,
                                              std::string_view worker) {
    // Checked before anything else, so a blank run id neither touches the registry nor starts a
    // worker.
    auto source = live_timeline_source(run_id);
    if (!source) co_return;
    // The handle is copied, not moved, because the final emission still needs it.
    entries = co_await agents::codex::child_threads::live_links::complete_live_links(app, app_session_id,
                                                                                      std::move(entries));
    std::int64_t activity_time = 0;
    if (entries.empty()) {
        activity_time = runs::registry::chat_run_clock_ms();
    } else {
        // The latest time is searched for, since the entries need not be in time order: 1000,
        // 3000, 2000 gives 3000. It must be read before the entries move to the worker, and it
        // later serves as the timestamp of the streamed event.
        activity_time = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                            return a.timestamp < b.timestamp;
                        })->timestamp;
    }
    // Only rises, under the registry's entry lock.
    runs::registry::touch_chat_run(app_session_id, *source, activity_time);

    auto rows = co_await build_live_presentation_blocks(std::move(entries), std::move(project_directory), run_id);
    // A failed build drops the rows, but the touch above stands: the run still counts as active at
    // that time.
    if (!rows) {
        LOG_ERROR(kEmissionLogTarget, "Live {} presentation worker failed: {}", worker, rows.error());
        co_return;
    }
    co_await emit_live_presentation_blocks(std::move(app), std::move(app_session_id), std::move(run_id), activity_time,
                                           std::move(thread_id), std::move(canonical_thread_id), std::move(*rows));
}

} // namespace tovalo::chat::send::live::live_events::emission
