// The agent dispatch's routing over a real database: every routed operation
// reads the base session first and refuses one that does not exist or whose
// stored agent is neither of the two, the child-thread capability by agent,
// the checks of a thread id before any history is read, and the two lookups
// of what runs now, over a scripted Codex turn registry and the live Claude runs.
#include "agents/claude/run/runs.hpp"
#include "agents/dispatch/conversations.hpp"
#include "agents/dispatch/runs.hpp"
#include "agents/dispatch/send/active_turn.hpp"
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "agents/dispatch/scripted_codex_turns.hpp"
#include "agents/dispatch/timeline.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovalo::agents::dispatch {
namespace {

using testing_support::ScriptedCodexTurns;

// Runs the dispatch's routing functions against session rows in a test database and compares each
// outcome as text. The fixture registers the pool and both repositories on the app handle, which
// the routed functions take as their first argument, and routed_operations gives those functions
// one shape so that a test can loop over them. What runs now comes from two places outside the
// database: the process-wide Claude runs and the Codex registry installed by the fixture. A test
// fills these by hand and calls the lookups directly.
class DispatchRoutingTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        // The Claude runs outlive a single test in the same process, so they are emptied before
        // and after each one; a leftover run under "s" would otherwise answer in the active turn
        // tests.
        claude::run::RUNS().clear();
    }
    void TearDown() override {
        claude::run::RUNS().clear();
        // Shut down while the app handle and the Codex registry still exist, since the fixture's
        // members are destroyed only after TearDown.
        rt->shutdown();
    }

    void session_of(std::string_view id, std::string_view agent) {
        insert_session_row(id);
        exec("UPDATE sessions SET chat_agent = $2 WHERE id = $1", {id, agent});
    }
    // A row the schema's check would refuse, written past it on a connection of its own.
    void corrupt_agent_of(std::string_view id) {
        // The row is inserted normally first, and only the update has to get past the check.
        // SQLite keeps ignore_check_constraints per connection, so the pool's own connections go
        // on enforcing it. A failed ASSERT leaves this helper only, not the calling test.
        insert_session_row(id);
        auto connection = platform::sql::Connection::open(path_, false);
        ASSERT_TRUE(connection) << connection.error().to_string();
        ASSERT_TRUE((*connection)->execute("PRAGMA ignore_check_constraints = ON"));
        ASSERT_TRUE((*connection)->execute("UPDATE sessions SET chat_agent = 'gemini' WHERE id = $1", {id}));
    }

    template <class T>
    static std::string outcome_of(const Result<T>& r) {
        // The value of a success is dropped, so an operation that answers where a refusal is
        // expected shows up as "(answered)" in the mismatch.
        return r ? std::string("(answered)") : r.error().to_string();
    }

    // Every operation that routes by the stored session, as the text of its outcome.
    std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> routed_operations() {
        namespace tl = timeline;
        // The lambdas reach app and run through the fixture, so the list may be used only while
        // the test object lives. The cursor, thread and operation ids are fillers: the tests that
        // loop over this list expect the session's error whatever they hold.
        return {
            {"load_window", [&](const std::string& id) { return outcome_of(run(tl::load_window(app, id, 20, false))); }},
            {"load_page_before",
             [&](const std::string& id) { return outcome_of(run(tl::load_page_before(app, id, "c", "b", 20))); }},
            {"load_child_thread",
             [&](const std::string& id) { return outcome_of(run(tl::load_child_thread(app, id, "agent1", 20))); }},
            {"load_child_thread_page_before",
             [&](const std::string& id) {
                 return outcome_of(run(tl::load_child_thread_page_before(app, id, "agent1", 20, "c", "b")));
             }},
            {"list_agent_threads", [&](const std::string& id) { return outcome_of(run(tl::list_agent_threads(app, id))); }},
            {"resolve_native_conversation_id",
             [&](const std::string& id) {
                 return outcome_of(run(conversations::resolve_native_conversation_id(app, id)));
             }},
            {"session_has_child_threads",
             [&](const std::string& id) { return outcome_of(run(runs::session_has_child_threads(app, id))); }},
            {"reconcile_outbox_operation",
             [&](const std::string& id) {
                 // The error here is already text and has no to_string, so outcome_of does not
                 // fit.
                 auto r = run(send::reconcile_outbox_operation(app, id, "op-1", std::nullopt));
                 return r ? std::string("(answered)") : r.error();
             }},
        };
    }

    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ScriptedCodexTurns> codex_turns = std::make_shared<ScriptedCodexTurns>();
    // Declared after codex_turns because it is initialized from it. Members are destroyed in
    // reverse, so the previous registry is back in place before the fixture lets go of its own.
    testing_support::InstalledCodexTurns installed{codex_turns};
};

TEST_F(DispatchRoutingTest, EveryRoutedOperationRefusesASessionThatDoesNotExist) {
    // A scoped id is looked up under its base session, which is missing too.
    insert_session_row("nobody-else");
    // The one row present has an id that begins with the missing "nobody", so a lookup by prefix
    // would find it and fail here.
    for (const auto& [name, operation] : routed_operations()) {
        for (const char* id : {"nobody", "nobody::skills-agent"}) {
            EXPECT_EQ(operation(id), "Validation error: The chat session does not exist.") << name << " " << id;
        }
    }
}

TEST_F(DispatchRoutingTest, AStoredAgentOfNeitherKindFailsWithTheRepositorysErrorAndIsNeverRouted) {
    corrupt_agent_of("S");
    const auto read = db_utils::SessionRepository(pool_).get_session_by_id("S");
    ASSERT_FALSE(read);
    const auto expected = read.error().to_string();
    // The expected text comes from the repository itself, so this makes sure that it is the
    // refusal of the stored value and not some unrelated failure to read.
    EXPECT_NE(expected.find("gemini"), std::string::npos) << expected;
    for (const auto& [name, operation] : routed_operations()) {
        EXPECT_EQ(operation("S"), expected) << name;
        // The same text for the scoped id shows that the row of "S" was read, as no row
        // "S::skills-agent" exists.
        EXPECT_EQ(operation("S::skills-agent"), expected) << name;
    }
}

TEST_F(DispatchRoutingTest, OnlyACodexSessionHasChildThreadsAndAScopedIdAnswersForItsBase) {
    session_of("codex-s", "codex");
    session_of("claude-s", "claude");
    for (const auto& [id, expected] : std::vector<std::pair<std::string, bool>>{
             {"codex-s", true}, {"codex-s::skills-agent", true}, {"claude-s", false}, {"claude-s::skills-agent", false}}) {
        auto answer = run(runs::session_has_child_threads(app, id));
        ASSERT_TRUE(answer) << id << ": " << answer.error().to_string();
        EXPECT_EQ(*answer, expected) << id;
    }
}

TEST_F(DispatchRoutingTest, AThreadIdIsCheckedByTheSessionsAgentBeforeAnyHistoryIsRead) {
    session_of("codex-s", "codex");
    session_of("claude-s", "claude");
    struct Case {
        std::string session;
        std::string thread;
        std::string expected;
    };
    const std::string invalid = "Validation error: The Claude subagent id is invalid.";
    const std::vector<Case> cases = {
        {"claude-s", "agent-7", invalid},
        {"claude-s", "", invalid},
        {"claude-s", "   ", invalid},
        {"claude-s", std::string(65, 'a'), invalid},
        {"claude-s", " ag\xC3\xA9nt ", invalid},
        {"codex-s", "  \t", "Validation error: threadId is required"},
    };
    // No history is set up for either session, so the exact validation text shows that the id was
    // judged first. Both loaders must refuse alike. For the Codex session, blanks alone count as a
    // missing id.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of(run(timeline::load_child_thread(app, c.session, c.thread, 20))), c.expected)
            << c.session << " '" << c.thread << "'";
        EXPECT_EQ(outcome_of(run(timeline::load_child_thread_page_before(app, c.session, c.thread, 20, "c", "b"))),
                  c.expected)
            << c.session << " '" << c.thread << "'";
    }
}

TEST_F(DispatchRoutingTest, TheActiveTurnIsTheClaudeRunOnceItsTurnIsSetElseTheCodexTurn) {
    EXPECT_EQ(send::active_agent_turn("s"), std::nullopt);

    codex_turns->put("s", "codex-run", "codex-thread", "codex-turn");
    const send::ActiveAgentTurn codex_turn{"codex-run", "codex-thread", "codex-turn"};
    EXPECT_EQ(send::active_agent_turn("s"), codex_turn);

    // A Claude run that has not recorded its turn yet hides nothing.
    auto parts = claude::run::make_active_run({"claude-run", "native-1", "account-1", "opus", "default", nullptr});
    claude::run::RUNS().insert("s", parts.run);
    EXPECT_EQ(send::active_agent_turn("s"), codex_turn);
    // Set through the test's own pointer after the insert: the registered run is the same object,
    // so the next lookup sees it. The Codex record is still there, which makes this a check of
    // precedence too.
    parts.run->message_id.set("message-1");
    EXPECT_EQ(send::active_agent_turn("s"), (send::ActiveAgentTurn{"claude-run", "native-1", "message-1"}));

    // Looked up exactly as passed.
    EXPECT_EQ(send::active_agent_turn(" s"), std::nullopt);
    // Unlike the routed operations, this lookup does not reduce a scoped id to its base session.
    EXPECT_EQ(send::active_agent_turn("s::skills-agent"), std::nullopt);
}

TEST_F(DispatchRoutingTest, TheTurnThreadAnswersOnlyForTheActiveCodexTurnOfExactlyThatRun) {
    codex_turns->put("s", "run-1", "thread-1", "turn-1");
    auto parts = claude::run::make_active_run({"claude-run", "native-1", "account-1", "opus", "default", nullptr});
    parts.run->message_id.set("message-1");
    // "s" now has both a Codex turn and a Claude run with its turn set. The active turn would be
    // the Claude one, yet the thread lookup below must still answer from the Codex record.
    claude::run::RUNS().insert("s", parts.run);
    claude::run::RUNS().insert("c", parts.run);

    EXPECT_EQ(runs::agent_turn_thread_id("s", "run-1"), "thread-1");
    // Each of these differs from "run-1" by case, a blank or its whole text; the last is the id of
    // the Claude run live in the same session.
    for (const char* run_id : {"RUN-1", " run-1", "run-1 ", "run-2", "", "claude-run"}) {
        EXPECT_EQ(runs::agent_turn_thread_id("s", run_id), std::nullopt) << "'" << run_id << "'";
    }
    // A session with only a Claude run has no Codex thread authority.
    EXPECT_EQ(runs::agent_turn_thread_id("c", "claude-run"), std::nullopt);
    EXPECT_EQ(runs::agent_turn_thread_id("other", "run-1"), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::dispatch
