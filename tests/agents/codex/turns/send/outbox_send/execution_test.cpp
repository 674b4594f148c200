// A whole Codex send of an outbox operation against the scripted app-server:
// preparation refusals, a new thread run to its end with its link stored and
// the thread unloaded, a resumed thread whose link stays as it was, a child
// thread redirected to its root that links the root, a command that runs once
// its approval is answered (by the user, or for the user) and whose output is
// stored, a thread another session's run owns (refused before the send is
// announced), a thread another profile's app-server still holds (Deferred),
// a turn that fails (Uncertain)
// and one aborted right after "turn/start" (the finisher's "canceled"),
// steered operations answered "sent", and the clean-up after the turn: a
// failed unload or a recorded descendant-source failure retires the
// app-server when the registry still holds it, and only logs when it cannot
// fence it; the send's result stays as it was.
#include "agents/codex/turns/send/outbox_send/execution.hpp"

#include "agents/codex/app_server/client/session/descendant_sources.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/session/settled_run_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/turns/lifecycle/runner/acceptance_lock.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "agents/dispatch/approvals.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "platform/encoding/base64.hpp"

#include <functional>

namespace tovalo::agents::codex::turns::send::outbox_send::execution {
namespace {

using namespace lifecycle::recovery::testing_support;
using chat::send::ChatSendError;

class NoReconciliation final : public session::settled_run_reconciliation::SettledRunOverlayReconciler {
public:
    void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle>, std::string,
                                                  std::optional<std::string>, std::string) override {}
};

json done_turn(const std::string& id) { return {{"id", id}, {"status", "completed"}, {"items", json::array()}}; }
json resume_rule(const std::string& thread) {
    return {{"method", "thread/resume"},
            {"params", {{"threadId", thread}, {"excludeTurns", true}}},
            {"actions", {{{"reply", {{"thread", {{"id", thread}}}}}}}}};
}

// Runs `during` once the turn is registered and accepted (the runner then
// remembers the chat settings), before the turn is read.
class HookedRecorder final : public commands::project::sessions::workspace::chat_settings::remembered::LastUsedChatSettingsRecorder {
public:
    platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle>, commands::project::sessions::ChatSettingsAuthorityGuard&,
        tovalo::runtime::SessionChatSettingsPair, db_utils::ChatSettingsScope) override {
        if (during) during();
        co_return;
    }
    std::function<void()> during;
};

