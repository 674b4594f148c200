// A Codex turn played by the scripted app-server in two processes: the first
// start (spawn 1) is the client the run used, the second (spawn 2) the one a
// recovery leases again through a scripted registry. A real database holds the
// session, its outbox and ledger; the live item projection and the assistant
// segments are recorded; the session has a chat run of its own.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/recovery/connection.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline_fixture.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <deque>
#include <mutex>
#include <variant>

namespace tovalo::agents::codex::turns::lifecycle::recovery::testing_support {

using namespace app_server::testing_support;
using app_server::CodexAppServerClient;

// Each lease takes the next scripted answer: an error or a client; once the
// script is used up, the last answer again.
class ScriptedLeaseRegistry final : public app_server::registry::CodexAppServerRegistry {
public:
    using Answer = std::variant<AppError, std::shared_ptr<CodexAppServerClient>>;

    // Fails on purpose and isn't counted, so code that leases globally instead of by runtime shows
    // up as an error in the test.
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    // Chooses the answer under the mutex and builds the lease after releasing it. The runtime
    // asked for is ignored, so the script alone decides the outcome.
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime) override {
        std::optional<Answer> answer;
        {
            std::lock_guard lock(mutex);
            // Counted before the answer is looked at, so a lease that ends in an error counts too.
            ++leases;
            // The last answer is copied and stays in the script. With [A, B], the first lease
            // takes A and every later one gets B. If A is alone and already served, adding B gives
            // [A, B], so the next lease still returns A; a test that wants B at once has to clear
            // the script first.
            if (script.size() > 1) {
                answer = std::move(script.front());
                script.pop_front();
            } else if (!script.empty()) {
                answer = script.front();
            }
        }
        // An empty script gives an error, so no lease is handed out with a null client.
        if (!answer) co_return Err(AppError::internal_error("no lease scripted"));
        if (auto* error = std::get_if<AppError>(&*answer)) co_return Err(*error);
        app_server::registry::LeasedCodexAppServer leased;
        // The client pointer is copied, so repeated leases can share one client while each gets a
        // lease object of its own.
        leased.client = std::get<std::shared_ptr<CodexAppServerClient>>(*answer);
        leased.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
        co_return leased;
    }
    void answer(Answer next) {
        std::lock_guard lock(mutex);
        script.push_back(std::move(next));
    }
    int lease_count() {
        std::lock_guard lock(mutex);
        return leases;
    }

    // Guards `script` and `leases`. Tests may lock it themselves to clear the script, but it isn't
    // recursive: release it before calling `answer` or `lease_count`.
    std::mutex mutex;
    std::deque<Answer> script;
    int leases = 0;
};

inline json notify(std::string method, json params) {
    return {{"notify", std::move(method)}, {"params", std::move(params)}};
}
// Sets the ids last, so a "threadId" or "turnId" already in `params` is overwritten. The thread is
// "t" throughout this fixture.
inline json on_turn(const std::string& turn, json params) {
    params["threadId"] = "t";
    params["turnId"] = turn;
    return params;
}
inline json delta(const std::string& turn, std::string text) {
    // The item id is derived from the turn, so the deltas of turn "u1" all belong to item "m-u1".
    return notify("item/agentMessage/delta", on_turn(turn, {{"itemId", "m-" + turn}, {"delta", std::move(text)}}));
}
inline json agent_message(const std::string& id, std::string text) {
    return {{"id", id}, {"type", "agentMessage"}, {"text", std::move(text)}};
}
inline json turn_completed(const std::string& turn, std::string status) {
    // Here the turn's id sits inside the "turn" object and not in a "turnId" field, which is why
    // `on_turn` is not used.
    return notify("turn/completed", {{"threadId", "t"}, {"turn", {{"id", turn}, {"status", std::move(status)}}}});
}
inline json spawn_rule(int spawn, std::string method, json params, json actions) {
    json r = {{"spawn", spawn}, {"method", std::move(method)}, {"actions", std::move(actions)}};
    // Null params leave the key out of the rule altogether; an empty object would be kept as
    // "params".
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
}
// "thread/resume" of a rejoin (turns included) answered with `turns`, then `after`.
inline json resume_turns_rule(int spawn, json turns, json after = json::array()) {
    // The reply is the first action and `after` is appended behind it, so notifications meant for
    // the rejoined turn follow the answer that lists the turns.
    json actions = json::array({{{"reply", {{"thread", {{"id", "t"}, {"turns", std::move(turns)}}}}}}});
    for (auto& a : after) actions.push_back(a);
    // `excludeTurns` false sets this rule apart from a resume that only opens the thread and asks
    // for no turns.
    return spawn_rule(spawn, "thread/resume", {{"threadId", "t"}, {"excludeTurns", false}}, std::move(actions));
}
// No saved entries for any turn.
inline json empty_saved_items_rule() {
    return {{"method", "thread/items/list"}, {"actions", {{{"reply", {{"data", json::array()}}}}}}};
}

class RejoinTest : public FakeClientTest {
protected:
    using Timeline = timeline::live_timeline::LiveAppServerTurnTimeline;
    using Context = timeline::live_timeline::LiveEmissionContext;

