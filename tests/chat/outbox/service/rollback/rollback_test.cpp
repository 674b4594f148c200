// The rollback before an edited latest message is sent, against the scripted
// fake app-server: the requests it makes, the texts of its failures, the
// fresh-thread path when the thread is gone, and the clean-ups of the entry.
#include "chat/outbox/service/rollback/rollback.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/session/thread_controls.hpp"
#include "chat/outbox/service/drain/step/step_fixture.hpp"
#include "platform/log/log.hpp"
#include "support/selection_permits.hpp"

namespace tovalo::chat::outbox::service::rollback {
namespace {

using agents::codex::app_server::testing_support::FakeClientTest;
using agents::codex::app_server::testing_support::rule;
using agents::codex::session::thread_controls::ResolvedCodexThread;
using drain::DrainStepOutcome;
using drain::PrevalidatedSend;
using drain::testing::continued;
using drain::testing::DrainStepTest;
using drain::testing::finished;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::Entries;
using json = nlohmann::json;

// The fake app-server's own fixture, driven by hand from the drain fixture.
class FakeAppServer final : public FakeClientTest {
public:
    using FakeClientTest::records;
    using FakeClientTest::scenario;
    using FakeClientTest::SetUp;
    using FakeClientTest::start_client;
    using FakeClientTest::TearDown;
    // GoogleTest declares TestBody pure virtual; an empty body lets this fixture be created as an
    // ordinary member of another one.
    void TestBody() override {}

    // The params of every request of `method`, in order.
    std::vector<json> sent(const std::string& method) {
        std::vector<json> out;
        for (const json& r : records()) {
            // A message without a method, such as a response, reads as an empty string here and is
            // passed over instead of throwing.
            if (r["kind"] == "received" && r["message"].value("method", "") == method) {
                // A request without params is kept as null, so the size of the result is still the
                // number of requests.
                out.push_back(r["message"].value("params", json()));
            }
        }
        return out;
    }
};

// Hands out the client connected to the fake for the entry's thread.
class ScriptedThreadResolver final : public agents::codex::session::thread_controls::CodexThreadResolver {
public:
    platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
        std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>,
        std::string session_id, std::optional<std::string> thread_id) override {
        // Recorded before the hook runs, so before_answer sees a count that includes the call in
        // progress. The tests use this to act on the first or the second resolution.
        calls.push_back(session_id + ":" + thread_id.value_or("<none>"));
        // The answer waits for the hook to finish, so a change it makes to the outbox is complete
        // before the rollback goes on.
        if (before_answer) co_await before_answer();
        // A scripted error wins over the client and the exact flag; the call is still recorded.
        if (error) co_return Err(*error);
        ResolvedCodexThread resolved;
        resolved.thread_id = thread_id.value_or("");
        resolved.server.client = client;
        resolved.exact_jsonl_source = exact;
        co_return resolved;
    }

