// The outbox commands as the page calls them: through the program's
// dispatcher, arguments as JSON, with a real database and scripted drain,
// ledger and session-settings neighbours.
#include "chat/outbox/commands.hpp"

#include "app/program.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/submit/submit_fixture.hpp"
#include "chat/outbox/stop_and_send_now/scripted_handoff.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "ipc/dispatcher.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_replay_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::outbox {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxStatus;
using platform::shell::IpcJsonBody;
using service::commands::DrainSpawn;
using Kind = service::commands::DrainSpawnKind;
using storage::persistence::Entries;
using tovalo::testing::FakeShell;

// Sends each command through the real dispatcher on a fake shell, with the database pool real and
// the neighbours scripted. Commands wake drains that go on in the background after the answer, so
// the observer records each start, the tests script runs or step results to keep those drains from
// altering the list, and TearDown waits for them to settle.
class OutboxCommandTest : public tovalo::testing::DbTest {
protected:
    // The base SetUp goes first, since the directory and the pool used here belong to it. Services
    // are handed to the shell before a test makes its first call.
    void SetUp() override {
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell->manage<platform::sql::Pool>(pool_);
        shell->manage<db_utils::SettingsRepository>(settings);
        shell->manage<session_messages::stored::queue::SessionMessageQueueFollower>(follower);
        shell->manage<service::drain::OutboxDrainServices>(services);
        shell->manage<testing::reconciliation::SessionChatSettingsReconciler>(reconciler);
        // Drain lanes are looked up by session id alone, so a new id for each test keeps a drain
        // from one test out of the next one's checks.
        base = "s-" + utils::ids::new_v4_uuid();
        insert_session_row(base);
        // The callback takes the lock because a drain may be started on a thread other than the
        // one that reads the list.
        observer.emplace([this](const DrainSpawn& spawn) {
            std::lock_guard lock(spawns_mutex);
            spawns.push_back(spawn);
        });
    }
    // One idle poll proves little, as a drain may be about to start. A busy poll sets the count
    // back to zero, and the wait ends once the count passes 50; a session that never drains needs
    // 51 polls. The observer and the scripted runs are let go after that, while the fixture they
    // belong to is still alive.
    void TearDown() override {
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                if (storage::drain_state::is_session_draining(base)) quiet_polls = 0;
                return ++quiet_polls > 50;
            },
            5s));
        observer.reset();
        runs->set({});
    }

    // Checks the answer's success flag against the expected one and returns the parsed body, which
    // for a refusal is the error object with its code and message. When no answer comes the test
    // is marked failed and a null value is returned, on which a later at() throws.
    Json call(std::string_view command, const Json& args, bool ok = true) {
        auto answer = shell->call("main", std::string(command), IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << command << ": no answer";
        if (!answer) return Json();
        EXPECT_EQ(answer->ok, ok) << command << ": " << answer->json;
        return Json::parse(answer->json);
    }
    WorkspaceChatOutboxEntry entry(std::string queue_id) {
        auto e = testing::queued_entry(std::move(queue_id));
        e.session_id = base;
        e.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"};
        return e;
    }
    // Replaces the whole stored list: the mutator ignores the entries it is given. The outer check
    // covers the wait under the hang guard, the inner one the write itself.
    void write(Entries entries) {
        auto rt = tovalo::testing::make_runtime();
        auto written = platform::async::block_on(
            *rt, storage::persistence::mutate_session_entries_by(shell, base, false, [entries](Entries) { return entries; }),
            tovalo::testing::kHangGuard);
        // A fatal assertion in a helper leaves the helper only; the calling test carries on after
        // it.
        ASSERT_TRUE(written && *written);
    }
    std::vector<std::string> queue_ids(const Json& result) {
        std::vector<std::string> ids;
        for (const auto& e : result.at("entries")) ids.push_back(e.at("queueId").get<std::string>());
        return ids;
    }
    // Returns a copy taken under the lock, so a test can compare it while drains are still being
    // recorded.
    std::vector<DrainSpawn> spawned() {
        std::lock_guard lock(spawns_mutex);
        return spawns;
    }
    // Outbox updates travel inside a general device-link event, so they are recognised by
    // searching its payload text for the name.
    std::size_t outbox_events() {
        std::size_t n = 0;
        for (const auto& e : shell->emitted()) {
            if (e.event == "device-link-event" && e.payload_json.find("chat:outbox-updated") != std::string::npos) ++n;
        }
        return n;
    }
    // Reads the stored outbox straight from the database, past the commands; it is empty when the
    // session has no row.
    std::optional<std::string> row() { return MUST(settings->load_workspace_chat_outbox(base)); }

    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<testing::RecordingFollower> follower = std::make_shared<testing::RecordingFollower>();
    std::shared_ptr<testing::ScriptedDrainServices> services = std::make_shared<testing::ScriptedDrainServices>();
    std::shared_ptr<testing::ScriptedReconciler> reconciler = std::make_shared<testing::ScriptedReconciler>();
    std::shared_ptr<testing::ScriptedRunRegistry> runs = std::make_shared<testing::ScriptedRunRegistry>();
    std::string base;
    // Guards spawns, which the observer's callback appends to.
    std::mutex spawns_mutex;
    std::vector<DrainSpawn> spawns;
    std::optional<service::commands::ScopedDrainSpawnObserver> observer;
    int quiet_polls = 0;
};

