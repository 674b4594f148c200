// An outbox send against a real ledger database, with every agent-side
// neighbour scripted: the selection authority, the Codex start, the Claude
// steer and start, the history reconciliation, the run cancellation and the
// agents' active turns.
#pragma once

#include "agents/claude/run/outbox_runs.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/dispatch/selection/preflight.hpp"
#include "agents/dispatch/send/active_turn.hpp"
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "chat/entrypoints/send/send_outbox.hpp"
#include "support/selection_permits.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/stop_and_send_now/scripted_handoff.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_replay_peers.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::chat::entrypoints::send::testing {

using agents::dispatch::selection::ChatSelectionPermit;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using chat::send::ChatSendRequest;
using contracts::ChatOperationLedgerEntry;
using contracts::ChatSendResult;
using contracts::ChatSendStatus;
using Kind = ChatSendError::Kind;

// Every agent path and the preflight, each answering as scripted and
// recording what reached it.
struct ScriptedSendPaths final : agents::dispatch::selection::ChatSelectionAuthority,
                                 agents::codex::turns::send::outbox_send::CodexOutboxTurnStarter,
                                 agents::claude::run::ClaudeRunSteering,
                                 agents::claude::run::ClaudeRunStarter,
                                 agents::dispatch::send::OutboxOperationReconciler {
    // The call is recorded before the scripted error is looked at, so a refused preflight still
    // shows up in the list. The permit carries the requested selection but the agent in
    // `preflight_agent`, whatever the session's row says.
    platform::async::Task<agents::dispatch::selection::SelectionPreflightOutcome> preflight_selection(
        std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>, std::string session_id,
        runtime::SessionChatSettingsPair requested, std::optional<std::string>) override {
        std::lock_guard lock(mutex);
        calls.push_back("preflight:" + session_id + ":" + requested.model);
        if (preflight_error) co_return std::unexpected(*preflight_error);
        co_return tovalo::testing::selection_permit(preflight_agent, requested, session_id);
    }
    // Compares the selection only and ignores the session and thread. A permit for {"other",
    // "low"} therefore fails against the fixture's {"gpt-5", "high"}, while one issued without a
    // session passes.
    bool matches_request(const ChatSelectionPermit& permit, std::string_view, const std::optional<std::string>&,
                         const runtime::SessionChatSettingsPair& requested) override {
        return permit.selection() == requested;
    }
    // The recorded text names the permit's model, not the request's, so a test can tell which of
    // the two was used. The effort is left out of the text.
    platform::async::Task<ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
        ChatSendRequest request, ChatSelectionPermit permit) override {
        co_return record("codex-start:" + request.run_id + ":" + permit.selection().model, request);
    }
    platform::async::Task<ChatSendOutcome> steer(ChatSendRequest request) override {
        co_return record("claude-steer:" + request.run_id, request);
    }
    // True only when the stored result has a turn id and it equals the scripted live turn. With
    // `claude_turn` unset no result ever matches.
    bool send_result_has_active_turn(std::string_view, const ChatSendResult& result) override {
        std::lock_guard lock(mutex);
        return result.turn_id && claude_turn && *result.turn_id == *claude_turn;
    }
    // Model and effort arrive as separate arguments here, and both go into the text, as in
    // "claude-start:run-7:opus/max".
    platform::async::Task<ChatSendOutcome> send(ChatSendRequest request, std::string model,
                                                std::string effort) override {
        co_return record("claude-start:" + request.run_id + ":" + model + "/" + effort, request);
    }
    platform::async::Task<agents::dispatch::send::ReconciledOutboxOperation> reconcile_outbox_operation(
        std::shared_ptr<platform::shell::AppHandle>, std::string session_id, std::string operation_id,
        std::optional<std::string> thread_id) override {
        std::function<void()> hook;
        {
            // The lock covers only the recording and the copy of the hook. The hook then runs
            // unlocked, so it may write the ledger or use this object without locking the mutex
            // twice.
            std::lock_guard lock(mutex);
            calls.push_back("reconcile:" + operation_id + ":" + thread_id.value_or("-"));
            hook = on_reconcile;
        }
        (void)session_id;
        // Runs before `reconciled` is returned, which places a change to the ledger between the
        // sender's first read of the row and its next step.
        if (hook) hook();
        co_return reconciled;
    }

    // Keeps the call text and the full request in the same order, then returns a copy of the
    // scripted answer. Starts and steers go through here, while preflights and reconciliations add
    // a call without a request. `requests` can therefore be shorter than `calls`.
    ChatSendOutcome record(std::string call, const ChatSendRequest& request) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        requests.push_back(request);
        if (during_send) during_send();
        return answer;
    }
    // Returns the calls since the last take and leaves an empty list. `requests` is not cleared
    // and goes on growing over the whole test.
    std::vector<std::string> taken_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // Not recursive, so a `during_send` hook, which runs while it is held, must not call
    // `taken_calls`.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<ChatSendRequest> requests;
    // A default result counts as success, so a test that scripts nothing gets a send that the
    // agent accepted.
    ChatSendOutcome answer = ChatSendResult{};
    std::optional<ChatSendError> preflight_error;
    // With this default an unscripted queued send ends in a Codex start. A test that wants a
    // Claude start through the preflight has to change it.
    runtime::ChatAgent preflight_agent = runtime::ChatAgent::Codex;
    std::optional<std::string> claude_turn;
    // Success with no result inside means that the history was read and lacks the operation. A
    // history that could not be read is an unexpected value instead.
    agents::dispatch::send::ReconciledOutboxOperation reconciled = std::optional<ChatSendResult>{};
    std::function<void()> on_reconcile;
    std::function<void()> during_send;  // under the scripted path's lock: reads only
};

class OutboxSendTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // Must come first, because the repositories below are built on the pool that the base
        // class provides.
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The same object is registered under five interfaces, so calls to any of them land in one
        // list in the order they happened.
        app->manage<agents::dispatch::selection::ChatSelectionAuthority>(paths);
        app->manage<agents::codex::turns::send::outbox_send::CodexOutboxTurnStarter>(paths);
        app->manage<agents::claude::run::ClaudeRunSteering>(paths);
        app->manage<agents::claude::run::ClaudeRunStarter>(paths);
        app->manage<agents::dispatch::send::OutboxOperationReconciler>(paths);
        app->manage<runs::cancellation::ChatRunCanceller>(canceller);
        // The installed registries are process-wide. The earlier ones are kept so that TearDown
        // can put them back for later tests.
        previous_agent_turns = agents::dispatch::send::install_active_agent_turns(agent_turns);
        previous_codex_turns = agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(codex_turns);
        // The run registry and the locks are process-wide: fresh ids.
        session = "s-" + utils::ids::new_v4_uuid();
        // The low time 1000 is what the activity test compares with: `updated_at` must have grown
        // past it after a send.
        insert_session_row(session, 1000);
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // A test may end with a run still active, by design or after a failed assertion. It would
        // stay in the process-wide registry if it were not finished here.
        if (auto run = runs::registry::active_chat_run_id(session)) runs::registry::finish_chat_run(session, *run);
        agents::dispatch::send::install_active_agent_turns(previous_agent_turns);
        agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(previous_codex_turns);
        rt->shutdown();
    }

    // What was logged since the last take; capture goes on.
    static std::string take_log() {
        // Draining leaves the capture running, unlike the final take in TearDown, so a test can
        // clear the log before a step and then look only at that step's lines.
        auto log = platform::log::capture_drain();
        return log;
    }

    // Model and effort match `requested()`, so a default input and the selection it is sent with
    // agree. Neither a thread nor an expected run is set, and the tests that need one add it.
    ChatSendInput input(OutboxSendMode mode = OutboxSendMode::Queue, std::string operation_id = "op-1") {
        ChatSendInput in;
        in.session_id = session;
        in.prompt_text = "Hello";
        in.operation_id = std::move(operation_id);
        in.model = "gpt-5";
        in.reasoning_effort = "high";
        in.app = app;
        in.send_mode = mode;
        return in;
    }
    static runtime::SessionChatSettingsPair requested() { return {"gpt-5", "high"}; }

    // Blocks until the send has finished, so the ledger, the registry and the recorded calls can
    // be checked right after it returns.
    ChatSendOutcome send(ChatSendInput in, std::optional<ChatSelectionPermit> permit = std::nullopt,
                         bool strict = false) {
        return tovalo::testing::run(*rt, send_with_guard(std::move(in), std::move(permit), strict));
    }
    static platform::async::Task<ChatSendOutcome> send_with_guard(ChatSendInput in,
                                                                  std::optional<ChatSelectionPermit> permit,
                                                                  bool strict) {
        // The scope's lock is taken before the send, as its own step, because `in` is moved away
        // in the next statement and its session id is needed here. The guard is then handed over,
        // so releasing it is up to the send.
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(in.session_id);
        auto outcome = co_await send_outbox_operation(std::move(in), requested(), std::move(guard), std::move(permit),
                                                      strict);
        co_return outcome;
    }

    // The time is given explicitly so that tests can check it later or tell two writes of the same
    // row apart. An ASSERT in a helper leaves only the helper, so the calling test goes on after a
    // failed write, though it is marked as failed.
    void put_ledger(const std::string& status, std::optional<ChatSendResult> result, std::int64_t at = 5000,
                    const std::string& operation_id = "op-1") {
        ChatOperationLedgerEntry entry;
        entry.status = status;
        entry.result = std::move(result);
        entry.updated_at = at;
        auto written = operation_ledger::repository::persist_operation_ledger_entry(*settings, session, operation_id, entry);
        ASSERT_TRUE(written) << written.error();
    }
    // Empty when there is no row. A load error also returns empty, but it has failed the test by
    // then, so the two cannot be confused.
    std::optional<ChatOperationLedgerEntry> ledger(const std::string& operation_id = "op-1") {
        auto loaded = operation_ledger::repository::load_operation_ledger_entry(*settings, session, operation_id);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }
    // A run of the session as the registry holds it, finished by TearDown.
    std::string begin_run(std::string run = "run-active") {
        // Checked because a refused registration would leave the session idle, and the test would
        // then exercise another path than it names.
        EXPECT_TRUE(runs::registry::restore_chat_run(session, run));
        return run;
    }
    // The result of an attempt that had reached turn `turn` of thread-1. Passing no `accepted_at`
    // makes it one that was never accepted, which decides whether the history is asked. The
    // operation id stays "op-1" even when the result is stored under another operation.
    static ChatSendResult sending_result(std::string turn, std::optional<std::int64_t> accepted_at = 4000) {
        ChatSendResult r;
        r.status = ChatSendStatus::Sending;
        r.operation_id = "op-1";
        r.run_id = "run-old";
        r.thread_id = "thread-1";
        r.turn_id = std::move(turn);
        r.accepted_at = accepted_at;
        return r;
    }

    // Declared before the runtime on purpose: members are initialised in this order, and the
    // runtime is built with this clock.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<ScriptedSendPaths> paths = std::make_shared<ScriptedSendPaths>();
    std::shared_ptr<outbox::testing::ScriptedCanceller> canceller = std::make_shared<outbox::testing::ScriptedCanceller>();
    std::shared_ptr<outbox::testing::ScriptedAgentTurns> agent_turns = std::make_shared<outbox::testing::ScriptedAgentTurns>();
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> codex_turns = std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<agents::dispatch::send::ActiveAgentTurns> previous_agent_turns;
    std::shared_ptr<agents::codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry> previous_codex_turns;
    std::string session;
};

} // namespace tovalo::chat::entrypoints::send::testing