// A registered app-server of another profile that refuses "thread/unload".
class BusyOtherProfileClient final : public CodexAppServerClient {
public:
    explicit BusyOtherProfileClient(auth::owned_runtime::AppOwnedCodexRuntime runtime)
        : CodexAppServerClient(std::move(runtime)) {}
    platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) override {
        {
            std::lock_guard lock(mutex);
            seen.push_back(method + ":" + params.value("threadId", ""));
        }
        co_return Err(AppError::external_service_error("thread busy"));
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

class OutboxTurnSend : public RejoinTest {
protected:
    void SetUp() override {
        // The program's profile ids are canonical: an accepted turn's pair is
        // remembered under its profile.
        layout_.runtime.storage_profile_id = "44444444-4444-4444-8444-444444444444";
        layout_.runtime.execution_profile_id = layout_.runtime.storage_profile_id;
        RejoinTest::SetUp();
        app_->manage<session::settled_run_reconciliation::SettledRunOverlayReconciler>(
            std::make_shared<NoReconciliation>());
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')",
                                   {layout_.runtime.storage_profile_id}));
        app_->manage<commands::project::sessions::workspace::chat_settings::remembered::LastUsedChatSettingsRecorder>(
            recorder_);
    }
    void TearDown() override {
        chat::runs::registry::forget_aborted_run(run_id_);
        // Registered clients are the test's: the fixture stops their processes.
        (void)pumped(forget_registered_clients(registry_));
        RejoinTest::TearDown();
    }
    static platform::async::Task<bool> forget_registered_clients(std::shared_ptr<ScriptedLeaseRegistry> registry) {
        auto guard = co_await registry->servers().lock.lock();
        registry->servers().entries.clear();
        co_return true;
    }
    void link(const std::string& thread) {
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, "
                                   "codex_thread_id, status, updated_at) VALUES ($1, $1, $2, $3, 'available', 1000)",
                                   {session_, layout_.runtime.storage_profile_id, thread}));
    }
    std::vector<std::string> link_rows() {
        auto rows = pool_->query("SELECT profile_id, codex_thread_id, status, updated_at FROM codex_session_links WHERE "
                                 "app_session_id = $1 ORDER BY codex_thread_id",
                                 {session_});
        EXPECT_TRUE(rows) << rows.error().to_string();
        std::vector<std::string> out;
        if (!rows) return out;
        for (const auto& row : *rows) {
            out.push_back(*row.text("profile_id") + "|" + *row.text("codex_thread_id") + "|" + *row.text("status") + "|" +
                          std::to_string(*row.i64("updated_at")));
        }
        return out;
    }
    // `rules` first, then a new thread "t" whose turn "u1" completes.
    void start(json rules, json unload_actions = json::array({{{"reply", json::object()}}})) {
        json all = rules;
        for (json r : json::array(
                 {{{"method", "thread/start"}, {"actions", {{{"reply", {{"thread", {{"id", "t"}}}}}}}}},
                  {{"method", "turn/start"},
                   {"params", {{"threadId", "t"}}},
                   {"actions", {{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}},
                                delta("u1", "Done"),
                                turn_completed("u1", "completed")}}},
                  {{"method", "thread/read"},
                   {"actions", {{{"reply", {{"thread", {{"id", "t"}, {"path", "/h/sessions/t.jsonl"}}}}}}}}},
                  {{"method", "thread/goal/get"},
                   {"actions", {{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}}},
                  {{"method", "thread/unload"}, {"actions", unload_actions}},
                  resume_turns_rule(1, json::array({done_turn("u1")})), empty_saved_items_rule()})) {
            all.push_back(r);
        }
        scenario(all);
        client_ = start_client();
        ASSERT_TRUE(client_);
        registry_->answer(client_);
    }
    chat::send::ChatSendRequest request() {
        chat::send::ChatSendRequest r;
        r.session_id = session_;
        r.prompt_text = "hello";
        r.operation_id = "op-1";
        r.run_id = run_id_;
        r.app = app_;
        r.settings = settings_;
        return r;
    }
    selection::CodexAppServerSelectionPermit permit() {
        selection::CodexAppServerSelectionPermit p;
        p.session_id = session_;
        if (thread_) {
            p.mapping.codex_thread_id = thread_;
            p.mapping.profile_id = layout_.runtime.storage_profile_id;
            p.mapping.fresh_thread = false;
        }
        p.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
        p.client = client_;
        p.selection = {"gpt-5", "high"};
        return p;
    }
    chat::send::ChatSendOutcome send(chat::send::ChatSendRequest r) {
        return pumped(execute_codex_app_server_chat_send_with_codex_permit(std::move(r), permit()));
    }
    std::optional<chat::contracts::ChatOperationLedgerEntry> ledger(const std::string& operation) {
        auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, operation);
        EXPECT_TRUE(entry) << entry.error();
        if (!entry) return std::nullopt;
        return *entry;
    }
    // Lets a send started on the caller's runtime go on, moving its clock, until it ends.
    template <class Running>
    chat::send::ChatSendOutcome finish(Running& running) {
        EXPECT_TRUE(tovalo::testing::eventually([&] {
            if (running.done()) return true;
            caller_clock_->advance(std::chrono::milliseconds(5));
            return false;
        })) << log();
        if (!running.done()) throw std::runtime_error("the send did not end; log so far:\n" + log());
        return running.take();
    }
    // The stop of a retired app-server gives the process its grace time on the
    // actor's clock: the clock moves once `logged` shows the clean-up began.
    chat::send::ChatSendOutcome send_moving_the_actor_clock_after(const std::string& logged) {
        auto running = tovalo::testing::start(*caller_, execute_codex_app_server_chat_send_with_codex_permit(request(), permit()));
        EXPECT_TRUE(tovalo::testing::eventually([&] {
            if (log().find(logged) != std::string::npos) return true;
            caller_clock_->advance(std::chrono::milliseconds(5));
            return false;
        })) << log();
        ClockPusher pusher(clock_, 500ms);
        return finish(running);
    }
    void expect_retired_through_the_registry(const chat::send::ChatSendOutcome& outcome) {
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->turn_id, "u1");
        EXPECT_TRUE(tovalo::testing::eventually([&] { return client_->process_has_stopped(); })) << log();
        EXPECT_EQ(log().find("Failed to retire"), std::string::npos) << log();
        EXPECT_EQ(log().find(std::string(kCouldNotFenceWriter)), std::string::npos) << log();
    }
    std::optional<std::string> linked_thread() {
        auto link = settings_->get_codex_session_link(session_);
        EXPECT_TRUE(link) << link.error().to_string();
        if (!link || !*link) return std::nullopt;
        return (*link)->codex_thread_id;
    }

    // The fake's answer to the program's server request `id`, if it has one.
    std::optional<json> replied_to(int id) {
        for (const json& r : records()) {
            if (r["kind"] != "received" || !r["message"].is_object()) continue;
            const json& m = r["message"];
            if (!m.contains("method") && m.value("id", json()) == id) return m;
        }
        return std::nullopt;
    }
    // The session's stored live overlays, every target's.
    std::string overlay_text() {
        auto rows = pool_->query("SELECT timeline_target_id, snapshot_json FROM chat_live_timeline_overlays WHERE "
                                 "app_session_id = $1 ORDER BY timeline_target_id",
                                 {session_});
        if (!rows) return rows.error().to_string();
        std::string out;
        for (const auto& row : *rows) out += row.text("timeline_target_id").value_or("") + ": " + row.text("snapshot_json").value_or("") + "\n";
        return out;
    }
    // The bytes stored for a command of the run.
    std::string stored_output(const std::string& command) {
        auto rows = pool_->query("SELECT generation FROM codex_command_outputs WHERE run_id = $1 AND command_id = $2",
                                 {run_id_, command});
        if (!rows || rows->empty()) return "(no catalog row)";
        const auto generation = static_cast<std::uint64_t>((*rows)[0].i64("generation").value_or(-1));
        auto range = pumped(command_output::read_command_output_range(app_, {session_, run_id_, command, generation, 0, 1024}));
        if (!range) return range.error().to_string();
        auto bytes = platform::encoding::base64_decode(range->data_base64);
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
    }
    // A new app-server process, a new chat run and a new overlay for the next case.
    void next_case() {
        (void)pumped(forget_registered_clients(registry_));
        {
            std::lock_guard lock(registry_->mutex);
            registry_->script.clear();
        }
        client_->kill_process();
        ClockPusher pusher(clock_, 500ms);
        ASSERT_TRUE(platform::async::block_on(*caller_, client_->wait_until_process_stopped(), kBound));
        ASSERT_TRUE(pool_->execute("DELETE FROM chat_live_timeline_overlays"));
        // The next fake is a first start again, with a record of its own.
        std::filesystem::remove(layout_.runtime.storage_home / "fake-record.jsonl");
        std::filesystem::remove(layout_.runtime.storage_home / "fake-spawns");
        run_guard_.reset();
        auto run = chat::runs::registry::begin_chat_run_guard(session_);
        ASSERT_TRUE(run) << run.error();
        run_id_ = run->run_id();
        run_guard_.emplace(std::move(*run));
    }

    std::shared_ptr<CodexAppServerClient> client_;
    // The mapping's thread: none starts a new thread.
    std::optional<std::string> thread_;
    std::shared_ptr<HookedRecorder> recorder_ = std::make_shared<HookedRecorder>();
};