TEST_F(OutboxCommandTest, AnEmptyReorderIsRefusedAndTouchesNothing) {
    write({entry("q-1")});
    // Counted after the write, so that an event from the set-up is not taken for one from the
    // refused command.
    const auto events = outbox_events();
    const auto error = call("chat_outbox_reorder_command", {{"appSessionId", base}, {"orderedQueueIds", Json::array()}},
                            false);
    EXPECT_EQ(error.at("code"), "INVALID_ARGUMENT_ERROR");
    EXPECT_EQ(error.at("message"), "Invalid argument: Chat outbox reorder requires orderedQueueIds.");
    EXPECT_EQ(outbox_events(), events);
    EXPECT_TRUE(spawned().empty());
    // Undecodable arguments are refused before the body runs.
    call("chat_outbox_reorder_command", {{"appSessionId", base}, {"orderedQueueIds", "q-1"}}, false);
    // The wrong types, here a number for the queue id and above a string for the list, fail while
    // the arguments are decoded.
    call("chat_outbox_remove_command", {{"appSessionId", base}, {"queueId", 7}}, false);
    EXPECT_TRUE(spawned().empty());
}

TEST_F(OutboxCommandTest, ReorderAndRemoveWithoutAnOutboxAnswerUpdatedAndStartBothDrains) {
    runs->set({{base, "run-1", 1, 1}});  // the woken steer drains hand nothing off
    // The inner braces make a JSON array holding one string, not a plain string.
    const auto reordered = call("chat_outbox_reorder_command", {{"appSessionId", base}, {"orderedQueueIds", {"q-9"}}});
    EXPECT_EQ(reordered, (Json{{"entries", Json::array()}, {"outcome", "updated"}}));
    const auto removed = call("chat_outbox_remove_command", {{"appSessionId", base}, {"queueId", "q-9"}});
    EXPECT_EQ(removed, (Json{{"entries", Json::array()}, {"outcome", "updated"}}));
    // An id that matches nothing is no error, and neither command creates a row for a session that
    // had none.
    EXPECT_FALSE(row());
    // Each of the two commands announces an update, although the list was empty before and after.
    EXPECT_EQ(outbox_events(), 2u);
    // Each command starts the normal drain first and then the steer drain, so two commands give
    // four starts in this order.
    EXPECT_EQ(spawned(), (std::vector<DrainSpawn>{{base, Kind::Normal}, {base, Kind::Steer}, {base, Kind::Normal},
                                                  {base, Kind::Steer}}));
    runs->set({});
}

TEST_F(OutboxCommandTest, ReorderKeepsSendingEntriesFirst) {
    auto sending = entry("q-s");
    sending.status = WorkspaceChatOutboxStatus::Sending;
    services->default_act = testing::StepAct::Fail;  // the woken drains leave the list alone
    write({sending, entry("q-1"), entry("q-2")});
    // The stored order is q-s, q-1, q-2. The sending q-s stays in front although the request puts
    // it second, q-2 follows as asked, q-1 comes last because the request does not name it, and
    // the unknown q-x is ignored.
    const auto reordered =
        call("chat_outbox_reorder_command", {{"appSessionId", base}, {"orderedQueueIds", {"q-2", "q-s", "q-x"}}});
    EXPECT_EQ(queue_ids(reordered), (std::vector<std::string>{"q-s", "q-2", "q-1"}));
    EXPECT_FALSE(reordered.contains("acceptedOperation"));
}

