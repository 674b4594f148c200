// The chat turn's event handler under test: a real database with the
// session's row, ledger and outbox, the real live emission recording what it
// relays, the runtime's clock moved by hand, and scripted stand-ins for the
// item projection, the assistant segment emission, the command output store,
// the app-server client's approval resolution and the mobile alert.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/live_event_handler.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline_fixture.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/send/live/live_events/emission_fixture.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/session_repository.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::testing {

namespace live_handler_test_support {

using agents::codex::app_server::CodexAppServerApprovalResolution;
using platform::async::Task;

// Records every projection asked; answers what `answer` gives (nothing by default).
class AnsweringLiveItemProjection final : public agents::codex::history::timeline::items::live::LiveItemProjection {
public:
    using Answer = std::function<std::vector<chat::contracts::ChatTimelineEntry>(const nlohmann::json&, bool)>;

    // Notes the call and copies `answer` under the lock, then runs the copy after releasing it. An
    // answer may therefore call taken() itself; with the lock still held that would lock a
    // non-recursive std::mutex twice.
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const nlohmann::json& item, bool completed) override {
        Answer answering;
        {
            std::lock_guard lock(mutex);
            calls.push_back({std::string(turn_id), time_ms, item, completed});
            answering = answer;
        }
        // An empty std::function throws std::bad_function_call when invoked, so an unset answer is
        // turned into an empty list here.
        return answering ? answering(item, completed) : std::vector<chat::contracts::ChatTimelineEntry>{};
    }
    // Hands the calls over and leaves the list empty, so a second look shows just what was
    // projected since the first.
    std::vector<live_timeline_test_support::ProjectedItem> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // Guards both `answer` and `calls`. Both are public, so a test that touches them directly
    // while a handler may be running has to take this lock too.
    std::mutex mutex;
    Answer answer;
    std::vector<live_timeline_test_support::ProjectedItem> calls;
};

// No actor: approvals are resolved by script.
class ScriptedApprovalClient final : public agents::codex::app_server::CodexAppServerClient {
public:
    ScriptedApprovalClient() : CodexAppServerClient(agents::codex::auth::owned_runtime::AppOwnedCodexRuntime{}) {}
    // Records the resolution before looking at the scripted failure, so a refused approval also
    // appears in `resolutions`. The failure is copied, not consumed: once set, it fails each later
    // resolution until the test clears it. The lock ends with its block, ahead of co_return.
    Task<Result<void>> resolve_approval(CodexAppServerApprovalResolution resolution) override {
        std::optional<AppError> failing;
        {
            std::lock_guard lock(mutex);
            resolutions.push_back(resolution);
            failing = failure;
        }
        if (failing) co_return Err(*failing);
        co_return Result<void>{};
    }

    std::mutex mutex;
    std::vector<CodexAppServerApprovalResolution> resolutions;
    std::optional<AppError> failure;
};

// Keeps the notices in memory instead of alerting anyone. Tests read them through taken(), which
// empties the list in the same locked step, so a notice is seen once and none is lost between
// reading and clearing.
class RecordingNotifier final : public services::agent_tools::mobile_notifications::AsyncAgentMessageNotifier {
public:
    void notify(services::agent_tools::mobile_notifications::AsyncAgentMessageNotice notice) override {
        std::lock_guard lock(mutex);
        notices.push_back(std::move(notice));
    }
    std::vector<services::agent_tools::mobile_notifications::AsyncAgentMessageNotice> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(notices, {});
    }

    std::mutex mutex;
    std::vector<services::agent_tools::mobile_notifications::AsyncAgentMessageNotice> notices;
};

} // namespace live_handler_test_support

class LiveHandlerTest : public EmissionTest {
protected:
    using Handler = agents::codex::turns::lifecycle::live_event_handler::LiveTurnEventHandler;
    using Timeline = agents::codex::turns::timeline::live_timeline::LiveAppServerTurnTimeline;
    using Context = agents::codex::turns::timeline::live_timeline::LiveEmissionContext;
    using Cache = agents::codex::turns::timeline::live_timeline::output::command_output::LiveCommandOutputCache;
    using Event = agents::codex::app_server::types::turn_requests::CodexAppServerTurnEvent;