    std::shared_ptr<agents::codex::app_server::CodexAppServerClient> client;
    bool exact = false;
    std::optional<AppError> error;
    std::function<platform::async::Task<void>()> before_answer;
    std::vector<std::string> calls;
};

// Wraps one result as a list with a single reply action, the form a rule's actions take.
json reply(json result) { return json::array({{{"reply", std::move(result)}}}); }
// Like rule(), but limited to requests whose params name this thread.
json on_thread(std::string method, std::string thread_id, json actions) {
    return {{"method", std::move(method)}, {"params", {{"threadId", std::move(thread_id)}}}, {"actions", std::move(actions)}};
}

// Joins the drain step's fixture to a fake app-server. The rollback finds the scripted resolver
// through the app, gets the fake's client from it, and the tests then compare the requests
// recorded by the fake with the stored entry.
class RollbackBeforeSendTest : public DrainStepTest {
public:
    void SetUp() override {
        DrainStepTest::SetUp();
        fake.SetUp();
        // The code -32600 is JSON-RPC's general invalid-request error; the specific cause stands
        // in data.code.
        const json not_found = {{"code", -32600}, {"message", "gone"}, {"data", {{"code", "threadNotFound"}}}};
        // Rules for named threads come ahead of the general rule for the same method, so "gone"
        // gets its error while other threads resume normally.
        json rules = json::array({on_thread("thread/resume", "gone", json::array({{{"error", not_found}}})),
                                  rule("thread/resume", reply({{"thread", {{"id", "x"}}}}))});
        // The thread id selects the failure: a turn still in progress, an empty list, data that is
        // not a list, and an id made only of spaces.
        for (const auto& [thread, turns] : std::vector<std::pair<std::string, json>>{
                 {"running", {{"data", {{{"id", "u2"}, {"status", "inProgress"}}}}}},
                 {"empty", {{"data", json::array()}}},
                 {"object", {{"data", json::object()}}},
                 {"blank", {{"data", {{{"id", "  "}, {"status", "completed"}}}}}},
             }) {
            rules.push_back(on_thread("thread/turns/list", thread, reply(turns)));
        }
        // The spaces around u1 are deliberate: they show whether the id reaches the revert request
        // untouched or trimmed.
        rules.push_back(rule("thread/turns/list", reply({{"data", {{{"id", " u1 "}, {"status", "completed"}}}}})));
        rules.push_back(rule("thread/revert", reply(json::object())));
        fake.scenario(rules);
        resolver->client = fake.start_client();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without a client.
        ASSERT_TRUE(resolver->client);
        // Registered under the interface type, which is the type production code can ask for; the
        // scripted class is known only here.
        app->manage<agents::codex::session::thread_controls::CodexThreadResolver>(resolver);
    }
    void TearDown() override {
        // Teardown reverses the set-up: the client lets go of the fake first, then the fake stops,
        // and the drain fixture goes last.
        resolver->client.reset();
        fake.TearDown();
        DrainStepTest::TearDown();
    }

    // Only builds the entry. A test that expects the marker to be cleared or kept must write it to
    // the outbox itself.
    WorkspaceChatOutboxEntry flagged(std::string queue_id, std::optional<std::string> thread) {
        auto e = entry(std::move(queue_id), base);
        e.rollback_before_send = true;
        e.thread_id = std::move(thread);
        return e;
    }
    // What was logged since the last take; capture goes on.
    static std::string take_log() {
        auto log = platform::log::capture_drain();
        return log;
    }
    RollbackBeforeSend rollback(const WorkspaceChatOutboxEntry& e) {
        // The entry passed in is the caller's copy and may be older than the stored one; several
        // tests rely on that to imitate a retry or a removal by someone else. The answer is a flag
        // or an error text.
        return await(rollback_entry_before_send_if_needed(e, app, base));
    }

