// A whole Codex send of an outbox operation against the scripted app-server:
// preparation refusals, a new thread run to its end with its link stored and
// the thread unloaded, and a failed unload that retires nothing it cannot
// fence and leaves the send's result as it was.
#include "agents/codex/turns/send/outbox_send/execution.hpp"

#include "agents/codex/session/settled_run_reconciliation.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"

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

class OutboxTurnSend : public RejoinTest {
protected:
    void SetUp() override {
        RejoinTest::SetUp();
        app_->manage<session::settled_run_reconciliation::SettledRunOverlayReconciler>(
            std::make_shared<NoReconciliation>());
        ASSERT_TRUE(pool_->execute("INSERT INTO codex_profiles (profile_id, status) VALUES ($1, 'authenticated')",
                                   {layout_.runtime.storage_profile_id}));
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
        p.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
        p.client = client_;
        p.selection = {"gpt-5", "high"};
        return p;
    }
    chat::send::ChatSendOutcome send(chat::send::ChatSendRequest r) {
        return pumped(execute_codex_app_server_chat_send_with_codex_permit(std::move(r), permit()));
    }
    std::optional<std::string> linked_thread() {
        auto link = settings_->get_codex_session_link(session_);
        EXPECT_TRUE(link) << link.error().to_string();
        if (!link || !*link) return std::nullopt;
        return (*link)->codex_thread_id;
    }

    std::shared_ptr<CodexAppServerClient> client_;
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
    // No access mode: the turn runs read-only.
    EXPECT_EQ(received_count("turn/start", {{"permissions", ":read-only"}}), 1);
    EXPECT_EQ(received_count("thread/unload", {{"threadId", "t"}}), 1);
    EXPECT_EQ(linked_thread(), "t");
    EXPECT_FALSE(lifecycle::thread_owners::codex_thread_owner("t"));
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

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send::execution
