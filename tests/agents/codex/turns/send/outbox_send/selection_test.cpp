// The selection preflight of a Codex send against the fake app-server's
// "model/list", the permit it makes, and the classification of a turn's
// execution failure.
#include "agents/codex/turns/send/outbox_send/selection.hpp"

#include "agents/codex/app_server/client/session/descendant_sources.hpp"
#include "agents/codex/turns/send/send_testing.hpp"

namespace tovalo::agents::codex::turns::send::outbox_send::selection {
namespace {

using namespace testing_support;
using app_server::types::terminal_failures::CodexAppServerTurnFailure;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using chat::send::ChatSendError;
using lifecycle::runner::TurnExecutionError;
using runtime::SessionChatSettingsPair;

// Builds a permit by hand, so the permit tests need no app-server. The explicit thread is what the
// request named, while the mapping's thread is what the session is linked to: permit_of("t1")
// carries t1 in both, and permit_of(std::nullopt) carries no explicit thread but still maps to
// "root".
CodexAppServerSelectionPermit permit_of(std::optional<std::string> thread) {
    CodexAppServerSelectionPermit permit;
    permit.session_id = "s1";
    permit.explicit_thread_id = thread;
    permit.mapping.codex_thread_id = thread ? thread : std::optional<std::string>("root");
    permit.mapping.profile_id = "p1";
    permit.mapping.rollout_path = "/h/r.jsonl";
    permit.mapping.fresh_thread = false;
    // A default-constructed lease that no registry handed out; it is enough to show whether a
    // lease survives a retarget.
    permit.lease = std::make_unique<app_server::registry::CodexAppServerLease>();
    permit.selection = {"gpt-5", "high"};
    return permit;
}

// A match needs the session, the thread and the pair to agree at once. The request's thread is
// trimmed and a blank one counts as none, while model and effort are compared exactly. The
// threadless permit matches a threadless request although its mapping names "root", so the
// mapping's thread takes no part.
TEST(SelectionPermit, MatchesTheSameSessionThreadAndPairOnly) {
    const auto with_thread = permit_of("t1");
    const auto without_thread = permit_of(std::nullopt);
    const SessionChatSettingsPair pair{"gpt-5", "high"};
    // Each row that must fail differs from a matching row in one input, so its printed name points
    // at the comparison that broke.
    const struct {
        const char* name;
        const CodexAppServerSelectionPermit* permit;
        const char* session;
        std::optional<std::string> thread;
        SessionChatSettingsPair pair;
        bool matches;
    } cases[] = {
        {"everything equal", &with_thread, "s1", "t1", pair, true},
        {"the request's thread trimmed", &with_thread, "s1", " t1\t", pair, true},
        {"another session", &with_thread, "s2", "t1", pair, false},
        {"another thread", &with_thread, "s1", "t2", pair, false},
        {"a thread permit and no thread", &with_thread, "s1", std::nullopt, pair, false},
        {"a thread permit and a blank thread", &with_thread, "s1", "  ", pair, false},
        {"no thread on either side", &without_thread, "s1", std::nullopt, pair, true},
        {"a blank thread is none", &without_thread, "s1", "   ", pair, true},
        {"a threadless permit and a thread", &without_thread, "s1", "t1", pair, false},
        {"another model", &with_thread, "s1", "t1", {"gpt-4", "high"}, false},
        {"a model in other case", &with_thread, "s1", "t1", {"GPT-5", "high"}, false},
        {"another effort", &with_thread, "s1", "t1", {"gpt-5", "low"}, false},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.permit->matches_request(c.session, c.thread, c.pair), c.matches) << c.name;
    }
}

// Retargeting takes the permit over and gives back either the changed permit or an error text, so
// each call below builds its own permit.
TEST(SelectionPermit, RetargetsOnlyItsOwnSessionToAFreshThread) {
    auto refused = CodexAppServerSelectionPermit::retarget_fresh_thread_after_stale_link_clear(permit_of("t1"), "s2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The prevalidated model selection belongs to another chat session.");

    auto retargeted = CodexAppServerSelectionPermit::retarget_fresh_thread_after_stale_link_clear(permit_of("t1"), "s1");
    ASSERT_TRUE(retargeted);
    EXPECT_EQ(retargeted->session_id, "s1");
    // What ties the permit to the old thread goes together: the explicit thread, the mapped thread
    // and the rollout path. With the explicit thread left in place, the threadless request at the
    // end of this test would not match.
    EXPECT_FALSE(retargeted->explicit_thread_id);
    EXPECT_FALSE(retargeted->mapping.codex_thread_id);
    EXPECT_FALSE(retargeted->mapping.rollout_path);
    EXPECT_TRUE(retargeted->mapping.fresh_thread);
    // The profile, the checked pair and the lease carry over.
    EXPECT_EQ(retargeted->mapping.profile_id, "p1");
    EXPECT_EQ(retargeted->selection, (SessionChatSettingsPair{"gpt-5", "high"}));
    EXPECT_TRUE(retargeted->lease);
    // The retargeted permit now fits a request without a thread.
    EXPECT_TRUE(retargeted->matches_request("s1", std::nullopt, {"gpt-5", "high"}));
}

// Trimming comes first and an empty result becomes no thread, so " \n " and a missing id are the
// same, while " t1 " becomes "t1".
TEST(SelectionPermit, NormalizedThreadIds) {
    EXPECT_EQ(normalized_thread_id(std::nullopt), std::nullopt);
    EXPECT_EQ(normalized_thread_id(std::string(" \n ")), std::nullopt);
    EXPECT_EQ(normalized_thread_id(std::string(" t1 ")), "t1");
}

// The class of the send error depends on whether the turn had started, not on the kind of failure:
// a transport failure and a terminal "failed" status both become uncertain. The failure's own
// message is carried over unchanged.
TEST(TurnExecutionErrors, NotStartedIsUnadmittedStartedIsUncertain) {
    EXPECT_EQ(outbox_error_from_turn_execution(TurnExecutionError::not_started("Codex thread 't' is already running")),
              ChatSendError::unadmitted("Codex thread 't' is already running"));
    const auto failure = CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport,
                                                                          "Codex app-server chat run was aborted.");
    EXPECT_EQ(outbox_error_from_turn_execution(TurnExecutionError::started(failure)),
              ChatSendError::uncertain("Codex app-server chat run was aborted."));
    // The turn error's message, "model overloaded", must reach the send error rather than the
    // status name "failed".
    auto terminal = CodexAppServerTurnFailure::terminal(
        app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus::from_status_name("failed"),
        app_server::types::terminal_failures::CodexAppServerTurnError{"model overloaded", std::nullopt});
    EXPECT_EQ(outbox_error_from_turn_execution(TurnExecutionError::started(terminal)),
              ChatSendError::uncertain("model overloaded"));
}

