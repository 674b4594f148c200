// A real database with a base session and its child, an outbox, the
// operation ledger, a chat run of the base session, the settled-run
// reconciliation recorded, the drain wakes observed, and the Codex turns that
// keep a run scripted.
#pragma once

#include "agents/codex/session/settled_run_reconciliation.hpp"
#include "agents/codex/turns/send/finish/outcomes.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/scripted_replay_peers.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tovalo::agents::codex::turns::send::finish::outcomes::testing_support {

using nlohmann::json;

// The defaulted equality lets a test compare whole recorded calls, including a thread id that is
// absent.
struct ReconciliationCall {
    std::string session_id;
    std::optional<std::string> thread_id;
    std::string run_id;
    bool operator==(const ReconciliationCall&) const = default;
};

class RecordingReconciler final : public session::settled_run_reconciliation::SettledRunOverlayReconciler {
public:
    // Records the request and starts no work; the app handle is dropped. The lock lets calls
    // arrive from other threads than the test's.
    void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle>, std::string session_id,
                                                  std::optional<std::string> thread_id, std::string run_id) override {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(session_id), std::move(thread_id), std::move(run_id)});
    }
    // Returns a copy made under the lock, so the caller can inspect it while further calls come
    // in.
    std::vector<ReconciliationCall> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<ReconciliationCall> calls;
};

// SetUp puts test doubles into state that outlives a single test (the turn registry, the chat
// runs, the ledger's memory fallback), and TearDown has to undo each of them. Tests build a
// settlement for the base session, run the code on it, then read the ledger, stream events, drain
// wakes and recorded reconciliations.
class OutcomesTest : public chat::outbox::testing::OutboxStorageTest {
public:
    void SetUp() override {
        OutboxStorageTest::SetUp();
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        // Off: the settled-run task itself runs.
        if (record_reconciliations) app->manage<session::settled_run_reconciliation::SettledRunOverlayReconciler>(reconciler);
        // Installing returns the registry that was active before, which TearDown needs to put
        // back.
        previous_turns = lifecycle::active_turns::install_active_codex_turn_registry(turns);
        // A new id for each test keeps run state left under an earlier id from matching this run.
        run_id = "run-" + utils::ids::new_v4_uuid();
        ASSERT_TRUE(chat::runs::registry::restore_chat_run(base, run_id));
        // The observer captures the shared pointer and not the fixture, so the list and its mutex
        // live as long as the callback does.
        auto observed = drains;
        observer.emplace([observed](const chat::outbox::service::commands::DrainSpawn& spawn) {
            std::lock_guard lock(observed->mutex);
            observed->ids.push_back(spawn.session_id);
        });
        platform::log::capture_start();
    }
    // The wait is an EXPECT, so the cleanup below still runs when a drain fails to end in time.
    void TearDown() override {
        // The woken drains end before the database goes.
        EXPECT_TRUE(tovalo::testing::eventually([&] {
            return !chat::outbox::storage::drain_state::is_session_draining(base) &&
                   !chat::outbox::storage::drain_state::is_session_draining(child);
        }));
        // A cleared draining mark does not prove that the drain's task has returned, so this
        // leaves it a moment to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        observer.reset();
        (void)platform::log::capture_take();
        // Both calls are made whatever the test did to the run, so neither an abort mark nor an
        // active run stays behind.
        chat::runs::registry::forget_aborted_run(run_id);
        chat::runs::registry::finish_chat_run(base, run_id);
        lifecycle::active_turns::install_active_codex_turn_registry(previous_turns);
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        OutboxStorageTest::TearDown();
    }

