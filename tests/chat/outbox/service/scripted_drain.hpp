// Scripted neighbours of the outbox's drain tasks: the drain services (a
// drain step that claims its entry on the stored list as the real one will),
// the run registry and the turn interrupter, with a fixture that registers
// them over a real database and waits for the detached tasks.
#pragma once

#include "chat/entrypoints/send/outbox_start_interrupt.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/drain/claim.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/selection_permits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::service::commands {
inline void PrintTo(const DrainSpawn& spawn, std::ostream* out) {
    *out << spawn.session_id << '/' << static_cast<int>(spawn.kind);
}
} // namespace tovalo::chat::outbox::service::commands

namespace tovalo::chat::outbox::testing {

using service::drain::DrainableEntries;
using service::drain::DrainStepOutcome;
using service::drain::PrevalidatedSend;
using service::drain::ReconciledEntries;
using service::drain::SelectionPreflight;
using service::drain::StepContinue;
using service::drain::StepFinished;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// What the scripted drain step does with the entry it is given.
enum class StepAct {
    Deliver,          // claim it, then remove it as sent; continue with an accepted result
    KeepSending,      // claim it and leave it sending, recorded as sent for the ledger; continue with an accepted result
    ContinueIdle,     // continue without touching anything
    Fail,             // an error
    Finish,           // claim it and finish the pass with "failed"
};

struct StepCall {
    std::string session_id;
    std::string queue_id;
    bool prevalidated = false;
    std::string guard_base;  // the base session the handed-over guard locks
};

inline StepCall step_call(const std::string& session_id, const WorkspaceChatOutboxEntry& entry,
                          const std::optional<PrevalidatedSend>& prevalidated) {
    StepCall call{session_id, entry.queue_id, prevalidated.has_value(), {}};
    if (prevalidated) call.guard_base = prevalidated->guard.base_session_id();
    return call;
}

// Built here, not in a coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
inline storage::persistence::EntriesChange claim_change(WorkspaceChatOutboxEntry expected, std::int64_t now,
                                                        std::shared_ptr<bool> claimed) {
    return [expected = std::move(expected), now, claimed](Entries entries) {
        auto result = service::drain::claim_next_entry_sending_snapshot(std::move(entries), expected, now);
        *claimed = result.claimed;
        return std::move(result.entries);
    };
}
inline storage::persistence::EntriesChange removal_change(std::set<std::string> operation_ids) {
    return [operation_ids = std::move(operation_ids)](Entries entries) {
        std::erase_if(entries, [&](const WorkspaceChatOutboxEntry& e) { return operation_ids.contains(e.operation_id); });
        return entries;
    };
}
// An initializer list inside a coroutine does not compile under g++ 12.
inline storage::persistence::EntriesChange operation_removal(const std::string& operation_id) {
    return removal_change(std::set<std::string>{operation_id});
}
inline storage::persistence::EntriesChange requeue_sending_change() {
    return [](Entries entries) {
        for (auto& e : entries) e.status = model::records::WorkspaceChatOutboxStatus::Queued;
        return entries;
    };
}

inline contracts::ChatSendResult accepted_result(std::string operation_id, std::optional<std::string> run_id) {
    contracts::ChatSendResult accepted;
    accepted.operation_id = std::move(operation_id);
    accepted.run_id = std::move(run_id);
    return accepted;
}

inline contracts::ChatSendResult finish_result() { return accepted_result("op-finish", std::nullopt); }
inline contracts::ChatSendResult delivered_result(const WorkspaceChatOutboxEntry& entry) {
    return accepted_result(entry.operation_id, "run-" + entry.queue_id);
}

class ScriptedDrainServices final : public service::drain::OutboxDrainServices {
public:
    // A drain that never stops calling the step fails the test here instead of hanging it.
    static constexpr int kStepCap = 40;

    platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(
        AppPtr app, std::string session_id, WorkspaceChatOutboxEntry entry, std::int64_t now,
        std::optional<PrevalidatedSend> prevalidated, bool steer_lane) override {
        (void)steer_lane;
        StepAct act = StepAct::Deliver;
        bool over_cap = false;
        std::shared_ptr<platform::async::Semaphore> gate;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(step_call(session_id, entry, prevalidated));
            over_cap = static_cast<int>(calls_.size()) > kStepCap;
            act = acts_.empty() ? default_act : acts_.front();
            if (!acts_.empty()) acts_.pop_front();
            gate = step_gate;
        }
        if (over_cap) {
            report_cap();
            co_return Err(AppError::internal_error("step cap reached"));
        }
        if (gate) {
            auto permit = co_await gate->acquire();
            (void)permit;
        }
        if (act == StepAct::Fail) co_return Err(AppError::internal_error("scripted step failure"));
        if (act == StepAct::ContinueIdle) co_return DrainStepOutcome{StepContinue{}};
        auto claimed = std::make_shared<bool>(false);
        auto written = co_await storage::persistence::mutate_session_entries_by(app, session_id, false,
                                                                                claim_change(entry, now, claimed));
        if (!written) co_return Err(std::move(written).error());
        if (act == StepAct::Finish) {
            model::records::WorkspaceChatOutboxCommandResult result;
            result.entries = *written;
            result.outcome = model::records::WorkspaceChatOutboxOutcome::Failed;
            result.accepted_operation = finish_result();
            co_return DrainStepOutcome{StepFinished{std::move(result)}};
        }
        if (!*claimed) co_return DrainStepOutcome{StepContinue{}};
        auto accepted = delivered_result(entry);
        if (act == StepAct::KeepSending) {
            record_sent(entry.operation_id);
            co_return DrainStepOutcome{StepContinue{std::move(accepted)}};
        }
        auto removed = co_await storage::persistence::mutate_session_entries_by(
            app, session_id, false, operation_removal(entry.operation_id));
        if (!removed) co_return Err(std::move(removed).error());
        co_return DrainStepOutcome{StepContinue{std::move(accepted)}};
    }

    platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id) override {
        ++recoveries;
        if (fail_recovery) co_return Err(AppError::internal_error("scripted recovery failure"));
        auto entries = co_await storage::persistence::ensure_session_loaded(std::move(app), std::move(session_id));
        co_return entries;
    }

    platform::async::Task<Result<DrainableEntries>> next_drainable_entry(AppPtr, std::string,
                                                                         Entries entries) override {
        ++lookups;
        const auto* head = service::drain::queued_head(entries);
        std::optional<WorkspaceChatOutboxEntry> next;
        if (head) next = *head;
        co_return DrainableEntries{std::move(entries), std::move(next)};
    }

    platform::async::Task<Result<ReconciledEntries>> reconcile_sending_entries_from_protocol(
        AppPtr app, std::string session_id, Entries entries) override {
        ++protocol_reconciliations;
        if (!protocol_requeues) co_return ReconciledEntries{std::move(entries), false};
        auto written = co_await storage::persistence::mutate_session_entries_by(app, std::move(session_id), false,
                                                                                requeue_sending_change());
        if (!written) co_return Err(std::move(written).error());
        co_return ReconciledEntries{std::move(*written), true};
    }

    platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(AppPtr app,
                                                                                   std::string session_id,
                                                                                   Entries entries) override {
        std::set<std::string> sent;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries) {
                if (sent_operations.contains(e.operation_id)) sent.insert(e.operation_id);
            }
        }
        if (sent.empty()) co_return ReconciledEntries{std::move(entries), false};
        auto written = co_await storage::persistence::mutate_session_entries_by(app, std::move(session_id), false,
                                                                                removal_change(std::move(sent)));
        if (!written) co_return Err(std::move(written).error());
        co_return ReconciledEntries{std::move(*written), true};
    }

    platform::async::Task<Result<SelectionPreflight>> preflight_exact_entry_selection(
        AppPtr, std::string, WorkspaceChatOutboxEntry entry) override {
        ++preflights;
        if (on_preflight) on_preflight();
        if (preflight_refusal) co_return SelectionPreflight(std::unexpected(*preflight_refusal));
        co_return SelectionPreflight(tovalo::testing::selection_permit(
            runtime::ChatAgent::Codex, entry.selection_snapshot.value_or(runtime::SessionChatSettingsPair{})));
    }

    platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(AppPtr, std::string,
                                                                                  std::string operation_id) override {
        std::lock_guard lock(mutex_);
        co_return ledger_history.contains(operation_id);
    }

    platform::async::Task<Result<std::optional<contracts::ChatSendResult>>>
    accepted_operation_result_for_session_scope(AppPtr, std::string, std::string operation_id) override {
        std::optional<contracts::ChatSendResult> accepted;
        {
            std::lock_guard lock(mutex_);
            if (auto it = ledger_accepted.find(operation_id); it != ledger_accepted.end()) accepted = it->second;
        }
        co_return accepted;
    }

    platform::async::Task<Result<service::drain::CommitAuthoritySnapshot>> commit_authority_for_entries(
        AppPtr, std::string, Entries) override {
        ++commit_authority_reads;
        service::drain::CommitAuthoritySnapshot snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = authority;
        }
        co_return snapshot;
    }

    // Outside the coroutine: g++ 12 does not compile the failure macro in one.
    static void report_cap() { ADD_FAILURE() << "the drain called its step more than " << kStepCap << " times"; }

    void record_sent(const std::string& operation_id) {
        std::lock_guard lock(mutex_);
        sent_operations.insert(operation_id);
    }

    void script(std::vector<StepAct> acts) {
        std::lock_guard lock(mutex_);
        acts_.assign(acts.begin(), acts.end());
    }
    std::vector<StepCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const { return calls().size(); }

    StepAct default_act = StepAct::Deliver;
    std::shared_ptr<platform::async::Semaphore> step_gate;  // set before the drain starts
    std::set<std::string> sent_operations;  // the ledger's sent operations
    bool protocol_requeues = false;
    bool fail_recovery = false;
    std::optional<std::string> preflight_refusal;
    std::function<void()> on_preflight;  // runs inside the preflight
    std::atomic<int> recoveries{0};
    std::atomic<int> protocol_reconciliations{0};
    std::atomic<int> preflights{0};
    std::atomic<int> lookups{0};  // next drainable entry: one per iteration of a pass
    // The operation ledger as the submission sees it; set before it runs.
    std::set<std::string> ledger_history;
    std::map<std::string, contracts::ChatSendResult> ledger_accepted;
    service::drain::CommitAuthoritySnapshot authority;
    std::atomic<int> commit_authority_reads{0};

