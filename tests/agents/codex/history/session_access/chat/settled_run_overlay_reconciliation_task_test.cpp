// The settled-run task against the scripted app-server: which runtime reads
// the thread, a complete clean-up through the real history scan, and the
// 120-second bound, after which the lease and the overlay lane are free again.
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation_fixture.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation {
namespace {

using namespace app_server::testing_support;
using auth::owned_runtime::AppOwnedCodexRuntime;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using tovalo::testing::settled_run::block_of;
using tovalo::testing::settled_run::CountingLeaseRegistry;
using tovalo::testing::settled_run::NeutralRuntimeAuth;
using tovalo::testing::settled_run::saved_reply;
namespace lr = tovalo::testing::live_rows;
using namespace std::string_literals;

// The profile row, the links and the runtime built in the first test share this id; they must
// agree for a link to count as owned.
constexpr std::string_view kOwnerProfile = "11111111-1111-4111-8111-111111111111";

// Each test prepares links, rows and the app-server's scenario, then calls `run_task` and looks at
// three traces: the pending marker, the number of held leases and the captured log. The task runs
// on the caller's runtime, whose clock the test moves by hand.
class SettledRunTask : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        // The tables must exist before the inserts further down and before any overlay is stored.
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        overlays_ = LiveTimelineOverlayRepository(pool_);
        // The task receives just the app handle and some ids, so whatever else it needs has to be
        // registered here.
        app_->manage<platform::sql::Pool>(pool_);
        app_->manage<db_utils::SettingsRepository>(settings_);
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The fixture keeps its own pointer to the registry, so a test can set the client later
        // and read the requests and the lease count.
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        app_->manage<auth::CodexAuthService>(std::make_shared<NeutralRuntimeAuth>());
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 1, 1)",
                                   {session_}));
        ASSERT_TRUE(settings_->upsert_codex_profile(std::string(kOwnerProfile), std::nullopt, "authenticated"));
        // Every test starts with the marker set, so finding it absent afterwards means that the
        // task removed it.
        ASSERT_TRUE(overlays_.record_pending_settled_run_reconciliation(session_, run_id_));
        // Capture starts last, which keeps lines logged during set-up out of the checks for
        // warnings.
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        FakeClientTest::TearDown();
    }

    // The session's own link, or one of a scoped session of it when `scope` is given.
    void link(const std::string& thread, const std::string& path, const std::string& status,
              const std::string& scope = {}) {
        // Scope "a" gives the owner `session_` followed by "::a", while the base session stays the
        // same. This lets one session have several links, each under its own owner.
        const std::string owner = scope.empty() ? session_ : session_ + "::" + scope;
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                                   "codex_thread_id, rollout_path, status) VALUES ($1, $2, $3, $4, $5, $6)",
                                   {owner, session_, std::string(kOwnerProfile), thread, path, status}));
    }
    void store(const std::string& target, std::vector<LiveTimelineOverlayBlock> blocks) {
        auto current = overlays_.load(session_, target);
        ASSERT_TRUE(current) << current.error().to_string();
        ASSERT_TRUE(overlays_.replace(session_, target, current->revision, std::move(blocks)));
    }
    bool marked() {
        auto pending = overlays_.has_pending_settled_run_reconciliation(session_, run_id_);
        return pending && *pending;
    }

    // Runs the task on the caller's runtime, moving its clock by `step` until it ends.
    void run_task(const std::string& target, std::chrono::milliseconds step) {
        // The wrapper turns a task without a result into one that ends with true.
        auto running = tovalo::testing::start(
            *caller_, finished(settled_run_overlay_reconciliation_task(app_, session_, target, run_id_)));
        const bool ended = tovalo::testing::eventually(
            [&] {
                // The check comes before the step, so the clock stands still once the task has
                // ended. A step of 1000 ms reaches the 120-second bound in about 120 looks; 5 ms
                // would need 24000.
                if (running.done()) return true;
                caller_clock_->advance(step);
                return false;
            },
            20000ms);
        ASSERT_TRUE(ended) << "the task did not end; log so far:\n" << platform::log::capture_peek();
    }
    static platform::async::Task<bool> finished(platform::async::Task<void> task) {
        co_await std::move(task);
        co_return true;
    }
    std::string log() { return platform::log::capture_peek(); }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    // This is a placeholder without a pool until SetUp assigns the real repository.
    LiveTimelineOverlayRepository overlays_{nullptr};
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<CountingLeaseRegistry> registry_ = std::make_shared<CountingLeaseRegistry>();
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    const std::string run_id_ = "run-" + utils::ids::new_v4_uuid();
};