    FakeAppServer fake;
    std::shared_ptr<ScriptedThreadResolver> resolver = std::make_shared<ScriptedThreadResolver>();
};

TEST_F(RollbackBeforeSendTest, TheAnswersOfTheAppServerAndTheRefusalsBeforeIt) {
    // Unflagged: nothing happens.
    const auto plain = entry("q-0", base);
    // False is the answer when there is nothing to do, and also after a successful revert, so the
    // tests check the requests to tell the two apart.
    EXPECT_EQ(rollback(plain), RollbackBeforeSend(false));
    EXPECT_TRUE(resolver->calls.empty());

    struct Case {
        std::string thread;
        std::string expected;
    };
    // Data of the wrong type is reported in the same words as an empty list, while a turn with a
    // blank id has a text of its own.
    const std::vector<Case> cases{
        {"running", "Validation error: Wait for the current turn to stop before editing it"},
        {"empty", "Invalid response: No turn is available to edit"},
        {"object", "Invalid response: No turn is available to edit"},
        {"blank", "Invalid response: Latest turn has no ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        const auto e = flagged("q-" + c.thread, c.thread);
        // Each write replaces the whole list of the base session, so every case starts with just
        // its own entry.
        ASSERT_TRUE(write(base, {e}));
        EXPECT_EQ(rollback(e), RollbackBeforeSend(std::unexpected(c.expected)));
        EXPECT_TRUE(stored_entry(base, e.queue_id)->rollback_before_send) << "a failure leaves the marker";
    }
    // Checked once after the loop, this covers all four cases: none of them got as far as a
    // revert.
    EXPECT_TRUE(fake.sent("thread/revert").empty());

    // An exact JSONL source: refused before any request.
    const auto before = fake.sent("thread/resume").size();
    resolver->exact = true;
    // This entry and q-c below are never written to the outbox; both refusals come before a stored
    // copy is needed.
    EXPECT_EQ(rollback(flagged("q-x", "exact")),
              RollbackBeforeSend(std::unexpected(std::string(
                  "Validation error: Rollback is unavailable for an exact external JSONL source because this "
                  "app-server operation accepts only a thread ID"))));
    // Switched off again so that the Claude case below can fail only because of its agent.
    resolver->exact = false;
    // Compared with the earlier count because the cases above have already resumed threads.
    EXPECT_EQ(fake.sent("thread/resume").size(), before);

    // A Claude session: refused before the thread is resolved.
    const auto resolved = resolver->calls.size();
    // The agent is changed on the session row, not on the entry, so the refusal must come from
    // looking up the session.
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {base});
    EXPECT_EQ(rollback(flagged("q-c", "t-1")),
              RollbackBeforeSend(std::unexpected(std::string("This agent cannot replace a sent message."))));
    // An unchanged count means the refusal came before the resolver was asked.
    EXPECT_EQ(resolver->calls.size(), resolved);
}

TEST_F(RollbackBeforeSendTest, ARevertSendsTheTurnIdUnchangedAndClearsTheMarker) {
    const auto e = flagged("q-1", "t-1");
    ASSERT_TRUE(write(base, {e}));
    EXPECT_EQ(rollback(e), RollbackBeforeSend(false));
    // The thread is resumed without its turns, since the next request fetches the only one needed.
    EXPECT_EQ(fake.sent("thread/resume"), (std::vector<json>{{{"threadId", "t-1"}, {"excludeTurns", true}}}));
    // Descending order with a limit of one asks for the latest turn alone, however long the thread
    // is.
    EXPECT_EQ(fake.sent("thread/turns/list"),
              (std::vector<json>{{{"threadId", "t-1"}, {"limit", 1}, {"sortDirection", "desc"}}}));
    // The id goes back exactly as the server gave it. A trimmed "u1" would name a turn the server
    // never listed.
    EXPECT_EQ(fake.sent("thread/revert"), (std::vector<json>{{{"threadId", "t-1"}, {"beforeTurnId", " u1 "}}}));
    const auto after = stored_entry(base, "q-1");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->rollback_before_send);
    // In this JSON form a cleared marker is left out altogether instead of being written as false.
    EXPECT_FALSE(model::records::to_json_value(*after).contains("rollbackBeforeSend"));
}

TEST_F(RollbackBeforeSendTest, AnEntryRemovedDuringTheRevertIsReported) {
    // Removed while its target was looked up: nothing is reverted.
    const auto e = flagged("q-1", "t-1");
    ASSERT_TRUE(write(base, {e, entry("q-2", base)}));
    const auto remove_at = [this](std::size_t call) {
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
        // closure has to stay in before_answer while the rollback awaits it. The call number is
        // captured by value because remove_at has returned by then.
        resolver->before_answer = [this, call]() -> platform::async::Task<void> {
            // A rollback resolves the thread twice, first to look up the target and then to revert
            // it; this picks which of the two the removal happens in.
            if (resolver->calls.size() != call) co_return;
            (void)co_await storage::persistence::mutate_session_entries_by(app, base, false, [](Entries entries) {
                // Only q-1 goes. The other entry stays, so the outbox is changed but not emptied.
                std::erase_if(entries, [](const WorkspaceChatOutboxEntry& x) { return x.queue_id == "q-1"; });
                return entries;
            });
        };
    };
    remove_at(1);
    EXPECT_EQ(rollback(e), RollbackBeforeSend(std::unexpected(std::string(
                               "Queued message 'q-1' changed before its agent thread could be rolled back."))));
    EXPECT_TRUE(fake.sent("thread/revert").empty());

    // Removed during the revert itself.
    resolver->calls.clear();
    ASSERT_TRUE(write(base, {e, entry("q-2", base)}));
    // The recorded calls were just cleared, so numbering starts again and the second call is the
    // one for the revert. Without that, call 2 would be the target look-up.
    remove_at(2);
    EXPECT_EQ(rollback(e), RollbackBeforeSend(std::unexpected(std::string(
                               "Rolled back agent thread, but queued message 'q-1' disappeared before send."))));
    // The turn is already gone at this point, which is why the error text says so instead of
    // reporting a plain failure.
    EXPECT_EQ(fake.sent("thread/revert").size(), 1U);
    // With no entry left to clean up, nothing may stay behind waiting for a retry.
    EXPECT_EQ(reverted_turns_awaiting_cleanup(), 0U);
}