    void SetUp() override {
        EmissionTest::SetUp();
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        // The repository already managed by the shell is reused, so the helpers and the code under
        // test go through the same instance. The helpers dereference it unchecked.
        settings_ = shell_->try_state<db_utils::SettingsRepository>();
        shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        shell_->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool_));
        // An UPDATE and not an INSERT: the session's row has to exist by now, and with no such row
        // this would change nothing.
        exec("UPDATE sessions SET chat_model = 'gpt-5' WHERE id = $1", {session});
        // Failures of command output storage are written to `error_logs` through the global handle.
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(shell_));
        std::filesystem::create_directories(dir_.path() / "stages");
        stager_ = std::make_shared<live_timeline_test_support::ScriptedStager>(dir_.path() / "stages");
        agents::codex::command_output::staged::install_command_output_stager(stager_);
        agents::codex::history::timeline::items::live::install_live_item_projection(projection_);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(segments_);
        services::agent_tools::mobile_notifications::install_async_agent_message_notifier(notifier_);
        // context() copies run_id_, so a context or handler built before this point would carry an
        // empty run id.
        run_id_ = begin_run();
    }
    void TearDown() override {
        agents::codex::command_output::staged::install_command_output_stager(nullptr);
        platform::shell::reset_global_app_handle_for_tests();
        services::agent_tools::mobile_notifications::install_async_agent_message_notifier(nullptr);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(nullptr);
        agents::codex::history::timeline::items::live::install_live_item_projection(nullptr);
        chat::operation_ledger::memory::clear_operation_ledger_memory_fallback_for_tests();
        EmissionTest::TearDown();
    }

    // Passing std::nullopt gives a turn without a project directory. The target's thread id stays
    // empty here; make_handler() passes the thread separately.
    Context context(std::optional<std::string> project = std::string("/proj")) const {
        return Context{.app = shell_, .app_session_id = session, .run_id = run_id_,
                       .target = {.thread_id = std::nullopt, .project_directory = std::move(project)}};
    }
    // "thread-1" has to agree with the canonical thread timeline_ was built with. The store
    // pointer is copied at this moment, so pointing store_ elsewhere afterwards does not change a
    // handler already made, while scripting the shared store object does.
    Handler make_handler(bool auto_accepts = false, std::optional<std::string> project = std::string("/proj")) {
        return Handler(Cache{.store = std::shared_ptr<agents::codex::command_output::CommandOutputStore>(store_)},
                       client_, context(std::move(project)), "thread-1", "turn-1", timeline_, auto_accepts);
    }
    // Runs the handler's coroutine to its end on rt_ before returning, so its result can be
    // checked on the next line of a test.
    Result<void> handle(Handler& handler, Event event) { return run(*rt_, handler.handle_turn_event(std::move(event))); }

    // The outbox entry of `operation_id`, queued in `session_id`.
    void queue_operation(const std::string& session_id, const std::string& operation_id) {
        // The two ids differ on purpose of lookup: for "op-1" the entry is "q-op-1", so a search
        // by operation cannot match through the queue id.
        auto entry = chat::outbox::testing::queued_entry("q-" + operation_id, operation_id);
        entry.session_id = session_id;
        entry.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        // The mutation receives the session's entries and returns the new list. Appending keeps
        // what was queued before, so several operations can be queued in turn. The entry is
        // captured by copy and does not depend on this function's locals.
        auto written = run(*rt_, chat::outbox::storage::persistence::mutate_session_entries_by(
                                     shell_, session_id, true, [entry](auto entries) {
                                         entries.push_back(entry);
                                         return entries;
                                     }));
        // ASSERT returns from this helper alone; the calling test goes on, though it is already
        // marked as failed.
        ASSERT_TRUE(written) << written.error().to_string();
    }
    // A ledger row as the send path writes it before the message goes out.
    void seed_ledger(const std::string& operation_id, std::string status) {
        // Sets just the status and a fixed updated_at of 5; the other fields keep their defaults,
        // so a turn id or result seen later was written by something else.
        chat::contracts::ChatOperationLedgerEntry entry;
        entry.status = std::move(status);
        entry.updated_at = 5;
        auto written =
            chat::operation_ledger::repository::persist_operation_ledger_entry(*settings_, session, operation_id, entry);
        ASSERT_TRUE(written) << written.error();
    }
    bool outbox_holds(const std::string& session_id, const std::string& operation_id) {
        auto held = run(*rt_, chat::outbox::storage::persistence::session_outbox_contains_operation(shell_, session_id,
                                                                                                     operation_id));
        // A failed lookup returns false but also fails the test here, so an EXPECT_FALSE on this
        // helper cannot pass by way of a database error.
        EXPECT_TRUE(held) << held.error().to_string();
        return held && *held;
    }
    // An empty `session_id` stands for the fixture's own session. std::nullopt means that no row
    // exists; a failed load returns it too, but fails the test as well.
    std::optional<chat::contracts::ChatOperationLedgerEntry> ledger(const std::string& operation_id,
                                                                    const std::string& session_id = {}) {
        auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(
            *settings_, session_id.empty() ? session : session_id, operation_id);
        EXPECT_TRUE(entry) << entry.error();
        return entry ? *entry : std::nullopt;
    }
    std::optional<std::string> recorded_item(const std::string& operation_id) {
        auto item = chat::operation_ledger::repository::durable_user_message_item_id(*settings_, session, operation_id);
        EXPECT_TRUE(item) << item.error();
        return item ? *item : std::nullopt;
    }

    std::vector<nlohmann::json> approval_rows() {
        std::vector<nlohmann::json> rows;
        // Selects by the presence of the "approval" key, whatever its value: a block whose
        // approval is null is still returned. The order is that of the stored blocks.
        for (const auto& block : stored(session).blocks) {
            if (block.wire.contains("approval")) rows.push_back(block.wire);
        }
        return rows;
    }

    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<live_timeline_test_support::ScriptedStager> stager_;
    std::string run_id_;
    Timeline timeline_ = Timeline::with_canonical_thread("thread-1");
    // Reaches the handler through make_handler() and is not installed in a global slot, so
    // TearDown has nothing to undo for it.
    std::shared_ptr<live_timeline_test_support::ScriptedCommandOutputStore> store_ =
        std::make_shared<live_timeline_test_support::ScriptedCommandOutputStore>();
    std::shared_ptr<live_handler_test_support::ScriptedApprovalClient> client_ =
        std::make_shared<live_handler_test_support::ScriptedApprovalClient>();
    std::shared_ptr<live_handler_test_support::AnsweringLiveItemProjection> projection_ =
        std::make_shared<live_handler_test_support::AnsweringLiveItemProjection>();
    std::shared_ptr<live_timeline_test_support::ScriptedSegmentEmission> segments_ =
        std::make_shared<live_timeline_test_support::ScriptedSegmentEmission>();
    std::shared_ptr<live_handler_test_support::RecordingNotifier> notifier_ =
        std::make_shared<live_handler_test_support::RecordingNotifier>();
};

} // namespace tovalo::testing