    void SetUp() override {
        FakeClientTest::SetUp();
        const auto path = dir_.path() / "appdata.db";
        // A failed assertion leaves SetUp at once, yet TearDown still runs, so TearDown has to
        // cope with members that were never filled, such as an empty `run_guard_`.
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        // The tables must exist before the session row below is inserted.
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        // The managed repositories and `settings_` share this one pool, so a test can read through
        // `settings_` what the code under test wrote.
        app_->manage<platform::sql::Pool>(pool_);
        app_->manage<db_utils::SettingsRepository>(settings_);
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app_->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool_));
        // Managed under the base type, since that is the type the registry is looked up by; the
        // scripted class stays reachable through `registry_`.
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at, chat_model) VALUES ($1, 'n', '/p', '/p', "
                                   "'h', 1, 1, 'gpt-5')",
                                   {session_}));
        // This state belongs to the process and not to the fixture, so it is cleared here as well
        // as in TearDown; what an earlier test left must not reach this one.
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
        history::timeline::items::live::install_live_item_projection(projection_);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(segments_);
        auto run = chat::runs::registry::begin_chat_run_guard(session_);
        ASSERT_TRUE(run.has_value());
        // The id is copied out before the guard is moved into the member.
        run_id_ = run->run_id();
        run_guard_.emplace(std::move(*run));
        // Started last, so `log()` doesn't include what the setup itself wrote.
        platform::log::capture_start();
    }
    void TearDown() override {
        // A run the case gave up on ends first, with the session's state still there.
        stop_children_and_tasks();
        (void)platform::log::capture_take();
        // A test may have recorded its run as aborted; that mark is kept outside the guard and has
        // to be dropped separately.
        chat::runs::registry::forget_aborted_run(run_id_);
        run_guard_.reset();
        {
            // Scripted answers hold shared pointers to clients. They are released here, before the
            // base fixture is torn down.
            std::lock_guard lock(registry_->mutex);
            registry_->script.clear();
        }
        chat::send::live::live_events::assistant::install_assistant_segment_emission(nullptr);
        history::timeline::items::live::install_live_item_projection(nullptr);
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        FakeClientTest::TearDown();
    }

    // Usable only after SetUp has set `run_id_`. The project directory is the one stored in the
    // session's row.
    Context live() const {
        return Context{.app = app_, .app_session_id = session_, .run_id = run_id_,
                       .target = {.thread_id = std::nullopt, .project_directory = std::string("/p")}};
    }

    // Runs the task on the caller's runtime, moving its clock until it ends.
    template <class T>
    T pumped(platform::async::Task<T> task) {
        auto running = tovalo::testing::start(*caller_, std::move(task));
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (running.done()) return true;
                // The clock moves 5 ms per poll and only while the task is unfinished, so timers
                // on the caller's runtime fire without real waiting of the same length.
                caller_clock_->advance(std::chrono::milliseconds(5));
                return false;
            },
            15000ms));
        // An unfinished task has no result to take, so the test ends here with the log instead of
        // going on.
        if (!running.done()) throw std::runtime_error("the task did not end; log so far:\n" + log());
        return running.take();
    }

    // Gives a void task a value to end with, so that `pumped` can take it like any other result.
    static platform::async::Task<bool> finished(platform::async::Task<void> task) {
        co_await std::move(task);
        co_return true;
    }
    void pumped_void(platform::async::Task<void> task) { EXPECT_TRUE(pumped(finished(std::move(task)))); }

    // How many lines with `method` (and the params given) the fake read.
    int received_count(const std::string& method, const json& params = json::object()) {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] != "received" || !r["message"].is_object()) continue;
            const json& m = r["message"];
            if (m.value("method", "") != method) continue;
            bool all = true;
            // A subset match: {"turnId": "u1"} also accepts a message that carries a "threadId".
            // The default empty object accepts every message with the method.
            for (auto& [key, value] : params.items()) {
                if (!m.contains("params") || m["params"].value(key, json()) != value) all = false;
            }
            if (all) ++n;
        }
        return n;
    }

    // The turn the run's read lost: a "turn/start" of spawn 1 answered with
    // turn `turn`, a delta, then the first app-server exits mid-turn.
    json lost_turn_start_rule(const std::string& turn) {
        // The order matters: the reply makes the turn known and the delta shows it running before
        // the process exits without a "turn/completed".
        return spawn_rule(1, "turn/start", {{"threadId", "t"}},
                          {{{"reply", {{"turn", {{"id", turn}, {"status", "inProgress"}}}}}},
                           delta(turn, "Hel"),
                           {{"exit", 3}}});
    }

    // Peeks without ending the capture, so it can be called repeatedly during a test.
    std::string log() { return platform::log::capture_peek(); }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    // `dir_` comes from the base class, so it is already constructed when this initializer runs.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ScriptedLeaseRegistry> registry_ = std::make_shared<ScriptedLeaseRegistry>();
    // A new id for each test keeps registries that are keyed by session from mixing one test's
    // state with another's.
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    std::string run_id_;
    std::optional<chat::runs::registry::ChatRunGuard> run_guard_;
    // The same thread id that the JSON helpers above write into their messages.
    Timeline timeline_ = Timeline::with_canonical_thread("t");
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedLiveItemProjection> projection_ =
        std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedLiveItemProjection>();
    std::shared_ptr<tovalo::testing::live_timeline_test_support::ScriptedSegmentEmission> segments_ =
        std::make_shared<tovalo::testing::live_timeline_test_support::ScriptedSegmentEmission>();
};

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::testing_support