TEST_F(RollbackBeforeSendTest, AFailedCleanUpAfterARevertIsRetriedWithoutRevertingAgain) {
    const auto e = flagged("q-1", "t-1");
    ASSERT_TRUE(write(base, {e}));
    // Only the clean-up's write fails: the one that clears the marker.
    exec("CREATE TRIGGER outbox_refuses_update BEFORE UPDATE ON workspace_chat_outbox "
         "WHEN instr(NEW.entries_json, '\"rollbackBeforeSend\":false') > 0 "
         "BEGIN SELECT RAISE(ABORT, 'scripted write failure'); END",
         {});
    // Paired with the update trigger so the write fails whichever statement it uses. Both look for
    // the marker spelled out as false in the new JSON, so the earlier write that stores the
    // target, with the marker still true, goes through.
    exec("CREATE TRIGGER outbox_refuses_insert BEFORE INSERT ON workspace_chat_outbox "
         "WHEN instr(NEW.entries_json, '\"rollbackBeforeSend\":false') > 0 "
         "BEGIN SELECT RAISE(ABORT, 'scripted write failure'); END",
         {});
    const auto failed = rollback(e);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("scripted write failure"), std::string::npos) << failed.error();
    EXPECT_EQ(fake.sent("thread/revert").size(), 1U);
    // The finished revert is remembered until its clean-up succeeds; that is what lets the next
    // attempt skip the server.
    EXPECT_EQ(reverted_turns_awaiting_cleanup(), 1U);

    exec("DROP TRIGGER outbox_refuses_update", {});
    exec("DROP TRIGGER outbox_refuses_insert", {});
    // The same copy, still flagged, is passed again, as a retry would do. Only the outstanding
    // clean-up is left to run.
    EXPECT_EQ(rollback(e), RollbackBeforeSend(false));
    EXPECT_EQ(fake.sent("thread/resume").size(), 1U) << "no second revert";
    EXPECT_EQ(fake.sent("thread/revert").size(), 1U);
    EXPECT_FALSE(stored_entry(base, "q-1")->rollback_before_send);
    EXPECT_EQ(reverted_turns_awaiting_cleanup(), 0U);
}

