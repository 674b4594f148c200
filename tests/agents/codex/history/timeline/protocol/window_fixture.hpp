// What the Codex window and load tests share: a session over a real database
// with Codex profiles and links, the scripted app-server whose item histories
// the test writes, a registry that hands out that one client (counting every
// lease), the overlay fixture's watched threads, a scripted saved-history
// lookup for the settled-run clean-ups, and a turn registered in the active
// turn registry whose control channel the test reads, fills or closes.
//
// The restart repair a window starts runs in the background: the fixture
// waits for every repair to end before the test's database goes.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation_fixture.hpp"
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "agents/codex/session/links_testing.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/sync.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::testing_support {

using namespace app_server::testing_support;
using auth::owned_runtime::AppOwnedCodexRuntime;
using chat::presentation::models::timeline_blocks::ChatTimelineBlock;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using session::testing_support::CodexLinkWorld;
using session::testing_support::kProfileA;
namespace protocol = timeline::protocol;
namespace restart = timeline::protocol::restart_reconciliation;
namespace lr = tovalo::testing::live_rows;

// Leases of a runtime count in `held`; the chat session's app-server goes
// through the registry's own machinery and is this client too.
class WindowRegistry final : public app_server::registry::client_lifecycle::AppCodexAppServerRegistry {
public:
    using CountedLease = tovalo::testing::settled_run::CountingLeaseRegistry::CountedLease;

    // Hands back the scripted client whatever runtime is asked for; no second process is started,
    // and `spawns` tells how often it was asked.
    platform::async::Task<Result<std::shared_ptr<app_server::CodexAppServerClient>>> spawn_app_server(
        AppOwnedCodexRuntime, bool) override {
        ++spawns;
        co_return client;
    }
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        AppOwnedCodexRuntime runtime) override {
        {
            // The lock covers the list only and ends with this block, so it isn't held while the
            // coroutine waits at the gate. The profile is entered before the wait, so asked() also
            // shows callers that are still waiting.
            std::lock_guard lock(mutex);
            leased_profiles.push_back(runtime.storage_profile_id);
        }
        // A gated lease waits until the test adds a permit (or its caller gives up).
        if (auto gate = lease_gate) {
            // Lowers the count from a destructor, so it also drops when the waiting coroutine is
            // destroyed because its caller gave up, and not only when the gate lets it pass.
            struct Waiting {
                std::atomic<int>& count;
                ~Waiting() { --count; }
            } counted{waiting};
            ++waiting;
            // `gate` is this coroutine's own reference, so the semaphore stays alive during the
            // wait even if the test replaces lease_gate.
            auto passed = co_await gate->acquire();
        }
        app_server::registry::LeasedCodexAppServer leased;
        leased.client = client;
        leased.lease = std::make_unique<CountedLease>(held);
        co_return leased;
    }
    // Returns a copy made under the lock, as leases may be asked for on other threads meanwhile.
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex);
        return leased_profiles;
    }
    // Any lease, of a runtime or of the chat session's app-server.
    bool leases_held() const { return *held > 0 || has_active_server_leases_for_profile(kProfileA); }

    // Null until the fixture's start() sets it; a lease handed out before that would carry no
    // client.
    std::shared_ptr<app_server::CodexAppServerClient> client;
    // Shared, because the counter is handed to each lease and a lease can outlast the registry.
    std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> spawns{0};
    std::shared_ptr<platform::async::Semaphore> lease_gate;
    // Callers now at the gate. A test can wait for this to rise before it adds a permit or cancels
    // the caller.
    std::atomic<int> waiting{0};
    // Guards leased_profiles only; the counters are atomic.
    std::mutex mutex;
    std::vector<std::string> leased_profiles;
};

