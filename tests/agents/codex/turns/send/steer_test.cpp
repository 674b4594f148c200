// Steering the running Codex turn with an outbox message, through the real
// client against the scripted fake app-server, leased from a scripted registry,
// with the real input items and send mapping over scripted session links.
#include "agents/codex/turns/send/outbox_send.hpp"

#include "agents/codex/turns/send/send_testing.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "support/scripted_replay_peers.hpp"

namespace tovalo::agents::codex::turns::send::outbox_send {
namespace {

using namespace testing_support;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using lifecycle::active_turns::ActiveCodexAppServerTurn;

// The rule matches on the client message id, which carries the operation id of the request. A test
// therefore picks the app-server's answer just by choosing the operation id.
json steer_rule(std::string op, json actions) {
    return {{"method", "turn/steer"}, {"params", {{"clientUserMessageId", std::move(op)}}}, {"actions", std::move(actions)}};
}

// Sets up one running turn, "turn-1" of "run-1" on "thread-1", linked to "session-1". Requests
// match it by default, so a test changes only what it is about.
class CodexSteerTest : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        mappings_->links["session-1"] = link_of("thread-1", std::nullopt);
        // The turn registry is installed process-wide, so the one it replaces is kept for
        // `TearDown` to put back; otherwise later tests would see this fixture's turns.
        previous_turns_ = lifecycle::active_turns::install_active_codex_turn_registry(turns_);

        // "op-ledger" is answered just like "op-ok" but has its own id, so that its test can put a
        // ledger row in the way. "op-late" replies only once the file "release-steer" exists,
        // which lets a test act between the request and its answer.
        scenario(json::array({
            steer_rule("op-ok", {{{"reply", {{"turnId", "turn-1"}}}}}),
            steer_rule("op-ledger", {{{"reply", {{"turnId", "turn-1"}}}}}),
            steer_rule("op-refused", {{{"error", {{"code", -32600}, {"message", "turn is not steerable"}}}}}),
            steer_rule("op-broken", {{{"error", {{"code", -32000}, {"message", "boom"}}}}}),
            steer_rule("op-no-turn", {{{"reply", json::object()}}}),
            steer_rule("op-blank-turn", {{{"reply", {{"turnId", "   "}}}}}),
            steer_rule("op-other-turn", {{{"reply", {{"turnId", "turn-9"}}}}}),
            steer_rule("op-late", {{{"wait_for_file", "release-steer"}}, {{"reply", {{"turnId", "turn-1"}}}}}),
        }));
        registry_->client = start_client();
        ASSERT_TRUE(registry_->client);
        turn_.run_id = "run-1";
        turn_.thread_id = "thread-1";
        turn_.turn_id = "turn-1";
        // The lease is requested for the turn's runtime, so the profile the registry sees must be
        // the one in this layout.
        turn_.runtime = layout_.runtime;
        turns_->set("session-1", turn_);
        // Started last, so lines logged during the setup above stay out of the capture.
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        lifecycle::active_turns::install_active_codex_turn_registry(previous_turns_);
        SendFixture::TearDown();
    }

    // The defaults satisfy the checks against the running turn. Without a thread id no session
    // mapping is resolved; tests that need the resolution pass one.
    chat::send::ChatSendRequest request(std::string op, std::optional<std::string> thread_id = std::nullopt) {
        chat::send::ChatSendRequest r;
        r.session_id = "session-1";
        r.prompt_text = "Hello";
        r.operation_id = std::move(op);
        r.run_id = "run-1";
        r.thread_id = std::move(thread_id);
        r.app = app_;
        r.settings = settings_;
        r.flag = true;
        return r;
    }
    // Runs the steer to its end, then checks on success and failure alike that no lease is left.
    // It uses `EXPECT` because a fatal assertion cannot be used in a function that returns a
    // value.
    ChatSendOutcome steer(chat::send::ChatSendRequest r) {
        auto outcome = on_caller(execute_codex_app_server_chat_steer_for_outbox(std::move(r)));
        EXPECT_EQ(registry_->count->held.load(), 0) << "a lease is still held";
        return outcome;
    }
    // Keeps two kinds of nothing apart: an unreadable ledger fails the test, while a missing entry
    // comes back as an empty optional. A check that no entry exists therefore cannot pass because
    // the read failed.
    std::optional<chat::contracts::ChatOperationLedgerEntry> ledger(const std::string& op) {
        auto loaded = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, "session-1", op);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    int count_sent_steers() { return count_received("turn/steer"); }
    // Reads through the fixture's own `turn_` what the send added through the registered turn,
    // which works because both refer to the same list. If the lock is not obtained, the result is
    // an empty list.
    std::vector<std::string> remembered() {
        auto held = turn_.accepted_steer_operations->lock();
        return held ? (*held)->ids : std::vector<std::string>{};
    }

    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns_ = std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<lifecycle::active_turns::ActiveCodexTurnRegistry> previous_turns_;
    ActiveCodexAppServerTurn turn_;
};

