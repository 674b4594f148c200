// The sessions of an outbox scope and the wake of their drains, over a real
// database.
#include "chat/outbox/service/scope/outbox_scope.hpp"

#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace tovalo::chat::outbox::service::scope {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// Shows which stored session ids count as one scope. The session asked for and its base are in the
// result even when the candidates lack them: "b" with no candidates still gives {"b"}.
TEST(OutboxScopeMembers, FromCandidates) {
    struct Case {
        const char* name;
        std::string session;
        Ids candidates;
        Ids expected;
    };
    // In the second case "bb" and "bb::skills-agent" are left out although their text begins with
    // "b": the base has to match as a whole, up to the "::". The candidates come unsorted and the
    // result is sorted, with "b" in it once although it is both a candidate and the base.
    const std::vector<Case> cases = {
        {"a lone base session", "b", {}, {"b"}},
        {"a child: itself, its base and stored siblings, sorted, once each", "b::skills-agent",
         {"b::skills-agent::z", "a", "b", "b::skills-agent", "bb", "b::skills-agent::fork-1", "bb::skills-agent"},
         {"b", "b::skills-agent", "b::skills-agent::fork-1", "b::skills-agent::z"}},
        {"two stored sessions of one base", "b", {"b::skills-agent::y", "b::skills-agent"},
         {"b", "b::skills-agent", "b::skills-agent::y"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outbox_scope_session_ids_from_candidates(c.session, c.candidates), c.expected) << c.name;
    }
}

class ScopeDrain : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The code under test is handed just the application handle, so the pool and the settings
        // have to be registered on it before a test runs.
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        DbTest::TearDown();
    }
    // Returns a copy made under the lock, because a drain may report itself while the test is
    // polling.
    Ids spawned() {
        std::lock_guard lock(spawns->mutex);
        return spawns->ids;
    }

    struct Spawns {
        std::mutex mutex;
        Ids ids;
    };
    // Shared, so that the observer's callback can hold its own reference instead of pointing into
    // the fixture.
    std::shared_ptr<Spawns> spawns = std::make_shared<Spawns>();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // The draining state is asked for by session id alone, so a fresh id for each test keeps one
    // test's drains out of another's checks.
    const std::string base = "s-" + utils::ids::new_v4_uuid();
};

TEST_F(ScopeDrain, WakesTheNormalDrainOfEveryMemberOnce) {
    auto observed = spawns;
    commands::ScopedDrainSpawnObserver observer([observed](const commands::DrainSpawn& spawn) {
        std::lock_guard lock(observed->mutex);
        if (spawn.kind == commands::DrainSpawnKind::Normal) observed->ids.push_back(spawn.session_id);
    });
    // The wake and each drain it woke hold the application handle until they have ended.
    const auto app_holders = app.use_count();
    // The wake names the child and nothing is stored, so the scope is exactly the child and its
    // base.
    spawn_outbox_scope_drain(app, base + "::skills-agent");
    // Waits for two or more, not for exactly two: a surplus spawn must not stall the wait but fail
    // the exact comparison below.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return spawned().size() >= 2; }));
    // The woken drains find nothing; they end before the database goes.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return app.use_count() == app_holders; }));
    // Compared after the drains have ended, so a late or repeated wake would show as an extra id.
    // The order is that of the sorted scope, base first.
    EXPECT_EQ(spawned(), (Ids{base, base + "::skills-agent"}));
    EXPECT_FALSE(storage::drain_state::is_session_draining(base));
    EXPECT_FALSE(storage::drain_state::is_session_draining(base + "::skills-agent"));
}

TEST_F(ScopeDrain, AListingFailureIsLoggedAndWakesNothing) {
    exec("DROP TABLE workspace_chat_outbox");
    auto rt = tovalo::testing::make_runtime();
    // The listing is first run by itself, to pin down the error that the wake below can only log.
    auto listed = tovalo::testing::run(*rt, outbox_scope_session_ids(app, base));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(listed.error().to_string().starts_with("Database error: Failed to list workspace chat outbox sessions: "))
        << listed.error().to_string();

    // Unlike the test above, this observer records a spawn of whatever kind, since none may
    // happen.
    auto observed = spawns;
    commands::ScopedDrainSpawnObserver observer([observed](const commands::DrainSpawn& spawn) {
        std::lock_guard lock(observed->mutex);
        observed->ids.push_back(spawn.session_id);
    });
    spawn_outbox_scope_drain(app, base);
    std::string log;
    // The wake returns no result to check, so the logged failure is the sign that it got as far as
    // the listing. Only then does an empty spawn list mean something; checked earlier, it could be
    // empty just because the task had not run yet.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        log = platform::log::capture_peek();
        return log.find("Could not wake chat outbox scope for session '" + base + "': Database error: Failed to list") !=
               std::string::npos;
    })) << log;
    EXPECT_TRUE(spawned().empty());
}

} // namespace
} // namespace tovalo::chat::outbox::service::scope
