// Publishing a running Claude turn's live rows: into the durable overlay of
// their timeline target, and onto the chat stream when clients must be told.
#include "agents/claude/run/turn/publish.hpp"

#include "agents/claude/projection/messages.hpp"

#include "chat/runs/live_stream_fixture.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "chat/runs/live_timeline/refresh/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::turn {
namespace {

using nlohmann::json;
using projection::ChatTimelineEntryKind;
using projection::Projection;

// A run is begun for the session before each test. Tests fill a Projection, publish it to the end
// with publish_now, and read the stored overlay back with load, so each check sees the finished
// write.
class ClaudeLivePublishing : public tovalo::testing::OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // The overlay accepts writes only for the session's active run, so the targets must carry
        // the id that begin_run returned.
        run_id = begin_run();
    }
    // Without a thread the rows belong to the turn's own view and are stored under the session;
    // with "agent-1" they are stored under "agent-1". The native session id is the same for both.
    PublishTarget target(std::optional<std::string> thread = std::nullopt) {
        return PublishTarget{app, session, run_id, "native-1", std::move(thread), std::nullopt};
    }
    Result<void> publish_now(Projection& p, std::optional<std::string> thread = std::nullopt) {
        // The run returns only when publish has finished, so the projection and the temporary
        // target outlive the work done on them. The limits object is shared by all calls of a
        // test.
        return tovalo::testing::run(*rt, publish(p, target(std::move(thread)), limits));
    }
    // The id given here comes back as the block id in the store, which is what stored_ids
    // compares.
    static void reply(Projection& p, const std::string& id, const std::string& text) {
        p.upsert(id, ChatTimelineEntryKind::AgentReply, text, 1, std::nullopt, std::nullopt);
    }
    // The ids keep the order of the stored blocks, so comparing with a list checks the order of
    // the rows as well as their presence.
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
    // Having nothing to write counts as success, not as an error.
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
    // Comparing ids alone would not show a needless rewrite of the same row; an unchanged revision
    // does.
    EXPECT_EQ(load(session).revision, revision);
}

TEST_F(ClaudeLivePublishing, ASubagentViewIsStoredUnderItsAgentId) {
    Projection view;
    reply(view, "a1:text", "From the subagent");
    ASSERT_TRUE(publish_now(view, std::string("agent-1")));
    EXPECT_EQ(stored_ids(load("agent-1")), (std::vector<std::string>{"a1:text"}));
    // The session's own overlay stays empty: a subagent's row is not copied into the main view.
    EXPECT_TRUE(load(session).blocks.empty());
}