TEST_F(OutboxTurnSend, PreparationRefusesBadModesBeforeAnythingIsSent) {
    start(json::array());
    const struct {
        std::optional<std::string> access, speed;
        std::string text;
    } cases[] = {
        {"Full-Access", std::nullopt,
         "Invalid access mode 'Full-Access'. Expected unrestricted, full-access, full-auto, or read-only"},
        {" read-only", std::nullopt,
         "Invalid access mode ' read-only'. Expected unrestricted, full-access, full-auto, or read-only"},
        {std::nullopt, "turbo", "Invalid chat speed mode 'turbo'. Expected standard or fast"},
    };
    for (const auto& c : cases) {
        auto r = request();
        r.access_mode = c.access;
        r.speed_mode = c.speed;
        auto outcome = send(std::move(r));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ChatSendError::unadmitted(c.text));
    }
    EXPECT_EQ(received_count("thread/start"), 0);
    EXPECT_EQ(received_count("turn/start"), 0);
}

TEST_F(OutboxTurnSend, ANewThreadIsStartedReadUnloadedAndLinked) {
    start(json::array());
    auto r = request();
    r.speed_mode = " fast ";
    auto outcome = send(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    EXPECT_EQ(outcome->run_id, run_id_);
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(outcome->turn_id, "u1");
    EXPECT_EQ(received_count("turn/start", {{"serviceTier", "priority"}}), 1);
    // The user message is saved under the operation id.
    EXPECT_EQ(received_count("turn/start", {{"clientUserMessageId", "op-1"}}), 1);
    // No access mode: the turn runs read-only.
    EXPECT_EQ(received_count("turn/start", {{"permissions", ":read-only"}}), 1);
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 1);
    EXPECT_EQ(linked_thread(), "t");
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
}