TEST_F(OutboxCommandTest, RemoveDropsQueuedEntriesAndKeepsASendingOne) {
    auto sending = entry("q-1");
    sending.status = WorkspaceChatOutboxStatus::Sending;
    // Shares its queue id with the sending entry but has its own operation id, so one remove
    // request matches an entry that may go and one that may not.
    auto queued_twin = entry("q-1");
    queued_twin.operation_id = "op-twin";
    runs->set({{base, "run-1", 1, 1}});  // the woken drains stay blocked
    write({sending, queued_twin, entry("q-2")});
    // The queued twin is dropped and the sending entry stays. The outcome is "blocked" because of
    // the entry that stayed, even though the list did change.
    const auto blocked = call("chat_outbox_remove_command", {{"appSessionId", base}, {"queueId", "q-1"}});
    EXPECT_EQ(blocked.at("outcome"), "blocked");
    EXPECT_EQ(queue_ids(blocked), (std::vector<std::string>{"q-1", "q-2"}));
    EXPECT_EQ(blocked.at("entries")[0].at("status"), "sending");
    // Must be fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(follower->calls().empty());
    EXPECT_TRUE(follower->calls().back().decline_removed_messages);

    const auto updated = call("chat_outbox_remove_command", {{"appSessionId", base}, {"queueId", "q-2"}});
    EXPECT_EQ(updated.at("outcome"), "updated");
    EXPECT_EQ(queue_ids(updated), (std::vector<std::string>{"q-1"}));
    // Queue ids are matched with their case, so "Q-1" finds nothing. That gives "updated" with an
    // unchanged list, where "q-1" would meet the sending entry and give "blocked".
    const auto nothing = call("chat_outbox_remove_command", {{"appSessionId", base}, {"queueId", "Q-1"}});
    EXPECT_EQ(nothing.at("outcome"), "updated");
    EXPECT_EQ(queue_ids(nothing), (std::vector<std::string>{"q-1"}));
    runs->set({});
}

TEST_F(OutboxCommandTest, LoadStartsTheNormalDrainOnlyWhenIdleWithAHead) {
    EXPECT_EQ(call("chat_outbox_load_command", {{"appSessionId", base}}),
              (Json{{"entries", Json::array()}, {"outcome", "loaded"}}));
    EXPECT_TRUE(spawned().empty());

    services->default_act = testing::StepAct::Fail;
    write({entry("q-1")});
    {
        // Holds the steer lane until the end of this block. The load still answers with the list,
        // but a session with a busy lane gets no new drain.
        auto steer = storage::drain_state::try_start_lane(base, storage::drain_state::kSteerLane);
        EXPECT_EQ(queue_ids(call("chat_outbox_load_command", {{"appSessionId", base}})), (std::vector<std::string>{"q-1"}));
    }
    // A run in the child session counts as activity of the base session, so this load starts
    // nothing either.
    runs->set({{base + "::skills-agent", "run-1", 1, 1}});
    call("chat_outbox_load_command", {{"appSessionId", base}});
    EXPECT_TRUE(spawned().empty());
    runs->set({});
    const auto loaded = call("chat_outbox_load_command", {{"appSessionId", base}});
    EXPECT_EQ(loaded.at("outcome"), "loaded");
    EXPECT_FALSE(loaded.contains("acceptedOperation"));
    // The record covers the whole test: one start after four loads shows that the empty list, the
    // held lane and the child's run each prevented theirs. Unlike reorder and remove, load does
    // not start the steer drain.
    EXPECT_EQ(spawned(), (std::vector<DrainSpawn>{{base, Kind::Normal}}));
}

TEST_F(OutboxCommandTest, SubmitAnswersWithTheEntriesAndTheReceipt) {
    const Json request = {{"queueId", "q-1"},         {"operationId", "op-1"},   {"sessionId", base},
                          {"threadId", nullptr},      {"userText", "Hello"},     {"promptText", "Hello"},
                          {"attachments", Json::array()}, {"expectedChatSettings", nullptr},
                          {"speedMode", "standard"},  {"accessMode", nullptr},   {"createdAt", 5},
                          {"updatedAt", 5},           {"intent", "automatic"},   {"sendMode", "queue"},
                          {"expectedActiveRunId", nullptr}, {"source", "composer"}};
    // The drain woken by the submit fails its step, which keeps q-1 in the list for the checks
    // that follow.
    services->default_act = testing::StepAct::Fail;
    const auto submitted = call("chat_outbox_submit_command", {{"request", request}});
    EXPECT_EQ(submitted.at("receipt"), (Json{{"queueId", "q-1"}, {"operationId", "op-1"}}));
    EXPECT_EQ(queue_ids(submitted), (std::vector<std::string>{"q-1"}));
    // Submit answers with a receipt that repeats the two ids, in place of the outcome the other
    // commands give.
    EXPECT_FALSE(submitted.contains("outcome"));
    EXPECT_TRUE(row());

    // Same queue id and operation id, with one letter of the text changed: reusing the ids for
    // other content is a conflict, not a repeat of the first request.
    auto changed = request;
    changed["userText"] = "Hellp";
    const auto refused = call("chat_outbox_submit_command", {{"request", changed}}, false);
    EXPECT_EQ(refused.at("code"), "CONFLICT");
    // A key the request type does not declare makes decoding fail, unlike the ledger payload,
    // which tolerates extra keys.
    auto undeclared = request;
    undeclared["extra"] = 1;
    call("chat_outbox_submit_command", {{"request", undeclared}}, false);
}