// Time follows from the ordinal, so ordinal 3 is created at 3000 ms and a higher ordinal is always
// later too.
inline json history_envelope(const std::string& turn, std::uint64_t ordinal, json item) {
    return {{"turnId", turn},
            {"createdAtMs", static_cast<std::int64_t>(ordinal) * 1000},
            {"updatedAtOrdinal", ordinal},
            {"item", std::move(item)}};
}
// A reply row "a<n>" at n seconds.
inline json shown(std::uint64_t ordinal) {
    return history_envelope("__thread_history__", ordinal,
                            {{"type", "agentMessage"}, {"id", fmt::format("a{}", ordinal)}, {"text", "reply"}});
}
// An item that shows no row.
inline json hidden(std::uint64_t ordinal) {
    return history_envelope("__thread_history__", ordinal,
                            {{"type", "subAgentActivity"}, {"id", fmt::format("h{}", ordinal)}});
}
// `count` reply rows, oldest first, from ordinal 1.
inline json shown_rows(std::uint64_t count) {
    // An explicit array, so that a count of 0 gives [] and not null. A count of 3 gives a1, a2, a3
    // with ordinals 1 to 3.
    json out = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(shown(n));
    return out;
}

inline std::vector<std::string> keys_of(const std::vector<ChatTimelineBlock>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(chat::presentation::models::timeline_blocks::timeline_block_identity_key(row));
    return out;
}
inline std::vector<std::string> ids_of(const std::vector<ChatTimelineBlock>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id());
    return out;
}
// For failure messages: error() is read only when there is one, so the text can be built for
// either outcome.
inline std::string text_of(const Result<ChatLoadResult>& r) { return r ? "(window)" : r.error().to_string(); }

