// Chat settings reconciliation over a real database, against the scripted
// app-server and Claude host: the fast path that hands out the held
// authority, the per-agent choice of a pair, and the failures that leave the
// authority free.
#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"

#include "chat/chat_settings/session_chat_settings.hpp"
#include "commands/project/sessions/session_commands_fixture.hpp"

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {
namespace {

using namespace ::tovalo::commands::project::sessions::testing_support;

// Both helpers drive the coroutine to its end on the caller runtime and hand back its Result, so a
// test can check the outcome, the stored row and the state of the authority one after another.
class ReconciliationTest : public SessionCommandsTest {
protected:
    // The authority stays locked for as long as the returned value owns its guard. A test that
    // keeps the result has to reset the guard before another caller can get through.
    Result<SessionWithAuthority> ensure_with_authority(std::string id) {
        return on_caller(ensure_session_chat_settings_with_authority(shell_, std::move(id)));
    }
    // Returns the session alone, so no guard reaches the test. That is why authority_free() can be
    // checked straight after this call.
    Result<runtime::Session> ensure(std::string id) { return on_caller(ensure_session_chat_settings(shell_, std::move(id))); }
    // The guard that try_lock may win is a temporary and is gone at the end of the statement, so
    // the probe never leaves the authority locked itself.
    static bool authority_free() { return chat_settings_authority_lock().try_lock().has_value(); }
};

TEST_F(ReconciliationTest, AnInitialisedSessionTakesTheFastPathAndKeepsTheAuthorityForItsCaller) {
    // Model, effort and the reconciled flag are all present, which is what makes the session count
    // as initialised. The last argument is the settings revision, here 4.
    codex_session("init", "gpt-5", "low", true, "read-only", 4);
    auto first = ensure_with_authority("init");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->session.chat_settings, (runtime::SessionChatSettings{"gpt-5", "low", "read-only", 4}));
    EXPECT_TRUE(first->authority);
    EXPECT_FALSE(authority_free());

    // A second caller waits for the first guard.
    const auto parked_before = tovalo::testing::parked_now();
    // The parked count is read before this start, so only a wait that begins afterwards can
    // satisfy the next check. Without that order an earlier waiter could be mistaken for this
    // caller.
    auto second = tovalo::testing::start(*caller_, ensure_session_chat_settings_with_authority(shell_, "init"));
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << "the second caller did not wait for the authority";
    EXPECT_FALSE(second.done());
    // Only this reset lets the second caller finish. Without it the wait below could not succeed,
    // because the first guard lives until the end of the test.
    first->authority.reset();
    ASSERT_TRUE(second.wait());
    auto later = second.take();
    ASSERT_TRUE(later) << later.error().to_string();
    later->authority.reset();

    EXPECT_TRUE(records_of(kProfileA).empty()) << "no app-server was started for an initialised session";
    // The revision is still 4: the fast path writes nothing to the row.
    EXPECT_EQ(stored("init"), "gpt-5/low rev 4 reconciled 1");
}

TEST_F(ReconciliationTest, ACodexSessionIsReconciledAgainstItsLeasedAppServersModelList) {
    // Reconciled flag set but the effort missing: not initialised, so the slow path.
    codex_session("partial", "o3", std::nullopt, true);
    auto partial = ensure("partial");
    ASSERT_TRUE(partial) << partial.error().to_string();
    // The stored model o3 is kept and only the missing effort is filled in, with medium. The write
    // raises the revision by one, from the fixture's 2 to 3.
    EXPECT_EQ(stored("partial"), "o3/medium rev 3 reconciled 1");

    // A new session gets the profile's remembered pair while the catalog offers it.
    ASSERT_TRUE(world_.settings()->set_setting(fmt::format("chat.last_used_pair.{}", kProfileA),
                                               R"({"model":"gpt-5","reasoningEffort":"low"})"));
    codex_session("fresh", std::nullopt, std::nullopt, false);
    auto fresh = ensure("fresh");
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(fresh->chat_settings.model, "gpt-5");
    // The low effort comes from the remembered pair. With nothing remembered the same kind of
    // session ends as gpt-5/high, as the goal test at the end shows.
    EXPECT_EQ(stored("fresh"), "gpt-5/low rev 3 reconciled 1");
    // One request for each of the two sessions: the second reconciliation asks for the model list
    // again and does not reuse the first answer.
    EXPECT_EQ(requests(kProfileA, "model/list").size(), 2u);
    EXPECT_FALSE(leases_held()) << "the lease ended with the reconciliation";
    EXPECT_TRUE(authority_free());
}

TEST_F(ReconciliationTest, AClaudeConversationsModelInTheCatalogWinsOverTheRememberedPair) {
    // The remembered model differs on purpose from the conversation's opus, so the stored model
    // tells which source was used.
    ASSERT_TRUE(world_.settings()->set_setting("chat.last_used_pair.claude", R"({"model":"sonnet","reasoningEffort":"low"})"));
    claude_session("bound");
    auto bound = ensure("bound");
    ASSERT_TRUE(bound) << bound.error().to_string();
    EXPECT_EQ(stored("bound"), "opus/low rev 3 reconciled 1") << "the conversation's model with its default effort";

    // A conversation the host does not know: the remembered pair.
    claude_->host_scenario(
        {{"rules", json::array({answering({{"method", "catalog"}},
                                          {{"models", json::array({{{"value", "sonnet"}, {"supportedEffortLevels", {"low", "high"}}},
                                                                   {{"value", "opus"}, {"supportedEffortLevels", {"low", "max"}}}})}}),
                                answering({{"method", "inspect"}}, nullptr)})}});
    // The host now answers inspect with null for this conversation, so no model comes from it. The
    // remembered sonnet/low is still in the catalog above and is taken instead.
    claude_session("unknown", "0b7e8e6c-3c3f-4d2a-9a53-8f0f7c2d1e10");
    auto unknown = ensure("unknown");
    ASSERT_TRUE(unknown) << unknown.error().to_string();
    EXPECT_EQ(stored("unknown"), "sonnet/low rev 3 reconciled 1");

    // Without a binding: the binding's error, nothing stored.
    codex_session("unbound", std::nullopt, std::nullopt, false);
    // The row is created as a Codex session and only its agent is switched, which leaves a Claude
    // session that has no conversation bound to it.
    world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 'unbound'");
    EXPECT_EQ(ensure("unbound").error(), AppError::validation_error("This is not a Claude session."));
    // Revision 2 and flag 0 are the values the row started with, so the failed attempt did not
    // mark it as reconciled and a later call takes the slow path again.
    EXPECT_EQ(stored("unbound"), "null/null rev 2 reconciled 0");
    EXPECT_TRUE(authority_free());
}

TEST_F(ReconciliationTest, FailuresLeaveTheAuthorityFreeAndTheSessionUnchanged) {
    EXPECT_EQ(ensure_with_authority("nope").error(), AppError::not_found_error("Session not found: nope"));
    EXPECT_TRUE(authority_free());

    // A link whose history lies elsewhere fails before any app-server is leased.
    world_.link("legacy", "legacy", kProfileA, "t-legacy", std::nullopt, "unavailable");
    EXPECT_EQ(ensure("legacy").error(),
              AppError::validation_error(
                  "Codex history for session 'legacy' is unavailable because its legacy storage is outside Tovalo"));
    // An empty record list shows that the link was refused before an app-server was started for
    // the profile.
    EXPECT_TRUE(records_of(kProfileA).empty());
    EXPECT_TRUE(authority_free());

    // A catalog that offers no default: the catalog's text, nothing stored.
    serve(kProfileA, json::array({rule("model/list", {{{"reply", {{"data", json::array()}}}}})}));
    codex_session("empty-catalog", std::nullopt, std::nullopt, false);
    EXPECT_EQ(ensure("empty-catalog").error(), AppError::validation_error("The agent did not advertise a default model"));
    EXPECT_EQ(stored("empty-catalog"), "null/null rev 2 reconciled 0");
    EXPECT_TRUE(authority_free());
    // The lease was needed to ask for the catalog, so this failure comes after leasing and must
    // still give the lease back.
    EXPECT_FALSE(leases_held());
}

TEST_F(ReconciliationTest, TheGoalRunReconcilesThroughTheSessionCommands) {
    world_.link("legacy", "legacy", kProfileA, "t-legacy", std::nullopt, "unavailable");
    // The command answers with a success flag and a body. On failure the body is the error's full
    // text, hence the "Validation error: " prefix that the AppError comparison in the previous
    // test does not spell out.
    EXPECT_EQ(call("codex_run_goal_command", {{"appSessionId", "legacy"}, {"operationId", "g1"}, {"objective", "o"}}),
              std::pair(false, json("Validation error: Codex history for session 'legacy' is unavailable because its "
                                    "legacy storage is outside Tovalo")));
    // The same reconciliation the ensurer of the shared state performs.
    codex_session("goal", std::nullopt, std::nullopt, false);
    // The qualified name calls the function through the sessions namespace, while the fixture's
    // ensure() looks it up from the reconciliation namespace.
    auto ensured = on_caller(sessions::ensure_session_chat_settings(shell_, "goal"));
    ASSERT_TRUE(ensured) << ensured.error().to_string();
    // No pair is remembered here, so the catalog's default decides: gpt-5 with high effort.
    EXPECT_EQ(stored("goal"), "gpt-5/high rev 3 reconciled 1");
    EXPECT_TRUE(authority_free());
}

} // namespace
} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