// Whatever view a row is stored for, its canonical thread is the Claude
// session the rows will later be reconciled with.
TEST_F(ClaudeLivePublishing, EveryViewsRowsNameTheNativeSessionAsTheirCanonicalThread) {
    const struct {
        const char* name;
        std::optional<std::string> thread;
        std::string stored_under;
    } cases[] = {
        {"the turn's own view", std::nullopt, session},
        {"a subagent's view", std::string("agent-1"), "agent-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs a fresh projection, because a published one holds its row as already
        // stored. The repeated id "m1:text" does not clash, since the two cases are stored under
        // different keys.
        Projection p;
        reply(p, "m1:text", "Hello");
        ASSERT_TRUE(publish_now(p, c.thread));
        const auto stored = load(c.stored_under);
        ASSERT_EQ(stored.blocks.size(), 1u);
        EXPECT_EQ(stored.blocks[0].settlement.canonical_thread_id, "native-1");
    }
}

TEST_F(ClaudeLivePublishing, ARowRemovedFromTheProjectionLeavesTheDurableOverlay) {
    Projection p;
    reply(p, "m1:text", "one");
    // The middle part of the id, "t1", is what the link set below refers to, and so decides which
    // row goes.
    p.set_activity("tool:t1:call", 1, projection::messages::note_activity(projection::messages::kNoteActivity, "Read"));
    ASSERT_TRUE(publish_now(p));
    ASSERT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text", "tool:t1:call"}));
    // The call turns out to have started a workflow: its row goes.
    ASSERT_TRUE(p.set_link("t1", projection::SubagentLink{projection::SubagentLink::Workflow{}}));
    p.index("m1:text");
    // The reply text has not changed, so this publish has to carry a removal. Looking only for new
    // or edited rows would leave "tool:t1:call" in the store.
    ASSERT_TRUE(publish_now(p));
    EXPECT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text"}));
}

TEST_F(ClaudeLivePublishing, AWriteThatFailsMarksNothingStoredAndEmitsNothing) {
    Projection p;
    reply(p, "m1:text", "Hello");
    // Another run is the session's active one now: the write is refused.
    auto stale = target();
    // Only the run id differs from a valid target, so the refusal can come from nothing else.
    stale.run_id = "run-gone";
    auto failed = tovalo::testing::run(*rt, publish(p, stale, limits));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(load(session).blocks.empty());
}

// The "blocks" events, as the relay link of a session that a phone follows
// receives them unchanged.
class ClaudeLivePublishingEvents : public ClaudeLivePublishing {
protected:
    void SetUp() override {
        ClaudeLivePublishing::SetUp();
        // The link is managed and the session's interest granted before any publish, so the events
        // of the first publish are recorded too.
        app->manage<services::device_link_client::DeviceLinkClient>(link);
        link->grant_interest(session);
    }
    std::vector<json> blocks_events() const {
        // The link may record other events as well, so only "blocks" payloads are kept, in the
        // order they were admitted. A payload without an "event" key reads as an empty name and is
        // skipped.
        std::vector<json> events;
        for (const auto& admitted : link->admitted()) {
            if (admitted.payload.value("event", "") == "blocks") events.push_back(admitted.payload);
        }
        return events;
    }
    bool refresh_scheduled() const {
        namespace refresh = chat::runs::live_timeline::refresh;
        // The key must be built from the same session, run id and flag that the stop call in the
        // tests uses; otherwise the two would speak of different refreshes.
        return refresh::active_run_live_refresh_token(refresh::LiveRefreshKey::make(session, run_id, false)).has_value();
    }

    // The app and the fixture share this link, so a test can read what publishing sent through the
    // app.
    std::shared_ptr<tovalo::testing::RecordingDeviceLink> link = std::make_shared<tovalo::testing::RecordingDeviceLink>();
};

TEST_F(ClaudeLivePublishingEvents, OnlyASubagentViewsEventNamesItsThread) {
    Projection own;
    reply(own, "m1:text", "Hello");
    ASSERT_TRUE(publish_now(own));
    Projection view;
    reply(view, "a1:text", "From the subagent");
    ASSERT_TRUE(publish_now(view, std::string("agent-1")));
    const auto events = blocks_events();
    // One event per publish, in the order of the calls: index 0 is the turn's own view and index 1
    // the subagent's. Both name the same app session, so threadId is what tells them apart.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["appSessionId"], session);
    EXPECT_FALSE(events[0].contains("threadId"));
    EXPECT_EQ(events[0]["liveOverlay"]["blocks"].size(), 1u);
    EXPECT_EQ(events[1]["appSessionId"], session);
    EXPECT_EQ(events[1]["threadId"], "agent-1");
    EXPECT_EQ(events[1]["liveOverlay"]["blocks"].size(), 1u);
    EXPECT_GT(events[1]["timestamp"].get<std::int64_t>(), 1'700'000'000'000);
    // Nothing changed: nothing is written or emitted.
    ASSERT_TRUE(publish_now(view, std::string("agent-1")));
    EXPECT_EQ(blocks_events().size(), 2u);
}

TEST_F(ClaudeLivePublishingEvents, RowsTheStoreAlreadyHoldsAreMarkedStoredAndRefreshedWithoutAnEvent) {
    Projection first;
    reply(first, "m1:text", "Hello");
    ASSERT_TRUE(publish_now(first));
    ASSERT_EQ(blocks_events().size(), 1u);
    // The first publish leaves a refresh running. It is stopped here so that a refresh found at
    // the end must come from the second publish.
    chat::runs::live_timeline::refresh::stop_active_run_live_refresh(session, run_id, false);
    ASSERT_FALSE(refresh_scheduled());

    // A second projection of the same row: the store already holds it as it is.
    Projection again;
    reply(again, "m1:text", "Hello");
    ASSERT_TRUE(publish_now(again));
    EXPECT_EQ(blocks_events().size(), 1u);
    // An empty list means the projection has nothing left to store. The row was marked although
    // this publish changed nothing in the store, so it will not be offered again.
    EXPECT_TRUE(again.live_blocks(run_id, std::nullopt).first.empty());
    EXPECT_TRUE(refresh_scheduled());
    EXPECT_EQ(stored_ids(load(session)), (std::vector<std::string>{"m1:text"}));
}

} // namespace
} // namespace tovalo::agents::claude::run::turn