    // Always for the base session and the current run, with the ledger in use. Pass nullopt as
    // primary for a send without an operation of its own; other fields can be changed on the
    // returned value.
    CodexSendSettlement settlement(std::optional<std::string> primary, std::vector<std::string> accepted = {},
                                   std::optional<std::string> thread = "thread-1") {
        CodexSendSettlement s;
        s.app = app;
        s.session_id = base;
        s.primary_operation_id = std::move(primary);
        s.run_id = run_id;
        s.thread_id = std::move(thread);
        s.accepted_steer_operation_ids = std::move(accepted);
        s.ledger_backed = true;
        return s;
    }
    // The thread id matches the default in settlement(), so the two agree unless a test passes
    // another thread.
    app_server::types::turn_requests::CodexAppServerTurnResult turn_result() {
        return {"thread-1", "turn-1", {}};
    }

    // Durable ledger states.
    void put_entry(const std::string& op, std::string status, std::optional<ChatSendResult> result,
                   std::int64_t at = 100) {
        ChatOperationLedgerEntry entry;
        entry.status = std::move(status);
        entry.result = std::move(result);
        entry.updated_at = at;
        auto written = chat::operation_ledger::repository::persist_operation_ledger_entry(*settings, base, op, entry);
        // A failed ASSERT leaves only this helper. The test goes on, with the failure recorded.
        ASSERT_TRUE(written) << written.error();
    }
    // Empty when no entry exists and also when the load fails, but a failed load marks the test as
    // failed too. Call it only while the ledger table is in place.
    std::optional<ChatOperationLedgerEntry> ledger(const std::string& op) {
        auto loaded = chat::operation_ledger::repository::load_durable_operation_ledger_entry(*settings, base, op);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::nullopt;
    }
    // Every read and write of the ledger fails while the table is away.
    void hide_ledger() { exec("ALTER TABLE chat_operation_ledger RENAME TO chat_operation_ledger_away"); }
    // Renaming keeps the rows, so entries written before hide_ledger() can be read again. Call
    // this before using ledger() or put_entry() once more.
    void restore_ledger() { exec("ALTER TABLE chat_operation_ledger_away RENAME TO chat_operation_ledger"); }

    // The "chat:stream" payloads, in order.
    std::vector<json> stream_events() const {
        std::vector<json> events;
        for (const auto& emitted : app->emitted()) {
            // Other events are skipped. A payload that is not valid JSON throws here and fails the
            // test.
            if (emitted.event == "chat:stream") events.push_back(json::parse(emitted.payload_json));
        }
        return events;
    }
    std::vector<std::string> drain_wakes() {
        std::lock_guard lock(drains->mutex);
        return drains->ids;
    }
    // Polls, because a wake may come from another thread after the tested call has returned. Only
    // the base session counts: a wake of the child alone ends in false.
    bool drain_woken() {
        return tovalo::testing::eventually([&] {
            const auto ids = drain_wakes();
            return std::find(ids.begin(), ids.end(), base) != ids.end();
        });
    }

    // Owned jointly by the fixture and the observer callback; lock the mutex for each access to
    // the ids.
    struct Drains {
        std::mutex mutex;
        std::vector<std::string> ids;
    };
    std::shared_ptr<Drains> drains = std::make_shared<Drains>();
    // Optional so that observing starts in SetUp and can be ended in TearDown, after the drains
    // are over.
    std::optional<chat::outbox::service::commands::ScopedDrainSpawnObserver> observer;
    std::shared_ptr<RecordingReconciler> reconciler = std::make_shared<RecordingReconciler>();
    // Read once, in SetUp, so a derived fixture must clear it before that runs, for instance in
    // its constructor.
    bool record_reconciliations = true;
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns = std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<lifecycle::active_turns::ActiveCodexTurnRegistry> previous_turns;
    std::string run_id;
};

// Sets just the status and operation id; the other fields keep their defaults, which matters when
// whole results are compared.
inline ChatSendResult result_of(chat::contracts::ChatSendStatus status, std::string op) {
    ChatSendResult r;
    r.status = status;
    r.operation_id = std::move(op);
    return r;
}

} // namespace tovalo::agents::codex::turns::send::finish::outcomes::testing_support