// A test first writes the scenario with histories(), then calls start(), and only then uses
// source() or register_turn(), which both pass on the registry's client. The session id holds a
// new UUID for each test, which keeps tests apart in the process-wide registries.
class CodexWindowTest : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        home_ = world_.home(kProfileA);
        // The app-server of profile A is the scripted one: its home holds the scenario.
        auto runtime = AppOwnedCodexRuntime::for_profile(*app(), kProfileA);
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        // Must be set before a scenario is written: histories() finds the file through this
        // runtime's storage home.
        layout_.runtime = *runtime;
        std::filesystem::create_directories(layout_.runtime.sidecar_cwd);
        app()->manage<platform::sql::Pool>(world_.pool());
        app()->manage<db_utils::SettingsRepository>(world_.settings());
        app()->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(world_.pool()));
        app()->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        app()->manage<turns::watched_threads::WatchedThreads>(watched_);
        registry_->set_runtime_for_tests(*rt_);
        world_.add_session(session_);
        // The installed history is process-wide, so the one it replaces is kept and put back in
        // TearDown.
        previous_history_ = protocol::reconciliation::install_exact_identity_timelines(history_);
        // The hook captures this copy of the pointer and not the fixture, so what it writes to
        // lives as long as the hook does.
        auto repairs = repairs_;
        restart::restart_overlay_repair_task_end_hook_for_tests(
            [repairs](const restart::RepairingTimelineTarget& key, restart::RestartOverlayRepairTaskOutcome outcome) {
                // Repairs end in the background, while the test may be reading the list.
                std::lock_guard lock(repairs->mutex);
                repairs->ended.emplace_back(key, outcome);
            });
        platform::log::capture_start();
    }
    void TearDown() override {
        // Comes first because a running repair still uses the hook, the scripted history and the
        // database that the following steps take away. If the wait runs out, the test fails but
        // the clean-up goes on.
        EXPECT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); })) << "a repair is still running";
        restart::restart_overlay_repair_task_end_hook_for_tests(nullptr);
        protocol::reconciliation::install_exact_identity_timelines(previous_history_);
        (void)platform::log::capture_take();
        // Every guard is cleared before the first turn is destroyed, and with it the receiver at
        // the reader's end.
        for (auto& turn : turns_) turn.guard.clear();
        turns_.clear();
        // The list covers the whole process, so only runs of this test's session are finished.
        for (const auto& run : chat::runs::registry::list_active_chat_runs()) {
            if (run.app_session_id == session_) chat::runs::registry::finish_chat_run(run.app_session_id, run.run_id);
        }
        run_guards_.clear();
        FakeClientTest::TearDown();
    }

    static bool repairs_idle() {
        // Both conditions are needed: no entry may be left in the repairing map and every permit
        // must be back. Either one alone could hold while a task is still on its way in or out.
        return restart::restart_reconciliation_sizes_for_tests().repairing == 0 &&
               restart::restart_overlay_repair_permits()->available() == restart::kRestartOverlayRepairPermitCount;
    }

    const std::shared_ptr<tovalo::testing::RecordingAppHandle>& app() const { return world_.app(); }

    // The fake answers "thread/items/list" from `items` (thread id to history)
    // and its thread store from `threads`.
    void histories(json items, json rules = json::array(), json threads = json::object()) {
        // Has to come first: the file it leaves is read back below, extended and written again.
        scenario(std::move(rules));
        const auto file = layout_.runtime.storage_home / "fake-scenario.json";
        json all = json::parse(std::ifstream(file));
        all["thread_items"] = std::move(items);
        // With no threads given, the scenario keeps whatever it had under this key.
        if (!threads.empty()) all["threads"] = std::move(threads);
        // The stream is a temporary, so the file is complete and closed at the end of this
        // statement, before start() can launch a client on it.
        std::ofstream(file, std::ios::trunc) << all.dump();
    }
    void start() {
        registry_->client = start_client();
        // A failed ASSERT leaves only this helper and not the calling test, which runs on with a
        // null client.
        ASSERT_TRUE(registry_->client);
    }
    std::vector<json> item_requests() {
        std::vector<json> out;
        for (const json& r : records()) {
            // Messages that aren't objects are skipped first, since value() throws on them.
            // Responses carry no method and fall to the empty default.
            if (r["kind"] == "received" && r["message"].is_object() &&
                r["message"].value("method", "") == "thread/items/list") {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }
    // Counts what the scripted server received, in requests and notifications alike.
    std::size_t method_count(const std::string& method) {
        std::size_t n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) ++n;
        }
        return n;
    }

    restart::RestartHistorySourceGuard guard() {
        return on_caller(restart::lock_restart_history_source_boundary(session_));
    }
    // Whether the session's boundary can be taken now.
    bool boundary_free() {
        // Started and not awaited, so a held boundary ends in false after the wait runs out and
        // doesn't hang the test. A guard that the probe did get is dropped with it on return.
        auto probe = tovalo::testing::start(*caller_, restart::lock_restart_history_source_boundary(session_));
        return tovalo::testing::eventually([&] { return probe.done(); });
    }
    // An empty target stands for the session itself. The thread is "t" here as in register_turn()
    // and store_run_rows(), so that window, turn and stored rows belong together.
    protocol::ProtocolWindowSource source(std::string target = {}, std::uint64_t page_size = 100) {
        return protocol::ProtocolWindowSource{
            .app = app(),
            .runtime = layout_.runtime,
            .client = registry_->client,
            .thread_id = "t",
            .app_session_id = session_,
            .settings = world_.settings(),
            .timeline_target_id = target.empty() ? session_ : std::move(target),
            .profile_id = std::string(kProfileA),
            .project_directory = std::string("/p"),
            .exact_rollout_path = std::nullopt,
            .page_size = page_size,
        };
    }
    // Built from the same profile and the same absent rollout path as source(), so it equals the
    // token of a window read through that source.
    std::string token() const { return protocol::pagination::history_source_token(kProfileA, std::nullopt); }

    // A current chat run of the session; its id.
    std::string begin_run() {
        auto guard = chat::runs::registry::begin_chat_run_guard(session_);
        EXPECT_TRUE(guard.has_value());
        if (!guard) return {};
        // Copied before the guard is moved away on the next line. The guard is kept in
        // run_guards_, so the run stays current until TearDown.
        std::string id = guard->run_id();
        run_guards_.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }
    // The run's turn on thread "t", registered; the test holds its reader's end.
    turns::lifecycle::active_turns::TurnControlReceiver* register_turn(const std::string& run,
                                                                       const std::string& turn = "turn-1") {
        // Needs start() to have run. Returns null after a failed registration; otherwise the
        // pointer is good until TearDown empties turns_.
        auto registered = turns::lifecycle::active_turns::register_codex_app_server_turn(
            registry_->client, session_, run, "t", turn, {}, nullptr);
        EXPECT_TRUE(registered.has_value()) << (registered ? "" : registered.error());
        if (!registered) return nullptr;
        turns_.push_back(std::move(*registered));
        return &turns_.back().control;
    }

    // Overlay rows of `run` stored under `target`, read from thread "t".
    void store_run_rows(const std::string& target, const std::string& run, const std::vector<std::string>& ids) {
        std::vector<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock> blocks;
        // Times count up from 1 in the order of `ids`, so three ids get 1, 2 and 3.
        std::int64_t ts = 1;
        for (const auto& id : ids) {
            blocks.push_back(tovalo::testing::settled_run::block_of(ChatTimelineBlock{lr::reply(id, "reply", ts++, id, run)}, "t"));
        }
        auto current = overlays_.load(session_, target);
        ASSERT_TRUE(current) << current.error().to_string();
        // Passes the revision loaded just above. The blocks found by that load aren't added to the
        // new ones, so a test names all the rows it wants in one call.
        ASSERT_TRUE(overlays_.replace(session_, target, current->revision, std::move(blocks)));
    }
    std::vector<std::string> overlay_keys(const std::string& target) {
        auto loaded = overlays_.load(session_, target);
        // A failed load fails the test and also yields an empty list, so an expected empty overlay
        // can't pass unnoticed on an error.
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        std::vector<std::string> out;
        if (loaded) {
            for (const auto& block : loaded->blocks) out.push_back(block.settlement.identity_key);
        }
        return out;
    }
    // The marker rows of `run`, as stored.
    std::int64_t marker_rows(const std::string& run) {
        auto row = world_.pool()->query_one(
            "SELECT COUNT(*) AS n FROM chat_pending_terminal_overlay_cleanups WHERE app_session_id = $1 AND run_id = $2",
            {session_, run});
        EXPECT_TRUE(row) << row.error().to_string();
        // -1 can never be a count, so a failed query isn't taken for "no markers".
        return row ? *row->i64("n") : -1;
    }

    // Peeks, so the captured log stays there for later checks; TearDown takes it.
    std::string log() { return platform::log::capture_peek(); }

    // A struct of its own, held by shared pointer, so that the hook can own it together with the
    // fixture.
    struct RepairEnds {
        std::mutex mutex;
        std::vector<std::pair<restart::RepairingTimelineTarget, restart::RestartOverlayRepairTaskOutcome>> ended;
    };
    std::vector<std::pair<restart::RepairingTimelineTarget, restart::RestartOverlayRepairTaskOutcome>> repairs_ended() {
        std::lock_guard lock(repairs_->mutex);
        return repairs_->ended;
    }

    // Declared before overlays_, whose initializer takes the pool from it. Members are destroyed
    // in reverse order, so the repository goes before the world.
    CodexLinkWorld world_{dir_.path() / "world"};
    std::filesystem::path home_;
    std::shared_ptr<WindowRegistry> registry_ = std::make_shared<WindowRegistry>();
    std::shared_ptr<tovalo::testing::ScriptedOverlayWatchedThreads> watched_ =
        std::make_shared<tovalo::testing::ScriptedOverlayWatchedThreads>();
    std::shared_ptr<tovalo::testing::settled_run::ScriptedCanonicalHistory> history_ =
        std::make_shared<tovalo::testing::settled_run::ScriptedCanonicalHistory>();
    std::shared_ptr<protocol::reconciliation::ExactIdentityTimelines> previous_history_;
    std::shared_ptr<RepairEnds> repairs_ = std::make_shared<RepairEnds>();
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository overlays_{world_.pool()};
    // A quote in the id shows that it reaches every statement as a parameter.
    const std::string session_ = "s-'" + utils::ids::new_v4_uuid();
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> run_guards_;
    // A deque: the receivers handed out stay where they are.
    std::deque<turns::lifecycle::active_turns::RegisteredCodexAppServerTurn> turns_;
};

} // namespace tovalo::agents::codex::history::testing_support