// The turn a rollback reverts is stored on the entry before the revert is
// asked for; a retry (after a crash, say) reverts only while that turn is
// still the thread's latest, so that no earlier exchange is lost.
TEST_F(RollbackBeforeSendTest, TheTargetIsStoredBeforeTheRevertAndARetryRevertsNoOtherTurn) {
    // The first attempt: the latest turn becomes the target, then is reverted.
    auto e = flagged("q-1", "t-1");
    ASSERT_TRUE(write(base, {e}));
    resolver->before_answer = [this]() -> platform::async::Task<void> {
        // From the second resolution on (the revert), the target is stored.
        if (resolver->calls.size() == 2) {
            const auto stored = stored_entry(base, "q-1");
            // EXPECT is used because ASSERT contains a plain return, which a coroutine does not
            // allow.
            EXPECT_TRUE(stored && stored->rollback_turn_id == " u1 ") << "the revert came before its target was stored";
        }
        co_return;
    };
    EXPECT_EQ(rollback(e), RollbackBeforeSend(false));
    EXPECT_EQ(fake.sent("thread/revert"), (std::vector<json>{{{"threadId", "t-1"}, {"beforeTurnId", " u1 "}}}));
    ASSERT_TRUE(stored_entry(base, "q-1"));
    // The clean-up drops the stored target together with the marker. A leftover target would be
    // compared with the latest turn if the entry were ever flagged again.
    EXPECT_FALSE(stored_entry(base, "q-1")->rollback_turn_id);
    resolver->before_answer = nullptr;

    // A crash after the revert left the entry asking, its target named; the
    // thread's latest turn is now another one: nothing more is reverted.
    auto retried = flagged("q-2", "t-1");
    retried.status = WorkspaceChatOutboxStatus::Sending;
    // The fake's latest turn is " u1 ", so a target of "u0" no longer matches. The retry takes
    // this to mean that u0 was already reverted.
    retried.rollback_turn_id = "u0";
    ASSERT_TRUE(write(base, {retried}));
    // The retry starts from the entry decoded out of the row, as after a restart, so it also
    // proves that the target survives storage.
    const auto decoded = storage::persistence::decode_stored_entries(*row(base), base);
    ASSERT_TRUE(decoded && decoded->size() == 1) << "the stored entry did not load";
    const auto loaded = decoded->front();
    EXPECT_EQ(loaded.rollback_turn_id, "u0") << "the target is kept in the stored outbox";
    EXPECT_FALSE(model::records::to_json_value(loaded).contains("rollbackTurnId")) << "the page is not told";
    EXPECT_EQ(rollback(loaded), RollbackBeforeSend(false));
    EXPECT_EQ(fake.sent("thread/revert").size(), 1U) << "a second turn was reverted";
    // One listing came from the first attempt and one from this retry; the comparison with the
    // stored target needs a fresh look at the thread.
    EXPECT_EQ(fake.sent("thread/turns/list").size(), 2U) << "the retry looked at the latest turn";
    EXPECT_FALSE(stored_entry(base, "q-2")->rollback_before_send);

    // The target stored, but the crash came before the revert: it is still
    // the latest turn, and it is reverted now.
    retried.queue_id = "q-3";
    retried.operation_id = "op-q-3";
    // This equals the fake's latest turn, spaces included, so the comparison succeeds and the
    // revert goes ahead.
    retried.rollback_turn_id = " u1 ";
    ASSERT_TRUE(write(base, {retried}));
    EXPECT_EQ(rollback(retried), RollbackBeforeSend(false));
    // One revert from the first attempt and one from this last retry; the attempt in between added
    // none.
    EXPECT_EQ(fake.sent("thread/revert").size(), 2U);
    EXPECT_EQ(fake.sent("thread/revert").back(), (json{{"threadId", "t-1"}, {"beforeTurnId", " u1 "}}));
}