TEST_F(OutboxCommandTest, StopAndSendNowAnswersThePage) {
    auto turns = std::make_shared<testing::ScriptedAgentTurns>();
    // Run, thread and turn ids have to agree in the scripted turn, the run registry, the stored
    // acceptance and the request, because the page names the exact turn it expects to stop.
    turns->turns[base] = {"run-1", "thread-1", "turn-1"};
    testing::record_acceptance(*settings, base, "op-q-1", "turn-1");
    auto canceller = std::make_shared<testing::ScriptedCanceller>();
    // Plays the effect of a stopped run: once the abort arrives, neither the turn nor the run is
    // there any more.
    canceller->on_abort = [&] {
        std::lock_guard lock(turns->mutex);
        turns->turns.clear();
        runs->set({});
    };
    shell->manage<runs::cancellation::ChatRunCanceller>(canceller);
    // The installed turns are held outside this fixture, so the previous ones are kept and put
    // back at the end.
    auto previous_turns = agents::dispatch::send::install_active_agent_turns(turns);
    runs->set({contracts::ChatActiveRun{base, "run-1", 1, 1}});
    auto peer_rt = tovalo::testing::make_runtime();
    auto claude_run = std::make_shared<tovalo::testing::ClaudeRunScript>();
    tovalo::testing::insert_claude_run(*peer_rt, base, "thread-1", "turn-1", claude_run);

    auto accepted = entry("q-1");
    accepted.thread_id = "thread-1";
    accepted.status = WorkspaceChatOutboxStatus::Sending;
    accepted.send_mode = model::records::WorkspaceChatOutboxSendMode::SteerRunning;
    accepted.accepted = model::records::WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 5};
    write({accepted});
    const Json request = {{"sessionId", base},        {"queueId", "q-1"},          {"operationId", "op-q-1"},
                          {"expectedRunId", "run-1"}, {"expectedThreadId", "thread-1"}, {"expectedTurnId", "turn-1"}};
    const auto updated = call("chat_outbox_stop_and_send_now_command", {{"request", request}});
    EXPECT_EQ(updated.at("outcome"), "updated");
    EXPECT_FALSE(updated.contains("acceptedOperation"));
    ASSERT_EQ(updated.at("entries").size(), 1u);
    // The entry that was being sent is queued again and carries a handoff in its dedicated phase,
    // ready to go out as a message of its own.
    EXPECT_EQ(updated.at("entries")[0].at("status"), "queued");
    EXPECT_EQ(updated.at("entries")[0].at("handoff").at("phase"), "dedicated");

    // The keys are required: leaving one out is refused with an error that names it, and so is a
    // call with no request at all.
    auto incomplete = request;
    incomplete.erase("expectedTurnId");
    const auto refused = call("chat_outbox_stop_and_send_now_command", {{"request", incomplete}}, false);
    EXPECT_NE(refused.dump().find("expectedTurnId"), std::string::npos) << refused;
    call("chat_outbox_stop_and_send_now_command", Json::object(), false);

    // An accepted entry whose model can no longer be used: the AppError as the page gets it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !row(); })) << "the replay was not sent";
    // The first entry has to be sent and its row gone before this write, which would otherwise
    // replace a list a drain is still working on.
    accepted.queue_id = "q-2";
    accepted.operation_id = "op-q-2";
    write({accepted});
    // The abort in the first half emptied the scripted turns, so the expected turn has to be set
    // again.
    turns->turns[base] = {"run-1", "thread-1", "turn-1"};
    // The refusal text reaches the page unchanged behind the prefix "Validation error: ", next to
    // its own error code.
    services->preflight_refusal = "The selected model is no longer available.";
    auto second = request;
    second["queueId"] = "q-2";
    second["operationId"] = "op-q-2";
    const auto error = call("chat_outbox_stop_and_send_now_command", {{"request", second}}, false);
    EXPECT_EQ(error.at("code"), "VALIDATION_ERROR");
    EXPECT_EQ(error.at("message"), "Validation error: The selected model is no longer available.");

    // These runs are also held outside the fixture and would still be there for the next test.
    agents::claude::run::RUNS().clear();
    agents::dispatch::send::install_active_agent_turns(previous_turns);
}

} // namespace
} // namespace tovalo::chat::outbox
