// A real database, an application handle over it, scripted watched threads
// and a fresh session id per test: what the overlay recording, reduction and
// settlement tests share.
#pragma once

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_run_back_ends.hpp"
#include "utils/ids/uuid.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace tovalo::testing {

// Answers the watched-thread questions from sets and fields that a test fills in. The methods that
// read them lock the mutex, since writers run on the threads of the runtime; a test that changes
// them during such work takes the mutex too.
class ScriptedOverlayWatchedThreads final : public agents::codex::turns::watched_threads::WatchedThreads {
public:
    using Key = std::tuple<std::string, std::string, std::string, std::string>;

    // Succeeds with a null claim, so a caller sees no error but holds nothing.
    platform::async::Task<Result<std::unique_ptr<agents::codex::turns::watched_threads::WatchedThreadClaim>>> acquire(
        std::string, std::string) override {
        co_return std::unique_ptr<agents::codex::turns::watched_threads::WatchedThreadClaim>{};
    }
    bool timeline_is_registered(std::string_view s, std::string_view t, std::string_view c, std::string_view r) override {
        std::lock_guard lock(mutex);
        // The whole key has to match exactly. Ids are neither trimmed nor matched in part, so a
        // caller has to pass them in the form in which the test stored them.
        return registered.contains(Key{s, t, c, r});
    }
    bool timeline_is_authorized(std::string_view s, std::string_view t, std::string_view th, std::string_view r) override {
        std::lock_guard lock(mutex);
        return authorized.contains(Key{s, t, th, r});
    }
    std::optional<std::int64_t> active_started_at(std::string_view, std::string_view thread,
                                                  std::string_view run) override {
        std::lock_guard lock(mutex);
        // The session is ignored. A watched child uses its thread id as its run id, so both have
        // to equal `active_thread`. A match still gives nothing while `active_started` is unset,
        // which is the initial state.
        if (thread == active_thread && run == active_thread) return active_started;
        return std::nullopt;
    }
    // Scripted as the watched-thread registry answers: not a watched child
    // unless the three ids are one, then `child_authorized` or the conflict.
    Result<bool> child_timeline_write_is_authorized(std::string_view s, std::string_view child,
                                                    std::string_view canonical, std::string_view run) override {
        std::lock_guard lock(mutex);
        // Counted before the ids are compared, so calls for ordinary rows that end in false are
        // included.
        ++child_checks;
        if (child != canonical || child != run) return false;
        if (child_authorized.contains(Key{s, child, child, run})) return true;
        return Err(AppError::conflict("The watched child timeline is no longer authorized"));
    }

    std::mutex mutex;
    std::set<Key, std::less<>> registered;
    std::set<Key, std::less<>> authorized;
    std::set<Key, std::less<>> child_authorized;
    int child_checks = 0;
    std::string active_thread;
    std::optional<std::int64_t> active_started;
};

// Holds what a recording test needs. Members are built in the order of declaration, so `back_ends`
// has to stand before `installed`, which takes it. `guards` comes last and is destroyed first,
// while the other members still exist.
class OverlayTest : public DbTest {
protected:
    using Repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;

    void SetUp() override {
        // Has to run first: the repository and the managed services below are built on `pool_`.
        DbTest::SetUp();
        repository = Repository(pool_);
        insert_session_row(session);
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<agents::codex::turns::watched_threads::WatchedThreads>(watched);
    }
    void TearDown() override {
        // The run registry belongs to the process and outlives the test. The prefix match also
        // ends runs of sessions derived from this one, such as the session id followed by "-3" or
        // by "::skills-agent::worker".
        for (const auto& run : chat::runs::registry::list_active_chat_runs()) {
            if (run.app_session_id.starts_with(session)) chat::runs::registry::finish_chat_run(run.app_session_id, run.run_id);
        }
    }

    // The stored overlay holds rows of runs only: every written row carries a run id.
    std::string begin_run(const std::string& session_id = {}) {
        auto guard = chat::runs::registry::begin_chat_run_guard(session_id.empty() ? session : session_id);
        EXPECT_TRUE(guard.has_value());
        std::string id = guard->run_id();
        // Kept in the fixture so that the guard outlives this call and the run stays active for
        // the test. The id is read before the guard is moved.
        guards.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }

    db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot load(const std::string& target) {
        auto loaded = repository.load(session, target);
        // A failed load is reported and then gives an empty snapshot, so the size checks of the
        // caller fail instead of an error being read as a value.
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        return loaded ? *loaded : db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot{};
    }

    std::shared_ptr<ScriptedRunBackEnds> back_ends = std::make_shared<ScriptedRunBackEnds>();
    InstalledRunBackEnds installed{back_ends};
    std::unique_ptr<platform::async::Runtime> rt = make_runtime();
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>(dir_.path());
    std::shared_ptr<ScriptedOverlayWatchedThreads> watched = std::make_shared<ScriptedOverlayWatchedThreads>();
    // A placeholder until SetUp has a pool to build the real one on.
    Repository repository{nullptr};
    // A fresh id per test separates its runs, lanes and log lines from those of other tests in the
    // same process.
    const std::string session = "s-" + utils::ids::new_v4_uuid();
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> guards;
};

} // namespace tovalo::testing
