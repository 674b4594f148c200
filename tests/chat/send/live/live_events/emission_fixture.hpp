// The live emission under test: a real database with the session's row, an
// application handle whose relay link records every chat stream payload (the
// session holds interest), scripted watched threads and run back ends, and
// the runtime's clock moved by hand.
#pragma once

#include "chat/runs/live_stream_fixture.hpp"
#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/scripted_run_back_ends.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tovalo::testing {

// Tests drive an emission with emit, then look at its three effects through stored, relayed and
// take_log. Each test gets its own session id, because the run registry is reached through free
// functions and outlives the fixture object.
class EmissionTest : public LiveStreamTest {
protected:
    using Rows = std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>;

    // The base set-up comes first because it provides the pool and shell used here. Log capture
    // starts last, so lines logged while the fixture is being built do not reach a test's first
    // take_log.
    void SetUp() override {
        LiveStreamTest::SetUp();
        insert_session_row(session);
        shell_->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        shell_->manage<agents::codex::turns::watched_threads::WatchedThreads>(watched);
        relay = link();
        relay->grant_interest(session);
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        // Guards go before the sweep below. The sweep then finishes whatever this session still
        // has listed, such as a run begun with restore_chat_run, which leaves no guard here. The
        // session check keeps it from ending runs of other sessions.
        guards.clear();
        for (const auto& run : chat::runs::registry::list_active_chat_runs()) {
            if (run.app_session_id == session) chat::runs::registry::finish_chat_run(session, run.run_id);
        }
        // The final true selects the watched child's refresh, the same flag the tests pass to
        // LiveRefreshKey::make. This must happen before the base class takes its own parts down.
        for (const auto& id : watched_keys) chat::runs::live_timeline::refresh::stop_active_run_live_refresh(session, id, true);
        LiveStreamTest::TearDown();
    }

    // What was logged since the last call; capturing goes on.
    static std::string take_log() {
        auto log = platform::log::capture_drain();
        return log;
    }

    // The id is read before the guard is moved away. Storing the guard keeps it alive past this
    // call, so the run lasts until TearDown or until the test ends it.
    std::string begin_run() {
        auto guard = chat::runs::registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        std::string id = guard->run_id();
        guards.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }

    // Note the polarity of without_run_status: the default false lets the run-status row be added,
    // whereas the approval test's with_status uses true for the same thing. The timestamp comes
    // last here but third from the run id's side in the real call, directly after the run id.
    void emit(std::string run_id, Rows rows, std::optional<std::string> thread_id = std::nullopt,
              std::optional<std::string> canonical = std::string("thread-1"), bool without_run_status = false,
              std::int64_t timestamp = 1234) {
        run(*rt_, chat::send::live::live_events::emission::emit_live_presentation_blocks_with_status(
                      shell_, session, std::move(run_id), timestamp, std::move(thread_id), std::move(canonical),
                      std::move(rows), without_run_status));
    }

    // The chat stream payloads the relay was handed, of one event.
    std::vector<nlohmann::json> relayed(std::string_view event = "blocks") const {
        // Payloads accumulate over the whole test, so counts are totals and not the yield of the
        // last emission. One with no "event" key reads as an empty string and is passed over when
        // "blocks" is asked for.
        std::vector<nlohmann::json> out;
        for (const auto& admitted : relay->admitted()) {
            if (admitted.payload.value("event", "") == event) out.push_back(admitted.payload);
        }
        return out;
    }

    // A failed load marks the test as failed and then yields an empty snapshot, so a later check
    // for emptiness cannot hide the error.
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot stored(const std::string& target) {
        auto loaded = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(pool_).load(session, target);
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        return loaded ? *loaded : db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot{};
    }

    // Equal arguments give equal rows, which is what lets a test send the same batch twice. A
    // different id, such as "cmd-2", makes a second row beside the first.
    static Rows command_rows(const std::string& run, std::string id = "cmd-1") {
        auto row = live_rows::activity(std::move(id), chat::presentation::models::blocks::ChatPresentationActivityKind::Command,
                                       100, run);
        row.activity.shell_command = "ls";
        return {{row}};
    }

    // Must stay declared before installed, whose initializer uses it; members are built in
    // declaration order.
    std::shared_ptr<ScriptedRunBackEnds> back_ends = std::make_shared<ScriptedRunBackEnds>();
    InstalledRunBackEnds installed{back_ends};
    std::shared_ptr<ScriptedOverlayWatchedThreads> watched = std::make_shared<ScriptedOverlayWatchedThreads>();
    std::shared_ptr<RecordingDeviceLink> relay;
    const std::string session = "s-" + utils::ids::new_v4_uuid();
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> guards;
    // A test that emits for a watched child adds the child's id here, or the refresh started for
    // it would not be stopped by TearDown.
    std::vector<std::string> watched_keys;
};

} // namespace tovalo::testing