private:
    mutable std::mutex mutex_;
    std::deque<StepAct> acts_;
    std::vector<StepCall> calls_;
};

// Runs placed in the real registry under ids the test chooses; each set()
// first finishes the runs it placed before, and so does the destructor.
class ScriptedRunRegistry final {
public:
    ~ScriptedRunRegistry() { set({}); }
    void set(std::vector<contracts::ChatActiveRun> runs) {
        std::lock_guard lock(mutex_);
        for (const auto& run : runs_) runs::registry::finish_chat_run(run.app_session_id, run.run_id);
        runs_ = std::move(runs);
        for (const auto& run : runs_) runs::registry::restore_chat_run(run.app_session_id, run.run_id);
    }

private:
    std::mutex mutex_;
    std::vector<contracts::ChatActiveRun> runs_;
};

class ScriptedInterrupter final : public entrypoints::send::OutboxStartInterrupter {
public:
    platform::async::Task<Result<entrypoints::send::InterruptOutcome>> interrupt_active_turn_before_outbox_start(
        AppPtr, std::string session_id, const runs::registry::OutboxStartCancelGuard& guard) override {
        std::shared_ptr<platform::async::Semaphore> held_gate;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({std::move(session_id), guard.base_session_id()});
            held_gate = gate;
        }
        if (held_gate) {
            auto permit = co_await held_gate->acquire();
            (void)permit;
        }
        if (unavailable) co_return Err(AppError::not_implemented("scripted interrupter unavailable"));
        co_return outcome;
    }

    struct Call {
        std::string session_id;
        std::string guard_base;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    entrypoints::send::InterruptOutcome outcome;
    bool unavailable = false;
    std::shared_ptr<platform::async::Semaphore> gate;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Every neighbour scripted; runs installed per test and removed afterwards.
class DrainTest : public OutboxStorageTest {
public:
    void SetUp() override {
        OutboxStorageTest::SetUp();
        app->manage<service::drain::OutboxDrainServices>(services);
        app->manage<entrypoints::send::OutboxStartInterrupter>(interrupter);
        platform::log::capture_start();
        settled_uses_ = app.use_count();
    }
    void TearDown() override {
        // Detached drains still running would outlive the fixture's database.
        EXPECT_TRUE(quiet()) << "drains still running";
        runs->set({});
        (void)platform::log::capture_take();
        OutboxStorageTest::TearDown();
    }

    // No lane of the fixture's sessions runs any more, and no task that could
    // start one is left: every drain, wake and sweep holds the application
    // handle until it ends, so once the handle is back to the fixture's own
    // holders nothing can drain later. A test that keeps a copy of the handle
    // itself is not quiet until it lets it go.
    bool quiet(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return tovalo::testing::eventually(
            [&] {
                return !storage::drain_state::is_session_draining(base) &&
                       !storage::drain_state::is_session_draining(child) && app.use_count() <= settled_uses_;
            },
            limit);
    }

    bool logged(const std::string& text) {
        return tovalo::testing::eventually([&] { return platform::log::capture_peek().find(text) != std::string::npos; },
                                           std::chrono::seconds(5));
    }

    void run_of(const std::string& session, const std::string& run_id) {
        runs->set({contracts::ChatActiveRun{session, run_id, 1, 1}});
    }

    std::shared_ptr<ScriptedDrainServices> services = std::make_shared<ScriptedDrainServices>();
    std::shared_ptr<ScriptedInterrupter> interrupter = std::make_shared<ScriptedInterrupter>();
    std::shared_ptr<ScriptedRunRegistry> runs = std::make_shared<ScriptedRunRegistry>();

private:
    long settled_uses_ = 0;
};

} // namespace tovalo::chat::outbox::testing
