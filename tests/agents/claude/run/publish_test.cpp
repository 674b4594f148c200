// Publishing a running Claude turn's live rows: into the durable overlay of
// their timeline target, and onto the chat stream when clients must be told.
#include "agents/claude/run/turn/publish.hpp"

#include "agents/claude/projection/messages.hpp"

#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::turn {
namespace {

using nlohmann::json;
using projection::ChatTimelineEntryKind;
using projection::Projection;

class ClaudeLivePublishing : public tovalo::testing::OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        run_id = begin_run();
    }
    PublishTarget target(std::optional<std::string> thread = std::nullopt) {
        return PublishTarget{app, session, run_id, "native-1", std::move(thread), std::nullopt};
    }
    Result<void> publish_now(Projection& p, std::optional<std::string> thread = std::nullopt) {
        return tovalo::testing::run(*rt, publish(p, target(std::move(thread)), limits));
    }
    static void reply(Projection& p, const std::string& id, const std::string& text) {
        p.upsert(id, ChatTimelineEntryKind::AgentReply, text, 1, std::nullopt, std::nullopt);
    }
    static std::vector<std::string> stored_ids(const db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot& s) {
        std::vector<std::string> ids;
        for (const auto& block : s.blocks) ids.push_back(block.settlement.block_id);
        return ids;
    }

    std::string run_id;
    history::settlement::OverlayLimits limits;
};

TEST_F(ClaudeLivePublishing, NoChangeWritesAndEmitsNothing) {
    Projection p;
    ASSERT_TRUE(publish_now(p));
    EXPECT_TRUE(load(session).blocks.empty());
    EXPECT_TRUE(limits.limits.empty());
}

TEST_F(ClaudeLivePublishing, TheTurnsRowsAreStoredUnderTheSessionAndMarkedStored) {
    Projection p;
    reply(p, "m1:text", "Hello");
    ASSERT_TRUE(publish_now(p));
    EXPECT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text"}));
    // Marked stored: publishing again has nothing to write.
    const auto revision = load(session).revision;
    ASSERT_TRUE(publish_now(p));
    EXPECT_EQ(load(session).revision, revision);
}

TEST_F(ClaudeLivePublishing, ASubagentViewIsStoredUnderItsAgentId) {
    Projection view;
    reply(view, "a1:text", "From the subagent");
    ASSERT_TRUE(publish_now(view, std::string("agent-1")));
    EXPECT_EQ(stored_ids(load("agent-1")), (std::vector<std::string>{"a1:text"}));
    EXPECT_TRUE(load(session).blocks.empty());
}

TEST_F(ClaudeLivePublishing, ARowRemovedFromTheProjectionLeavesTheDurableOverlay) {
    Projection p;
    reply(p, "m1:text", "one");
    p.set_activity("tool:t1:call", 1, projection::messages::note_activity(projection::messages::kNoteActivity, "Read"));
    ASSERT_TRUE(publish_now(p));
    ASSERT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text", "tool:t1:call"}));
    // The call turns out to have started a workflow: its row goes.
    ASSERT_TRUE(p.set_link("t1", projection::SubagentLink{projection::SubagentLink::Workflow{}}));
    p.index("m1:text");
    ASSERT_TRUE(publish_now(p));
    EXPECT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text"}));
}

TEST_F(ClaudeLivePublishing, AWriteThatFailsMarksNothingStoredAndEmitsNothing) {
    Projection p;
    reply(p, "m1:text", "Hello");
    // Another run is the session's active one now: the write is refused.
    auto stale = target();
    stale.run_id = "run-gone";
    auto failed = tovalo::testing::run(*rt, publish(p, stale, limits));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(load(session).blocks.empty());
}

} // namespace
} // namespace tovalo::agents::claude::run::turn