// The turn asks to run a command; once the answer comes, the command runs and
// streams its output, and the turn completes. Unrestricted access answers for
// the user; otherwise the request waits, shown in the live timeline, for the
// user's decision, which comes back through the approval dispatch.
TEST_F(OutboxTurnSend, AnApprovedCommandRunsAndItsOutputIsStored) {
    const json approval = {{"request", "item/commandExecution/requestApproval"},
                           {"id", 7},
                           {"params", {{"threadId", "t"}, {"turnId", "u1"}, {"itemId", "c1"}, {"command", "make"},
                                       {"availableDecisions", {"accept", "acceptForSession", "decline"}}}}};
    const json command = {{"id", "c1"}, {"type", "commandExecution"}, {"command", "make"}, {"cwd", "/p"}};
    json running = command, done = command;
    running["status"] = "inProgress";
    done["status"] = "completed";
    done["aggregatedOutput"] = "ok\n";
    done["exitCode"] = 0;
    const json answered_actions = json::array({
        notify("item/started", {{"threadId", "t"}, {"turnId", "u1"}, {"item", running}}),
        notify("item/commandExecution/outputDelta",
               {{"threadId", "t"}, {"turnId", "u1"}, {"itemId", "c1"}, {"delta", "ok\n"}}),
        notify("item/completed", {{"threadId", "t"}, {"turnId", "u1"}, {"item", done}}),
        turn_completed("u1", "completed"),
    });
    // The thread's settings as the app-server reports them once it has started.
    const auto started_thread = [](const char* policy, const char* profile) {
        return json{{"method", "thread/start"},
                    {"actions", {{{"reply", {{"thread", {{"id", "t"}}}, {"model", "gpt-5"}, {"approvalPolicy", policy},
                                             {"activePermissionProfile", {{"id", profile}}}}}}}}};
    };
    const struct {
        const char* name;
        std::optional<std::string> access;
        json thread_start;
        bool user_decides;
        const char* decision;
    } cases[] = {
        {"the user decides", std::nullopt, started_thread("on-request", ":read-only"), true, "accept"},
        {"unrestricted access", std::string("unrestricted"), started_thread("never", ":danger-full-access"), false,
         "acceptForSession"},
    };
    // Command output is stored under the local data folder.
    std::filesystem::create_directories(app_->directories().local_data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(json::array({c.thread_start,
                           {{"method", "turn/start"},
                            {"params", {{"threadId", "t"}}},
                            {"actions", {{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}},
                                         notify("turn/started", {{"threadId", "t"},
                                                                 {"turn", {{"id", "u1"}, {"status", "inProgress"}}}}),
                                         approval}}},
                           {{"response_id", 7}, {"actions", answered_actions}}}));
        ASSERT_TRUE(pumped(registry_->register_client_if_vacant(client_)));
        auto r = request();
        r.operation_id = std::string("op-") + c.name;
        r.access_mode = c.access;
        auto sending = tovalo::testing::start(*caller_, execute_codex_app_server_chat_send_with_codex_permit(r, permit()));
        if (c.user_decides) {
            ASSERT_TRUE(tovalo::testing::eventually([&] {
                caller_clock_->advance(std::chrono::milliseconds(5));
                return overlay_text().find(R"("requestId":7)") != std::string::npos;
            })) << overlay_text() << "\n" << log();
            EXPECT_FALSE(replied_to(7)) << "nothing is answered before the user is";
            auto resolved = pumped(agents::dispatch::approvals::resolve_approval(
                app_, chat::approvals::models::ChatApprovalRequestId::integer(7), "t", "u1", "c1",
                chat::approvals::models::ChatApprovalDecision::Accept));
            ASSERT_TRUE(resolved) << resolved.error().to_string();
        }
        auto outcome = finish(sending);
        ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
        EXPECT_EQ(outcome->turn_id, "u1");
        auto reply = replied_to(7);
        ASSERT_TRUE(reply) << log();
        EXPECT_EQ((*reply)["result"]["decision"], c.decision);
        EXPECT_EQ(stored_output("c1"), "ok\n") << log();
        // Only a request the user had to answer is on the timeline.
        EXPECT_EQ(overlay_text().find(R"("requestId":7)") != std::string::npos, c.user_decides) << overlay_text();
        next_case();
    }
}

