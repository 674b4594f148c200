// A running turn's permission requests: shown and kept findable while they
// wait, settled by the host, withdrawn at the end of the turn, and never left
// behind in PENDING.
#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/permissions/turn_permissions.hpp"

#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::permissions {
namespace {

using nlohmann::json;

// PENDING() hands out one registry that outlives a single test, so the fixture empties it both
// before and after: a request left by one test would otherwise be found by the next.
class ClaudeTurnPermissions : public tovalo::testing::OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        PENDING().clear();
        // run_id comes from a run begun after the base set-up. The tests later compare it with the
        // turn_id of the pending request.
        run_id = begin_run();
    }
    void TearDown() override {
        PENDING().clear();
        OverlayTest::TearDown();
    }
    PermissionRun run() { return PermissionRun{app, session, run_id, std::nullopt, "native-1"}; }
    // The tool-use ID is derived from the request ID, so "p1" gives "tool-p1". Keys in extra
    // replace or join the top-level keys of the event, which is how a test adds an agentId.
    static json asked(const std::string& id, json extra = json::object()) {
        json event{{"event", "permission"}, {"requestId", id}, {"toolUseId", "tool-" + id}, {"tool", "Bash"},
                   {"input", {{"command", "ls"}}}};
        event.update(extra);
        return event;
    }
    // Runs the asynchronous event handler to its end on the fixture's runtime and returns its
    // result, so a test can check the state straight after the call.
    Result<void> handle(PendingPermissions& turn, json event) {
        return tovalo::testing::run(*rt, turn.event(run(), std::move(event)));
    }

    std::string run_id;
};

TEST_F(ClaudeTurnPermissions, AWaitingRequestIsInTheTurnAndInPendingUntilTheHostResolvesIt) {
    PendingPermissions turn;
    ASSERT_TRUE(handle(turn, asked("p1")));
    ASSERT_TRUE(turn.requests.contains("p1"));
    auto pending = PENDING().copy("p1");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->thread_id, "native-1");
    EXPECT_EQ(pending->turn_id, run_id);
    EXPECT_EQ(pending->reason, "Claude wants to run this command.");

    // A resolution of a request this turn does not hold changes nothing.
    ASSERT_TRUE(handle(turn, json{{"event", "permissionResolved"}, {"requestId", "other"}, {"allow", true}}));
    EXPECT_TRUE(PENDING().copy("p1"));
    // The answer here is the text "yes", not a boolean. The request is still settled and leaves
    // both places, so a malformed answer can't leave it waiting.
    ASSERT_TRUE(handle(turn, json{{"event", "permissionResolved"}, {"requestId", "p1"}, {"allow", "yes"}}));
    EXPECT_FALSE(turn.requests.contains("p1"));
    EXPECT_FALSE(PENDING().copy("p1"));
}

TEST_F(ClaudeTurnPermissions, AnUnnamedSubagentAsksWithoutALookupOfSavedSubagents) {
    PendingPermissions turn;
    // With no entry in names for "agent-1", the reason falls back to "a subagent", and names stays
    // empty afterwards: asking adds no entry to it.
    ASSERT_TRUE(handle(turn, asked("p1", {{"agentId", "agent-1"}})));
    EXPECT_EQ(turn.requests.at("p1").reason, "Requested by a subagent.\n\nClaude wants to run this command.");
    EXPECT_TRUE(turn.names.empty());
    // Once the turn knows a name for the agent ID, the same kind of request carries that name in
    // its reason.
    turn.names["agent-2"] = "Review the diff";
    ASSERT_TRUE(handle(turn, asked("p2", {{"agentId", "agent-2"}})));
    EXPECT_EQ(turn.requests.at("p2").reason, "Requested by Review the diff.\n\nClaude wants to run this command.");
}

TEST_F(ClaudeTurnPermissions, AnEventWithoutTextIdsFailsTheTurn) {
    PendingPermissions turn;
    auto no_id = handle(turn, json{{"event", "permission"}, {"requestId", 4}});
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().detail(), "Claude permission has no request ID.");
    // The request ID is valid text this time and the check fails on the tool ID. Both failures
    // must come before anything is stored, so the turn and PENDING are checked for leftovers
    // below.
    auto no_tool = handle(turn, json{{"event", "permission"}, {"requestId", "p1"}});
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().detail(), "Claude permission has no tool ID.");
    EXPECT_TRUE(turn.requests.empty());
    EXPECT_FALSE(PENDING().copy("p1"));
}

TEST_F(ClaudeTurnPermissions, CloseWithdrawsEveryWaitingRequest) {
    PendingPermissions turn;
    ASSERT_TRUE(handle(turn, asked("p1")));
    ASSERT_TRUE(handle(turn, asked("p2")));
    // An entry this turn did not make. Closing must withdraw p1 and p2 by their own IDs and not
    // clear the whole registry.
    PENDING().insert("other-run", chat::approvals::models::ChatApprovalRequest{});
    tovalo::testing::run(*rt, turn.close(app, session, run_id));
    EXPECT_TRUE(turn.requests.empty());
    EXPECT_FALSE(PENDING().copy("p1"));
    EXPECT_FALSE(PENDING().copy("p2"));
    EXPECT_TRUE(PENDING().copy("other-run"));
}

TEST_F(ClaudeTurnPermissions, DroppingTheTurnRemovesOnlyItsOwnRequestsFromPending) {
    PENDING().insert("other-run", chat::approvals::models::ChatApprovalRequest{});
    {
        PendingPermissions turn;
        ASSERT_TRUE(handle(turn, asked("p1")));
        // Moving hands the request over without withdrawing it, so p1 is still found here. At the
        // end of the scope both objects are destroyed, and p1 must then be gone while "other-run"
        // stays.
        PendingPermissions moved(std::move(turn));
        EXPECT_TRUE(PENDING().copy("p1"));
    }
    EXPECT_FALSE(PENDING().copy("p1"));
    EXPECT_TRUE(PENDING().copy("other-run"));
}

} // namespace
} // namespace tovalo::agents::claude::permissions