// A catalogue in which "medium" is offered by gpt-5-mini but not by gpt-5, so a check of efforts
// across all models would wrongly accept gpt-5 with medium. gpt-5 also has a default effort, which
// gives the empty-effort case something it could wrongly fall back to.
json model_list_reply() {
    return {{"data",
             json::array({{{"model", "gpt-5"},
                           {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "low"}},
                                                                       {{"reasoningEffort", "high"}}})},
                           {"defaultReasoningEffort", "low"}},
                          {{"model", "gpt-5-mini"},
                           {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "medium"}}})},
                           {"defaultReasoningEffort", "medium"}}})}};
}

// Runs the real preflight against a scripted app-server. A test calls start() first, which puts
// the client where the preflight leases it, and then preflight().
class SelectionPreflightTest : public SendFixture {
protected:
    void SetUp() override {
        SendFixture::SetUp();
        // Registers the scripted runtimes as the profile service the preflight asks, so a test can
        // make that step fail or read which profiles were asked for.
        app_->manage<auth::CodexAuthService>(runtimes_);
        mappings_->links["s1"] = link_of("root", "/h/root.jsonl");
    }
    // The scenario must be in place before the client starts. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void start(json model_list_actions) {
        scenario(json::array({rule("model/list", std::move(model_list_actions))}));
        registry_->client = start_client();
        ASSERT_TRUE(registry_->client);
    }
    SelectionPreflight preflight(std::optional<std::string> thread, SessionChatSettingsPair pair,
                                 std::string session = "s1") {
        return on_caller(
            preflight_codex_app_server_chat_selection(app_, settings_, std::move(session), std::move(thread), std::move(pair)));
    }
    // Checks the error and also that no lease is left, so it cannot be used while the test itself
    // still holds a permit.
    void expect_refused(const SelectionPreflight& outcome, const std::string& text) {
        // Leaves before error() is read, which is undefined on an outcome that holds a permit.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ChatSendError::unadmitted(text));
        EXPECT_EQ(registry_->count->held.load(), 0) << "the lease is still held";
    }

    std::shared_ptr<ScriptedSendRuntimes> runtimes_ = std::make_shared<ScriptedSendRuntimes>(layout_.runtime);
};