TEST_F(OutboxTurnSend, AFailedUnloadTriesToRetireAndKeepsTheResult) {
    start(json::array(), json::array({{{"error", {{"code", -32603}, {"message", "unload refused"}}}}}));
    auto outcome = send(request());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->turn_id, "u1");
    const auto logged = log();
    EXPECT_NE(logged.find(fmt::format("Failed to release Codex thread 't' after run '{}'", run_id_)), std::string::npos)
        << logged;
    // The registry holds no client for the runtime and this one still runs.
    EXPECT_NE(logged.find(std::string(kCouldNotFenceWriter)), std::string::npos) << logged;
    EXPECT_FALSE(client_->process_has_stopped());
}

TEST_F(OutboxTurnSend, AResumedThreadKeepsItsLinkAsItWas) {
    start(json::array({resume_rule("t")}));
    link("t");
    thread_ = "t";
    const auto before = link_rows();
    auto outcome = send(request());
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(received_count("thread/start"), 0);
    EXPECT_EQ(received_count("thread/resume", {{"threadId", "t"}, {"excludeTurns", true}}), 1);
    EXPECT_EQ(link_rows(), before);
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 1);
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
}

TEST_F(OutboxTurnSend, AChildThreadIsRedirectedToItsRootWhichIsLinked) {
    start(json::array({{{"method", "thread/read"},
                        {"params", {{"threadId", "child"}}},
                        {"actions", {{{"reply", {{"thread", {{"id", "child"}, {"parentThreadId", "t"}}}}}}}}},
                       resume_rule("t")}));
    link("child");
    thread_ = "child";
    auto outcome = send(request());
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(received_count("turn/start", {{"threadId", "t"}}), 1);
    EXPECT_EQ(linked_thread(), "t");
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("child"));
}