TEST_F(RollbackBeforeSendTest, AMissingThreadClearsTheLinkAndTheEntryIsSentOnAFreshThread) {
    exec("INSERT INTO codex_profiles (profile_id, status) VALUES ('p-1', 'authenticated')", {});
    // Links the base session to "gone", the thread for which the fake answers a resume with
    // threadNotFound.
    exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
         "VALUES ($1, $1, 'p-1', 'gone', 'available')",
         {base});
    const auto e = flagged("q-1", "gone");
    ASSERT_TRUE(write(base, {e}));
    // The scripted send reports success under op-q-1, the operation id of the entry.
    paths->answer = result_with(contracts::ChatSendStatus::Sent, "op-q-1");
    (void)take_log();
    // Runs the whole drain step instead of the rollback alone, because the missing thread has to
    // carry through to the send that follows.
    auto outcome = step(e);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The failed resume ends the exchange with the server: no target turn is looked up on a thread
    // that does not exist.
    EXPECT_TRUE(fake.sent("thread/turns/list").empty());
    EXPECT_FALSE(MUST(settings->get_codex_session_link(base)));
    EXPECT_NE(take_log().find("Latest-message edit for session '" + base +
                              "' found missing agent thread 'gone'; cleared stale mapping and will send as a fresh "
                              "thread."),
              std::string::npos);
    // Preflighted once for the entry's thread, then sent without a thread.
    const auto calls = paths->taken_calls();
    ASSERT_FALSE(calls.empty());
    // The preflight is the first call of the step, before the rollback has found out that the
    // thread is missing.
    EXPECT_EQ(calls[0], "preflight:" + base + ":gpt-5");
    ASSERT_EQ(paths->requests.size(), 1U);
    // The entry still named "gone" when the step began, so the request shows that the stale id was
    // dropped on the way.
    EXPECT_FALSE(paths->requests[0].thread_id);
    // A sent entry leaves the outbox, marker and all.
    EXPECT_FALSE(stored_entry(base, "q-1"));
}

TEST_F(RollbackBeforeSendTest, EndingsOfTheStepAroundTheRollback) {
    // A rollback error holds the entry as failed, or continues when another
    // entry is drainable.
    for (bool another : {false, true}) {
        SCOPED_TRACE(another);
        // The thread "running" has a turn in progress, which makes the rollback itself fail.
        const auto e = flagged("q-1", "running");
        Entries entries{e};
        // The second entry carries no marker, so it can be drained while q-1 is held.
        if (another) entries.push_back(entry("q-2", base));
        ASSERT_TRUE(write(base, entries));
        auto outcome = step(e);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        const auto held = stored_entry(base, "q-1");
        ASSERT_TRUE(held);
        // Holding is not a status of its own: the entry goes back to Queued with auto_drain off
        // and keeps the error text.
        EXPECT_EQ(held->status, WorkspaceChatOutboxStatus::Queued);
        EXPECT_FALSE(held->auto_drain);
        EXPECT_EQ(held->error, "Validation error: Wait for the current turn to stop before editing it");
        if (another) {
            // The held entry looks the same either way; only the step's ending differs. With q-2
            // waiting the drain goes on, otherwise it finishes as Failed.
            EXPECT_TRUE(continued(*outcome));
        } else {
            ASSERT_TRUE(finished(*outcome));
            EXPECT_EQ(finished(*outcome)->result.outcome, WorkspaceChatOutboxOutcome::Failed);
        }
    }

    // A preflight refusal holds it as blocked, before any request.
    const auto resumes = fake.sent("thread/resume").size();
    // The scripted refusal comes from the preflight, which the step runs before the rollback.
    paths->preflight_error = send::ChatSendError::unadmitted("The selected Claude model or effort is unavailable.");
    const auto refused = flagged("q-3", "t-1");
    ASSERT_TRUE(write(base, {refused}));
    auto blocked = step(refused);
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(finished(*blocked));
    EXPECT_EQ(finished(*blocked)->result.outcome, WorkspaceChatOutboxOutcome::Blocked);
    EXPECT_EQ(stored_entry(base, "q-3")->error, "The selected Claude model or effort is unavailable.");
    // No new resume request shows that a refused message does not cost the thread its latest turn.
    EXPECT_EQ(fake.sent("thread/resume").size(), resumes);
    paths->preflight_error.reset();
}