TEST_F(SelectionPreflightTest, AnOfferedPairGivesAPermitHoldingTheLease) {
    start({{{"reply", model_list_reply()}}});
    auto permit = preflight(std::nullopt, {"gpt-5", "high"});
    ASSERT_TRUE(permit) << permit.error().message;
    EXPECT_EQ(permit->session_id, "s1");
    EXPECT_FALSE(permit->explicit_thread_id);
    // With no thread in the request, the mapping supplies the linked one and the permit's explicit
    // thread stays empty.
    EXPECT_EQ(permit->mapping.codex_thread_id, "root");
    EXPECT_EQ(permit->mapping.rollout_path, "/h/root.jsonl");
    EXPECT_EQ(permit->selection, (SessionChatSettingsPair{"gpt-5", "high"}));
    EXPECT_EQ(permit->client, registry_->client);
    EXPECT_EQ(runtimes_->asked, (std::vector<std::optional<std::string>>{std::string("p1")}));
    EXPECT_EQ(registry_->count->held.load(), 1);
    EXPECT_EQ(count_received("model/list"), 1);

    // An explicit thread that is only blanks: no thread on the permit either.
    auto blank = preflight(std::string("   "), {"gpt-5-mini", "medium"});
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_FALSE(blank->explicit_thread_id);
    // Trimmed, this is the linked thread, so the mapping accepts it, and unlike the blank id it is
    // kept as explicit.
    auto root = preflight(std::string(" root "), {"gpt-5", "low"});
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->explicit_thread_id, "root");
    // One lease for each of the three permits still alive.
    EXPECT_EQ(registry_->count->held.load(), 3);
    // Each preflight asks the app-server afresh.
    EXPECT_EQ(count_received("model/list"), 3);

    // Assigning an error destroys the permit inside, and its lease with it, so the count falls
    // from 3 to 0. The kind of error does not matter here.
    permit = std::unexpected(ChatSendError::deferred("dropped"));
    blank = std::unexpected(ChatSendError::deferred("dropped"));
    root = std::unexpected(ChatSendError::deferred("dropped"));
    EXPECT_EQ(registry_->count->held.load(), 0);
}

TEST_F(SelectionPreflightTest, APairTheAppServerDoesNotOfferIsRefused) {
    start({{{"reply", model_list_reply()}}});
    expect_refused(preflight(std::nullopt, {"GPT-5", "high"}), "Validation error: Model 'GPT-5' is unavailable");
    // Unlike a thread id, a model name is not trimmed: the trailing blank makes it another model.
    expect_refused(preflight(std::nullopt, {"gpt-5 ", "high"}), "Validation error: Model 'gpt-5 ' is unavailable");
    // "medium" is in the catalogue, but only under gpt-5-mini; efforts are looked up within the
    // chosen model.
    expect_refused(preflight(std::nullopt, {"gpt-5", "medium"}),
                   "Validation error: Reasoning effort 'medium' is unavailable for model 'gpt-5'");
    // The model's default effort is not a fallback.
    expect_refused(preflight(std::nullopt, {"gpt-5", ""}),
                   "Validation error: Reasoning effort '' is unavailable for model 'gpt-5'");
}