// Another session's run owns the mapped thread: the send is refused before it
// announces its start or gives the session its provisional title; once that
// run lets go, the same send goes ahead and announces itself.
TEST_F(OutboxTurnSend, AThreadOwnedByAnotherSessionIsRefusedBeforeTheSendIsAnnounced) {
    start(json::array({resume_rule("t")}));
    link("t");
    thread_ = "t";
    ASSERT_TRUE(pool_->execute("UPDATE sessions SET name = 'Fresh chat', title_source = 'placeholder' WHERE id = $1",
                               {session_}));
    auto claimed = lifecycle::thread_owners::try_claim_codex_thread_owner("t", "s-other", "run-other", std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error();
    std::optional<lifecycle::thread_owners::CodexThreadOwnerGuard> other(std::move(*claimed));
    const auto started_events = [&] {
        int n = 0;
        for (const auto& e : app_->emitted()) {
            if (e.event == "chat:stream" && json::parse(e.payload_json).value("event", "") == "started") ++n;
        }
        return n;
    };
    const auto session_name = [&] {
        auto rows = pool_->query("SELECT name FROM sessions WHERE id = $1", {session_});
        return rows && !rows->empty() ? (*rows)[0].text("name").value_or("") : std::string("(none)");
    };

    auto refused = send(request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ChatSendError::unadmitted(
                                   "Codex thread 't' is already running for session 's-other'. Please wait or stop current run."));
    EXPECT_EQ(started_events(), 0);
    EXPECT_EQ(session_name(), "Fresh chat");
    EXPECT_EQ(received_count("thread/resume"), 0);
    EXPECT_EQ(lifecycle::thread_owners::codex_thread_owner("t")->session_id, "s-other");

    // The title would be generated in the background from here on: the
    // session keeps the title its user gave it.
    ASSERT_TRUE(pool_->execute("UPDATE sessions SET title_source = 'user' WHERE id = $1", {session_}));
    other.reset();
    auto sent = send(request());
    ASSERT_TRUE(sent) << sent.error().message << "\n" << log();
    EXPECT_EQ(started_events(), 1);
}

TEST_F(OutboxTurnSend, AThreadAnotherProfilesServerStillHoldsStaysQueued) {
    start(json::array({resume_rule("t")}));
    auto other_runtime = layout_.runtime;
    other_runtime.storage_profile_id = "other-profile";
    other_runtime.execution_profile_id = "other-profile";
    auto other = std::make_shared<BusyOtherProfileClient>(other_runtime);
    ASSERT_TRUE(pumped(registry_->register_client_if_vacant(other)));
    thread_ = "t";
    auto outcome = send(request());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              ChatSendError::deferred("The task is still finishing on the previous subscription. It remains queued: "
                                      "External service error: The previous subscription is still using Codex thread "
                                      "'t': External service error: thread busy"));
    EXPECT_EQ(other->seen, std::vector<std::string>{"thread/unload:t"});
    EXPECT_EQ(received_count("turn/start"), 0);
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t")) << "the claim goes with the refusal";
}

TEST_F(OutboxTurnSend, AFailedTurnIsUncertainWithItsMessage) {
    start(json::array({{{"method", "turn/start"},
                        {"params", {{"threadId", "t"}}},
                        {"actions", {{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}},
                                     notify("turn/completed", {{"threadId", "t"},
                                                               {"turn", {{"id", "u1"},
                                                                         {"status", "failed"},
                                                                         {"error", {{"message", "model overloaded"}}}}}})}}}}));
    auto outcome = send(request());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ChatSendError::uncertain("model overloaded"));
    // After a failed turn only a claimed or mapped thread is unloaded; a new
    // thread is neither.
    EXPECT_EQ(received_count("thread/unload"), 0);
}