TEST(PermitAfterRollback, AFreshThreadNeedsAPermitThatCanMoveToIt) {
    using agents::dispatch::selection::ChatSelectionPermit;
    using Kind = std::optional<runtime::ChatAgent>;
    // What the step answers: the permit's agent, whether it still names a
    // thread, or the text it was blocked with.
    const auto outcome = [](std::expected<std::optional<ChatSelectionPermit>, drain::StepFailure> answer) {
        if (!answer) {
            EXPECT_EQ(answer.error().outcome, drain::testing::WorkspaceChatOutboxOutcome::Blocked);
            return answer.error().text;
        }
        if (!*answer) return std::string("no permit");
        // The request asked about names no thread, so a permit that fails to match is read as
        // still bound to one. This holds because session, model and effort agree in every case
        // that reaches this line.
        const bool threaded = !(*answer)->matches_request("s-1", std::nullopt, {"gpt-5", "high"});
        return std::string((*answer)->agent() == runtime::ChatAgent::Codex ? "codex" : "claude") +
               (threaded ? " on its thread" : " on a fresh thread");
    };
    struct Case {
        Kind agent;
        std::string session;
        bool fresh_thread;
        std::string expected;
    };
    // Without a fresh thread the permit passes through as it is, even when there is none. With
    // one, only a Codex permit of the same session can move; a lost permit, another session's
    // permit and a Claude permit are each blocked with their own text.
    const std::vector<Case> cases{
        {std::nullopt, "s-1", false, "no permit"},
        {runtime::ChatAgent::Codex, "s-1", false, "codex on its thread"},
        {std::nullopt, "s-1", true, std::string(drain::kFreshThreadLostSelection)},
        {runtime::ChatAgent::Codex, "s-1", true, "codex on a fresh thread"},
        {runtime::ChatAgent::Codex, "s-2", true,
         std::string(agents::codex::turns::send::outbox_send::selection::kPermitOfAnotherSession)},
        {runtime::ChatAgent::Claude, "s-1", true, std::string(agents::dispatch::selection::kClaudeFreshThreadRefusal)},
    };
    for (const auto& c : cases) {
        std::optional<ChatSelectionPermit> permit;
        // Every permit starts out bound to t-1, so "on a fresh thread" can only come from the
        // move.
        if (c.agent) permit.emplace(tovalo::testing::selection_permit(*c.agent, {"gpt-5", "high"}, c.session, "t-1"));
        // The session asked for is s-1 throughout; the session in the case only says whom the
        // permit belongs to.
        EXPECT_EQ(outcome(drain::permit_after_rollback(std::move(permit), c.fresh_thread, "s-1")), c.expected)
            << c.session << " " << c.fresh_thread;
    }
}

TEST_F(RollbackBeforeSendTest, AFreshThreadRetryWithAClaudePermitIsHeldAfterTheLinkWasCleared) {
    // A prevalidated Claude permit on a missing thread: held as blocked.
    const auto e = flagged("q-1", "gone");
    ASSERT_TRUE(write(base, {e}));
    // The lambda captures nothing and takes the fixture and the entry as parameters. Those are
    // kept in the coroutine frame, so they do not depend on the temporary closure.
    auto outcome = await([](DrainStepTest* t, WorkspaceChatOutboxEntry e) -> platform::async::Task<Result<DrainStepOutcome>> {
        // The start and cancel lock is taken first and moved into the prevalidated send along with
        // the permit, so the step receives both together.
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(t->base);
        std::optional<PrevalidatedSend> prevalidated;
        prevalidated.emplace(PrevalidatedSend{
            std::move(guard), tovalo::testing::selection_permit(runtime::ChatAgent::Claude, {"gpt-5", "high"}, t->base)});
        auto r = co_await drain::attempt_next_entry(t->app, t->base, e, 1700000001000, std::move(prevalidated), false);
        co_return r;
    }(this, e));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(finished(*outcome));
    EXPECT_EQ(finished(*outcome)->result.outcome, WorkspaceChatOutboxOutcome::Blocked);
    const auto held = stored_entry(base, "q-1");
    ASSERT_TRUE(held);
    // The rollback finds the thread missing and asks for a fresh one, which a Claude permit cannot
    // move to; the hold carries that refusal as its error.
    EXPECT_EQ(held->error, std::string(agents::dispatch::selection::kClaudeFreshThreadRefusal));
    EXPECT_EQ(held->status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_FALSE(held->thread_id) << "the stale thread was cleared before the hold";
    // The hold comes before the send, so no request was made.
    EXPECT_TRUE(paths->requests.empty());
}

} // namespace
} // namespace tovalo::chat::outbox::service::rollback