TEST_F(SelectionPreflightTest, AFailedModelListReleasesTheLease) {
    start({{{"error", {{"code", -32603}, {"message", "catalog offline"}}}}});
    auto outcome = preflight(std::nullopt, {"gpt-5", "high"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ChatSendError::Kind::Unadmitted);
    // Only the start of the text is pinned; what follows the prefix is left open.
    EXPECT_TRUE(outcome.error().message.starts_with("External service error: codex app-server model/list failed: "))
        << outcome.error().message;
    // One lease taken and none held shows that it was released, not that the preflight stopped
    // before leasing.
    EXPECT_EQ(registry_->count->taken.load(), 1);
    EXPECT_EQ(registry_->count->held.load(), 0);
}

TEST_F(SelectionPreflightTest, ARecordedDescendantSourceFailureRefusesBeforeTheModels) {
    start({{{"reply", model_list_reply()}}});
    // The tracker hangs off the client, so the failure can be recorded only after start().
    registry_->client->shared().publishers.descendant_tracker->record_failure(
        "Failed to record the JSONL path of child thread 'c1'");
    expect_refused(preflight(std::nullopt, {"gpt-5", "high"}),
                   "Application error: Failed to record the JSONL path of child thread 'c1'");
    // The recorded failure ends the preflight before it sends any model/list request.
    EXPECT_EQ(count_received("model/list"), 0);
}

// Walks through the refusals in the order the preflight meets them: the thread mapping, the
// profile's runtime, then the lease from the registry.
TEST_F(SelectionPreflightTest, EarlierRefusalsLeaseNothingOrReleaseIt) {
    start({{{"reply", model_list_reply()}}});
    // The mapping's text, unchanged.
    expect_refused(preflight(std::string("t9"), {"gpt-5", "high"}),
                   "Codex source is missing: thread 't9' needs an explicit JSONL attachment");
    // A linked profile that is not signed in: refused before any lease.
    runtimes_->failure = AppError::validation_error("Sign in to the selected Codex profile before sending a message.");
    expect_refused(preflight(std::nullopt, {"gpt-5", "high"}),
                   "Validation error: Sign in to the selected Codex profile before sending a message.");
    // Covers both refusals above: neither got as far as taking a lease.
    EXPECT_EQ(registry_->count->taken.load(), 0);
    // Without this reset the runtime would refuse again and the registry's failure below would
    // never be reached.
    runtimes_->failure.reset();
    // A link waiting for its profile asks for the runtime without one.
    mappings_->links["s1"] = link_of("root", "/h/root.jsonl", "profile_required");
    registry_->failure = AppError::validation_error(
        "This Codex subscription is still starting. Wait for it to finish, then try again.");
    expect_refused(preflight(std::nullopt, {"gpt-5", "high"}),
                   "Validation error: This Codex subscription is still starting. Wait for it to finish, then try again.");
    // The list also holds requests from earlier preflights in this test, so only the last entry
    // belongs to this one.
    EXPECT_EQ(runtimes_->asked.back(), std::nullopt);
    EXPECT_EQ(count_received("model/list"), 0);
}

TEST_F(SelectionPreflightTest, WithoutARegisteredProfileServiceTheSendRuntimeStillReadsTheSettings) {
    start({{{"reply", model_list_reply()}}});
    // A second app handle, because SetUp has already registered the profile service on app_. It
    // gets the mapping service alone, so the linked session still resolves and the preflight goes
    // on to the runtime step.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    bare->manage<session::mapping::CodexSessionMappingService>(mappings_);
    // Called directly because the preflight() helper always passes app_.
    auto outcome = on_caller(preflight_codex_app_server_chat_selection(bare, settings_, "s1", std::nullopt, {"gpt-5", "high"}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ChatSendError::unadmitted("Internal error: The settings repository is not initialized."));
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send::selection