// Aborted while it waits for its profile's acceptance lock, the run still
// writes "turn/start", then abandons it; the finisher's "canceled" answers.
TEST_F(OutboxTurnSend, ARunAbortedRightAfterTurnStartAnswersTheFinishersCanceledResult) {
    start(json::array({{{"method", "turn/start"},
                        {"params", {{"threadId", "t"}}},
                        {"actions", {{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}}}}},
                       {{"method", "thread/goal/set"},
                        {"actions", {{{"reply", {{"goal", {{"threadId", "t"}, {"objective", "ship it"}, {"status", "paused"},
                                                            {"tokenBudget", nullptr}, {"tokensUsed", 0},
                                                            {"timeUsedSeconds", 0}, {"createdAt", 1},
                                                            {"updatedAt", 77}}}}}}}}},
                       {{"method", "turn/interrupt"}, {"actions", {{{"reply", json::object()}}}}}}));
    // The registry keeps a profile's lock only while someone holds it.
    const auto held_lock = lifecycle::runner::chat_settings_acceptance_lock(layout_.runtime.storage_profile_id);
    auto held = held_lock->try_lock();
    ASSERT_TRUE(held);
    auto running = tovalo::testing::start(*caller_, execute_codex_app_server_chat_send_with_codex_permit(request(), permit()));
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return lifecycle::turn_start::starting_codex_app_server_turn(session_).has_value(); }))
        << log();
    chat::runs::registry::record_aborted_chat_run(run_id_);
    held.reset();
    auto outcome = finish(running);
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    EXPECT_EQ(outcome->status, chat::contracts::ChatSendStatus::Canceled);
    EXPECT_EQ(received_count("turn/start"), 1);
    EXPECT_GE(received_count("turn/interrupt", {{"turnId", "u1"}}), 1);
}

// The message's own turn completed before the run was stopped: it reached
// the agent and stays sent, whatever becomes of the run after it.
TEST_F(OutboxTurnSend, AMessageWhoseTurnCompletedStaysSentWhenTheRunIsStoppedAfterIt) {
    start(json::array({{{"method", "thread/goal/set"},
                        {"actions", {{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}}}}));
    recorder_->during = [this] { chat::runs::registry::record_aborted_chat_run(run_id_); };
    auto outcome = send(request());
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    EXPECT_EQ(outcome->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(outcome->turn_id, "u1");
    auto stored = ledger("op-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "sent");
}

TEST_F(OutboxTurnSend, SteeredOperationsOfASuccessfulTurnAreSent) {
    start(json::array());
    recorder_->during = [this] {
        auto active = lifecycle::active_turns::active_codex_app_server_turn(session_);
        ASSERT_TRUE(active);
        remember_accepted_steer_operation("op-steer", *active->accepted_steer_operations);
    };
    auto outcome = send(request());
    ASSERT_TRUE(outcome) << outcome.error().message << "\n" << log();
    auto steered = ledger("op-steer");
    ASSERT_TRUE(steered);
    EXPECT_EQ(steered->status, "sent");
    ASSERT_TRUE(steered->result);
    EXPECT_EQ(steered->result->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ(steered->result->operation_id, "op-steer");
    EXPECT_EQ(steered->result->run_id, run_id_);
    EXPECT_EQ(steered->result->thread_id, "t");
    EXPECT_EQ(steered->result->turn_id, "u1");
    EXPECT_FALSE(steered->result->accepted_at);
    EXPECT_TRUE(steered->result->completed_at);
}

TEST_F(OutboxTurnSend, AFailedUnloadRetiresTheServerTheRegistryStillHolds) {
    start(json::array(), json::array({{{"error", {{"code", -32603}, {"message", "unload refused"}}}}}));
    ASSERT_TRUE(pumped(registry_->register_client_if_vacant(client_)));
    expect_retired_through_the_registry(send_moving_the_actor_clock_after("Failed to release Codex thread 't'"));
}

TEST_F(OutboxTurnSend, ARecordedDescendantSourceFailureRetiresTheServer) {
    start(json::array());
    ASSERT_TRUE(pumped(registry_->register_client_if_vacant(client_)));
    client_->shared().publishers.descendant_tracker->record_failure("history write failed");
    auto outcome = send_moving_the_actor_clock_after("Failed to commit a spawned task JSONL path");
    EXPECT_NE(log().find(fmt::format("Failed to commit a spawned task JSONL path after chat run '{}': ", run_id_)),
              std::string::npos)
        << log();
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 1) << "the thread is unloaded all the same";
    expect_retired_through_the_registry(outcome);
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send::execution