TEST_F(CodexSteerTest, AnAcceptedSteerIsSentExactlyRememberedAndRecorded) {
    // The blanks around the thread id and, below, around the prompt are there to be trimmed: the
    // request sent carries "thread-1" and "Hello".
    auto r = request("op-ok", "  thread-1 ");
    r.prompt_text = "  Hello ";
    // The two paths take different ways: the picture becomes a `localImage` item, and the text
    // file is appended to the prompt on a line of its own. The picture is also listed as an
    // attachment, yet it is sent once.
    r.image_paths = std::vector<std::string>{"/p/shot.png", "/p/notes.txt"};
    r.attachments = std::vector<json>{{{"path", "/p/shot.png"}, {"mimeType", "image/png"}}};
    auto outcome = steer(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(mappings_->resolved, std::vector<std::string>{"session-1"});
    EXPECT_EQ(registry_->leased_profiles, std::vector<std::string>{layout_.runtime.storage_profile_id});

    auto sent = received_until([](const json& m) { return m.value("method", "") == "turn/steer"; });
    ASSERT_FALSE(sent.empty());
    // Compares the whole parameter object, so an additional field fails the test just as a missing
    // one does. The image item comes before the text item.
    EXPECT_EQ(sent.back()["params"],
              (json{{"threadId", "thread-1"},
                    {"expectedTurnId", "turn-1"},
                    {"clientUserMessageId", "op-ok"},
                    {"input", json::array({{{"type", "localImage"}, {"path", "/p/shot.png"}},
                                           {{"type", "text"}, {"text", "Hello\n/p/notes.txt"}, {"text_elements", json::array()}}})}}));

    // Acceptance is not completion: the app-server has taken the message, so the outcome has an
    // `accepted_at` but no `completed_at`, and it stays in the sending state.
    EXPECT_EQ(outcome->status, chat::contracts::ChatSendStatus::Sending);
    EXPECT_EQ(outcome->operation_id, "op-ok");
    EXPECT_EQ(outcome->run_id, "run-1");
    EXPECT_EQ(outcome->thread_id, "thread-1");
    EXPECT_EQ(outcome->turn_id, "turn-1");
    ASSERT_TRUE(outcome->accepted_at);
    EXPECT_FALSE(outcome->completed_at);
    EXPECT_EQ(remembered(), std::vector<std::string>{"op-ok"});
    const auto entry = ledger("op-ok");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sending");
    ASSERT_TRUE(entry->result);
    // The ledger must carry the very timestamp that was returned, not one from a second reading of
    // the clock.
    EXPECT_EQ(entry->result->accepted_at, outcome->accepted_at);
    EXPECT_EQ(entry->result->turn_id, "turn-1");

    // A second acceptance of the same operation is remembered once.
    ASSERT_TRUE(steer(request("op-ok")));
    EXPECT_EQ(remembered(), std::vector<std::string>{"op-ok"});
}

// The kinds differ in what is known about the message. A refusal defers it, because the turn did
// not take it. A reply without a usable turn id, or with another one, leaves it uncertain, because
// the message may have been taken.
TEST_F(CodexSteerTest, EachAnswerOfTheAppServerHasItsKind) {
    struct Case {
        const char* op;
        ChatSendError expected;
    };
    // A turn id of three blanks is treated like a missing one and gives the same message.
    // "op-other-turn" is answered with "turn-9" while the request expected "turn-1".
    const Case cases[] = {
        {"op-refused", ChatSendError::deferred(std::string(kSteerNotAcceptedYet))},
        {"op-no-turn", ChatSendError::uncertain("External service error: turn/steer returned no turn id")},
        {"op-blank-turn", ChatSendError::uncertain("External service error: turn/steer returned no turn id")},
        {"op-other-turn", ChatSendError::uncertain(std::string(kSteerAcceptedForOtherTurn))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto outcome = steer(request(c.op));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        // Neither remembered nor recorded.
        EXPECT_TRUE(remembered().empty());
        EXPECT_FALSE(ledger(c.op));
    }
    // Also an error reply, but with another code and message than "op-refused", and it ends as
    // uncertain instead of deferred. It stands outside the table because only the start of its
    // message is compared.
    auto broken = steer(request("op-broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ChatSendError::Kind::Uncertain);
    EXPECT_TRUE(broken.error().message.starts_with("External service error: codex app-server turn/steer failed: "))
        << broken.error().message;
}

// Each case breaks one condition and expects its own error. A missing or changed turn defers the
// message, while a failed lease or an unusable thread leaves it unadmitted.
TEST_F(CodexSteerTest, RefusalsBeforeTheRequestReachNoAppServer) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<chat::send::ChatSendRequest()> make;
        ChatSendError expected;
    };
    // `arrange` runs before `make`, and both are functions so that nothing happens while the table
    // is built. In the last case "thread-2" is a recorded source of the same session, so it is
    // refused for not being the thread of the active turn, not for being unknown.
    const std::vector<Case> cases = {
        {"no running turn", [this] { turns_->set("session-1", std::nullopt); }, [this] { return request("op-ok"); },
         ChatSendError::deferred(std::string(kNoActiveTurnToSteer))},
        {"another run", [] {},
         [this] {
             // The registered turn belongs to "run-1", so a request for "run-2" finds that the
             // turn has changed.
             auto r = request("op-ok");
             r.run_id = "run-2";
             return r;
         },
         ChatSendError::deferred(std::string(kSteerTurnChanged))},
        {"the lease fails", [this] { registry_->failure = AppError::validation_error("Codex is unavailable"); },
         [this] { return request("op-ok"); }, ChatSendError::unadmitted("Validation error: Codex is unavailable")},
        {"the session has no root thread", [this] { mappings_->links.erase("session-1"); },
         [this] { return request("op-ok", "thread-1"); },
         ChatSendError::unadmitted(
             "Session 'session-1' has no linked Codex root thread. Start a new chat without threadId.")},
        {"the thread cannot be resolved", [this] { mappings_->resolve_failure = AppError::database_error("links unreadable"); },
         [this] { return request("op-ok", "thread-1"); }, ChatSendError::unadmitted("Database error: links unreadable")},
        {"the requested thread is another one", [this] { record_source("child-1", "session-1", "thread-2", "/h/t2.jsonl"); },
         [this] { return request("op-ok", "thread-2"); }, ChatSendError::unadmitted(std::string(kSteerThreadNotActive))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto outcome = steer(c.make());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        // Everything a case may have altered is put back, whichever case it was. The rows from
        // `record_source` are not removed, which does no harm because that case comes last.
        turns_->set("session-1", turn_);
        registry_->failure.reset();
        mappings_->resolve_failure.reset();
        mappings_->links["session-1"] = link_of("thread-1", std::nullopt);
    }
    // One count after the loop covers all the cases, since the records pile up over the whole
    // test.
    EXPECT_EQ(count_sent_steers(), 0);
    // A blank requested thread is no thread: nothing is resolved.
    mappings_->resolved.clear();
    // This steer succeeds with the restored setup, which also shows that the refusals above came
    // from what each case arranged.
    ASSERT_TRUE(steer(request("op-ok", "   ")));
    EXPECT_TRUE(mappings_->resolved.empty());
}

TEST_F(CodexSteerTest, ASteerOfARunWhoseEndingTookItsSteersIsNeverLeftSending) {
    // The ending takes the steers while the app-server's answer is on its
    // way: the message may be in the turn, but nothing would settle it.
    auto steering = tovalo::testing::start(*caller_, execute_codex_app_server_chat_steer_for_outbox(request("op-late")));
    // Waits until the fake has received the request, so that the ending falls between the request
    // and its reply.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return count_sent_steers() == 1; }));
    // The result is empty because "op-late" has not been accepted yet. The call also closes the
    // list: an acceptance that arrives afterwards can no longer be added, and the steer has to
    // report that.
    EXPECT_TRUE(lifecycle::active_turns::settle_accepted_steer_operations(*turn_.accepted_steer_operations).empty());
    // Creating the file releases the reply the fake has been holding back.
    std::ofstream(layout_.runtime.storage_home / "release-steer") << "\n";
    ASSERT_TRUE(steering.wait());
    auto outcome = steering.take();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ChatSendError::uncertain(std::string(kSteerTurnEndedWhileTaking)));
    EXPECT_TRUE(remembered().empty());
    // A row in the sending state would stay that way, because the ending has already collected the
    // operations it settles.
    EXPECT_FALSE(ledger("op-late"));
    // This steer was started directly and not through `steer()`, so the lease check is repeated
    // here.
    EXPECT_EQ(registry_->count->held.load(), 0) << "a lease is still held";

    // The turn record was read before the ending: the steer is refused
    // without reaching the app-server, and the message stays queued.
    EXPECT_EQ(steer(request("op-ok")), ChatSendOutcome(std::unexpected(ChatSendError::deferred(std::string(kNoActiveTurnToSteer)))));
    // The count is still the one from "op-late", so the second steer was turned away before any
    // request went out.
    EXPECT_EQ(count_sent_steers(), 1);
    EXPECT_FALSE(ledger("op-ok"));
}

TEST_F(CodexSteerTest, AFailedLedgerWriteOnlyWarns) {
    // Puts a row with unparsable `result_json` under the same session and operation, which makes
    // recording the accepted steer fail.
    auto written = pool_->execute(
        "INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, result_json, updated_at) "
        "VALUES ('session-1', 'op-ledger', 'sending', 'not json', 1)");
    ASSERT_TRUE(written);
    auto outcome = steer(request("op-ledger"));
    // The app-server has already taken the message, so a ledger failure must not turn the outcome
    // into an error.
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->turn_id, "turn-1");
    const auto log = platform::log::capture_take();
    // Only the fixed part of the warning is compared; the reason after the last colon is left
    // open.
    EXPECT_NE(log.find("WARN app::agents::codex::turns::send::outbox_send: Failed to persist accepted steered Codex "
                       "app-server operation for session 'session-1': "),
              std::string::npos)
        << log;
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send