TEST_F(SettledRunTask, TheOwningProfileReadsOnlyAnAvailableLinkInsideItsFolders) {
    // The folder is taken from the runtime itself, so the path below really lies inside the
    // profile's storage home.
    auto owner = AppOwnedCodexRuntime::for_profile(*app_, kOwnerProfile);
    ASSERT_TRUE(owner) << owner.error().to_string();
    const auto owned = owner->storage_home / "sessions" / "rollout.jsonl";
    std::filesystem::create_directories(owned.parent_path());
    std::ofstream(owned) << "{}\n";
    // The other targets each miss one condition: "unclaimed" has the right path but another
    // status, "external" is available but lies outside the folders, and "unlinked" has no link at
    // all.
    link("owned", owned.string(), "available");
    link("unclaimed", owned.string(), "profile_required", "a");
    link("external", "/elsewhere/rollout.jsonl", "available", "b");

    // No rows to scan: each run leases, reconciles nothing and clears the marker.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"owned", std::string(kOwnerProfile)}, {"unclaimed", "neutral"}, {"external", "neutral"}, {"unlinked", "neutral"}};
    for (const auto& [target, profile] : cases) {
        // Each run is judged alone. The list is emptied so that exactly one lease request is
        // expected, and the marker is set again because the previous run cleared it.
        registry_->storage_profiles.clear();
        ASSERT_TRUE(overlays_.record_pending_settled_run_reconciliation(session_, run_id_));
        run_task(target, 5ms);
        EXPECT_EQ(registry_->asked(), std::vector<std::string>{profile}) << target;
        EXPECT_FALSE(marked()) << target;
        EXPECT_EQ(*registry_->held, 0) << target;
    }
    EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

TEST_F(SettledRunTask, RowsThatHistoryShowsLateAreRemovedAndTheMarkerGoesSilently) {
    // Reply a2 becomes visible from the second attempt, so one read of history is not enough and
    // the scan has to retry.
    json late = saved_reply(2);
    late["visible_from_attempt"] = 2;
    scenario(json::array());
    {
        // `scenario` has written the file with no rules, and the thread's items are now added to
        // it. The client is started afterwards, when the file is complete.
        const auto file = layout_.runtime.storage_home / "fake-scenario.json";
        json all;
        std::ifstream(file) >> all;
        // The key is the thread id, which must equal the thread of the link and of the stored
        // blocks.
        all["thread_items"] = {{"t", {{"envelopes", json::array({saved_reply(1), late})}}}};
        std::ofstream(file, std::ios::trunc) << all.dump();
    }
    registry_->client = start_client();
    ASSERT_TRUE(registry_->client);
    link("t", "/elsewhere/rollout.jsonl", "available");
    // The replies match the saved items a1 and a2 by id. The thinking row has no counterpart among
    // the saved items, yet it has to go with them.
    store("t", {block_of(lr::ChatTimelineBlock{lr::reply("a1", "reply", 1, "a1", run_id_)}, "t"),
                block_of(lr::ChatTimelineBlock{lr::reply("a2", "reply", 2, "a2", run_id_)}, "t"),
                block_of(lr::ChatTimelineBlock{lr::thinking(run_id_, 3)}, "t")});

    run_task("t", 5ms);
    auto left = overlays_.load(session_, "t");
    ASSERT_TRUE(left) << left.error().to_string();
    EXPECT_TRUE(left->blocks.empty()) << log();
    EXPECT_FALSE(marked());
    EXPECT_EQ(*registry_->held, 0);
    // The first attempt misses a2, but a miss that a retry makes good must not be reported as
    // pending.
    EXPECT_EQ(log().find("Settled-run overlay repair remains pending"), std::string::npos) << log();
}

TEST_F(SettledRunTask, AFailureIsOneWarningAndTheMarkerStays) {
    scenario(json::array({rule("thread/items/list", {{{"error", {{"code", -32600}, {"message", "no history"}}}}})}));
    registry_->client = start_client();
    ASSERT_TRUE(registry_->client);
    link("t", "/elsewhere/rollout.jsonl", "available");
    // One row is needed to provoke the failure: with nothing to scan, history would not be read
    // and the marker would be cleared.
    store("t", {block_of(lr::ChatTimelineBlock{lr::reply("a1", "reply", 1, "a1", run_id_)}, "t")});

    run_task("t", 5ms);
    const auto text = log();
    // The expected text stops before the app-server's own message, so its wording is left open
    // while the count of one failure and its source are fixed.
    const auto warning = fmt::format("WARN {}: Settled-run overlay repair remains pending: session='{}' target='t' "
                                      "run='{}' error=External service error: Settled-run live timeline overlay "
                                      "reconciliation had 1 target or source failures; first failure: exact-history "
                                      "source scan failed: ",
                                      kSettledRunOverlayLogTarget, session_, run_id_);
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // The search resumes just past the first warning, so a second one anywhere later fails the
    // test.
    EXPECT_EQ(text.find("remains pending", text.find(warning) + warning.size()), std::string::npos) << text;
    EXPECT_TRUE(marked());
    EXPECT_EQ(*registry_->held, 0);
}

TEST_F(SettledRunTask, AfterTheBoundTheLeaseAndTheLaneAreFreeAndTheMarkerStays) {
    // The app-server never answers a history read: each one gives up after
    // its own 31 seconds, so the fourth target's read is under way at 120.
    scenario(json::array({rule("thread/items/list", json::array())}));
    registry_->client = start_client();
    ASSERT_TRUE(registry_->client);
    link("t", "/elsewhere/rollout.jsonl", "available");
    // Three reads of 31 seconds end at 93, and the fourth would end at 124, past the bound. With
    // three targets the task would end with an ordinary failure before 120 seconds.
    const std::vector<std::string> targets{"t", "t-child-1", "t-child-2", "t-child-3"};
    for (const auto& target : targets) {
        store(target, {block_of(lr::ChatTimelineBlock{lr::reply("a1", "reply", 1, "a1", run_id_)}, "t")});
    }
    // The lane belongs to the session, so holding it here keeps the task from changing the
    // overlays.
    const auto lane = tovalo::chat::runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(
        session_);
    const auto timed_out = fmt::format("WARN {}: Settled-run overlay repair remains pending after 120 seconds: "
                                       "session='{}' target='t' run='{}'",
                                       kSettledRunOverlayLogTarget, session_, run_id_);

    struct Case {
        const char* name;
        bool lane_taken;  // waits for the lane instead of the app-server
    };
    // Both cases can share one set-up, because a run that times out leaves the rows and the marker
    // as they were.
    for (const Case c : {Case{"stalled history", false}, Case{"taken lane", true}}) {
        std::optional<platform::async::AsyncMutexGuard> writer;
        if (c.lane_taken) {
            // Trying instead of waiting makes the test fail at once if the previous case left the
            // lane taken.
            writer = lane->try_lock();
            ASSERT_TRUE(writer && *writer) << c.name;
        }
        (void)platform::log::capture_drain();
        run_task("t", 1000ms);
        EXPECT_NE(log().find(timed_out), std::string::npos) << c.name << "\n" << log();
        // The failure warning carries "error=" and the timeout warning does not, so this shows
        // that the bound ended the task and not a failed scan.
        EXPECT_EQ(log().find("error="), std::string::npos) << c.name << "\n" << log();
        EXPECT_EQ(*registry_->held, 0) << c.name;
        // The test's own guard has to go first, or the next check would find the lane taken by the
        // test itself. In the stalled case there is no guard and this does nothing.
        writer.reset();
        // The guard obtained here is a temporary that is released with the statement, which leaves
        // the lane free for the next case.
        EXPECT_TRUE(lane->try_lock()) << c.name;
        EXPECT_TRUE(marked()) << c.name;
        // Every target still has its one row, including those whose reads had given up before the
        // bound.
        for (const auto& target : targets) EXPECT_EQ(overlays_.load(session_, target)->blocks.size(), 1u) << c.name;
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation
