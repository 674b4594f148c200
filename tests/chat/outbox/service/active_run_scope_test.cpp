// Which run owns a session's outbox scope, with the run registry scripted.
#include "chat/outbox/service/active_run_scope.hpp"

#include "chat/outbox/service/scripted_drain.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::outbox::service {
namespace {

using contracts::ChatActiveRun;
using Kind = OutboxActiveRunScope::Kind;

// Scripts the list of active runs and asks who owns the outbox scope of a session. The base
// session, its child and the child's sibling share one scope, recognised by their ids, so a run or
// a pending cancellation on one of them decides the answer for the others. The ids are new for
// every test, and the scripted runs are cleared when it ends.
class ActiveRunScope : public ::testing::Test {
protected:
    void TearDown() override { runs->set({}); }

    std::shared_ptr<testing::ScriptedRunRegistry> runs = std::make_shared<testing::ScriptedRunRegistry>();
    const std::string base = "s-" + utils::ids::new_v4_uuid();
    const std::string child = base + "::skills-agent";
    const std::string sibling = base + "::skills-agent::fork-2";
};

// One run inside the scope owns it, whichever member it belongs to and whichever is asked. Two
// runs leave no single owner, so the scope is blocked.
TEST_F(ActiveRunScope, ResolvesFromTheRunsOfTheWholeScope) {
    // Shares the leading text of the base id but lacks the "::" part, so a plain prefix comparison
    // would wrongly include it.
    const std::string unrelated = base + "-later";  // starts with the base id, another base session
    struct Case {
        const char* name;
        std::vector<ChatActiveRun> runs;
        std::string asked;
        OutboxActiveRunScope expected;
    };
    const std::vector<Case> cases = {
        {"no run", {}, child, OutboxActiveRunScope::free()},
        {"the base session's run owns a child's scope", {{base, "run-1", 1, 1}}, child,
         OutboxActiveRunScope::owned({base, "run-1"})},
        {"a sibling's run owns the scope", {{sibling, "run-2", 1, 1}}, child,
         OutboxActiveRunScope::owned({sibling, "run-2"})},
        {"base and child both running", {{base, "run-1", 1, 1}, {child, "run-2", 1, 1}}, base,
         OutboxActiveRunScope::blocked()},
        {"a prefix-sharing session is outside", {{unrelated, "run-9", 1, 1}}, base, OutboxActiveRunScope::free()},
        {"a prefix-sharing session beside the base's run", {{unrelated, "run-9", 1, 1}, {base, "run-1", 1, 1}},
         child, OutboxActiveRunScope::owned({base, "run-1"})},
    };
    for (const auto& c : cases) {
        runs->set(c.runs);
        EXPECT_EQ(resolve_outbox_active_run_scope(c.asked), c.expected) << c.name;
        // Owned and blocked both count as having an active run. Only a free scope does not.
        EXPECT_EQ(session_has_active_run(c.asked), c.expected.kind != Kind::Free) << c.name;
    }
}

TEST_F(ActiveRunScope, APendingCancellationBlocksTheScopeWhateverRuns) {
    // The result is kept in a local so that the cancellation stays registered to the end of the
    // test, also while the base has a run.
    auto intent = runs::registry::register_outbox_run_cancellation_intent(child);
    EXPECT_EQ(resolve_outbox_active_run_scope(sibling).kind, Kind::Blocked);
    EXPECT_TRUE(session_has_active_run(base));
    runs->set({{base, "run-1", 1, 1}});
    EXPECT_EQ(resolve_outbox_active_run_scope(base).kind, Kind::Blocked);
}

} // namespace
} // namespace tovalo::chat::outbox::service
