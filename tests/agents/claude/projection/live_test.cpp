/*
 * Exercises how a projection publishes its rows to a live overlay and forgets those the overlay
 * already stores. Rows are written with upsert or set_activity, live_blocks then returns the
 * changed blocks plus the keys of vanished rows, and stored takes the keys the overlay still
 * holds. Both sides share p.sent: its keys remember the digest and held state of published rows,
 * and its left remembers owners whose rows were parked. The later tests cover the owner taken from
 * a row ID and the row that ends a turn.
 */
#include "agents/claude/projection/messages.hpp"
#include "agents/claude/projection/projection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection {
namespace {

using chat::contracts::ChatTimelineActivityMarkerKind;
using nlohmann::json;

const std::optional<std::string> kNoRun;
const std::optional<std::string> kNoDirectory;

// Rebuilds by hand the key used in sent.keys: type, a NUL byte, then the ID. The NUL is pushed as
// a character because a C string literal passed to append would end at it.
std::string live_key(std::string_view type, std::string_view id) {
    std::string key(type);
    key.push_back('\0');
    key.append(id);
    return key;
}

std::vector<std::string> live_block_ids(const std::vector<ChatTimelineBlock>& blocks) {
    std::vector<std::string> ids;
    for (const auto& block : blocks) ids.push_back(block.id());
    return ids;
}

// No message_ordinal is set by these tests before the call, so the row gets a live place. Calling
// it again with the same ID rewrites the text of that row.
void live_reply(Projection& p, const std::string& id, const std::string& text) {
    p.upsert(id, ChatTimelineEntryKind::AgentReply, text, 1, std::nullopt, std::nullopt);
}

// A tool row as the tool rows write it: an activity under the call's owner.
void live_tool_row(Projection& p, const std::string& id, const std::string& title) {
    p.set_activity(id, 1, messages::note_activity(messages::kNoteActivity, title));
}

TEST(ClaudeLiveBlocks, OnlyChangedBlocksArePublished) {
    Projection p;
    live_reply(p, "m1:text", "Hello");
    // The first call publishes the row and records its digest, which later calls compare against.
    auto [first, removed] = p.live_blocks(kNoRun, kNoDirectory);
    EXPECT_EQ(live_block_ids(first), (std::vector<std::string>{"m1:text"}));
    EXPECT_TRUE(removed.empty());
    ASSERT_TRUE(p.sent.keys.contains(live_key("agent-reply", "m1:text")));
    EXPECT_EQ(p.sent.keys.at(live_key("agent-reply", "m1:text")).digest, live::row_digest(first[0]));

    // No row lookup since: nothing at all.
    auto [none, none_removed] = p.live_blocks(kNoRun, kNoDirectory);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none_removed.empty());

    // The same text again: looked up, but the digest is unchanged.
    live_reply(p, "m1:text", "Hello");
    // changed says that a row was looked up, not that its content differs. The digest comparison
    // in live_blocks is what keeps the equal text from going out again.
    EXPECT_TRUE(p.sent.changed);
    EXPECT_TRUE(p.live_blocks(kNoRun, kNoDirectory).first.empty());

    live_reply(p, "m1:text", "Hello there");
    live_reply(p, "m2:text", "More");
    // One rewritten row and one new row are published together, in the order of the rows.
    auto [changed, changed_removed] = p.live_blocks(kNoRun, kNoDirectory);
    EXPECT_EQ(live_block_ids(changed), (std::vector<std::string>{"m1:text", "m2:text"}));
    EXPECT_TRUE(changed_removed.empty());
}

TEST(ClaudeLiveBlocks, AVanishedHeldRowIsReportedOnce) {
    Projection p;
    live_reply(p, "m1:text", "one");
    live_tool_row(p, "tool:t1:call", "Read a file");
    const auto published = p.live_blocks(kNoRun, kNoDirectory).first;
    ASSERT_EQ(published.size(), 2U);
    // The sent entry keeps the owner "t1" and not the row ID, so that all rows of one tool call
    // can be parked and brought back together.
    EXPECT_EQ(p.sent.keys.at(live_key(published[1].type(), "tool:t1:call")).owner, "t1");

    // Linking t1 to a workflow takes its call row away, which the true result reports. The lookup
    // on the next line makes live_blocks compare again, since without one it returns nothing.
    ASSERT_TRUE(p.set_link("t1", SubagentLink{SubagentLink::Workflow{}}));
    p.index("m1:text");
    const auto [blocks, removed] = p.live_blocks(kNoRun, kNoDirectory);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(removed, (std::vector<std::string>{live_key(published[1].type(), "tool:t1:call")}));
    // Another lookup forces a fresh comparison, so the empty result shows that the removed key was
    // forgotten and not merely that the comparison was skipped.
    p.index("m1:text");
    EXPECT_TRUE(p.live_blocks(kNoRun, kNoDirectory).second.empty());
}

TEST(ClaudeLiveBlocks, ARowTheOverlayDidNotHoldIsNotReportedWhenItVanishes) {
    Projection p;
    live_reply(p, "m1:text", "one");
    live_tool_row(p, "tool:t1:call", "Read a file");
    const auto published = p.live_blocks(kNoRun, kNoDirectory).first;
    ASSERT_EQ(published.size(), 2U);
    const std::string call_key = live::identity_key(published[1]);
    // The overlay holds only the reply: the call row is parked, then brought
    // back by a lookup with its key not held.
    p.stored({live::identity_key(published[0])});
    EXPECT_EQ(p.rows.size(), 1U);
    ASSERT_TRUE(p.sent.left.contains("t1"));
    // Looking up a row of a parked owner restores it. Its key comes back with held false, because
    // the overlay did not have it in the last snapshot.
    ASSERT_TRUE(p.index("tool:t1:call"));
    EXPECT_FALSE(p.sent.keys.at(call_key).held);
    ASSERT_TRUE(p.set_link("t1", SubagentLink{SubagentLink::Workflow{}}));
    // The call row has vanished again, but the overlay has nothing to remove for a key that is not
    // held, so no removal is reported.
    const auto [blocks, removed] = p.live_blocks(kNoRun, kNoDirectory);
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(removed.empty());
}

TEST(ClaudeLiveStored, EverythingHeldMovesNothing) {
    Projection p;
    live_reply(p, "m1:text", "one");
    live_tool_row(p, "tool:t1:call", "Read a file");
    const auto published = p.live_blocks(kNoRun, kNoDirectory).first;
    std::vector<std::string> keys;
    for (const auto& block : published) keys.push_back(live::identity_key(block));
    p.stored(keys);
    EXPECT_EQ(p.rows.size(), 2U);
    EXPECT_TRUE(p.sent.left.empty());
    for (const auto& [key, row] : p.sent.keys) EXPECT_TRUE(row.held);
    // A second, smaller snapshot parks t1 although the first one had confirmed it: each call goes
    // by its own list of keys.
    p.stored({keys[0]});  // only the reply held; the tool owner is gone
    EXPECT_FALSE(p.sent.keys.contains(keys[1]));
    EXPECT_TRUE(p.sent.left.contains("t1"));
}

TEST(ClaudeLiveStored, AnEmptySnapshotParksPublishedOwnersAndEarlierUnpublishedRows) {
    Projection p;
    live_reply(p, "a:text", "a");
    live_tool_row(p, "tool:t1:call", "Run");
    const auto published = p.live_blocks(kNoRun, kNoDirectory).first;
    ASSERT_EQ(published.size(), 2U);
    const std::string call_key = live::identity_key(published[1]);
    const auto call_digest = live::row_digest(published[1]);
    // Added after the last publication, so it has no entry in sent.keys and stands behind the last
    // published row. The empty snapshot below must leave it in place, or its text would be parked
    // before it was ever sent.
    live_reply(p, "b:text", "never published, after Cut");
    p.stored({});
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows[0].id, "b:text");
    EXPECT_TRUE(p.sent.keys.empty());
    ASSERT_TRUE(p.sent.left.contains("t1"));
    ASSERT_TRUE(p.sent.left.contains("a:text"));
    // The digest is parked with the owner. Without it the restored call row would look new and be
    // published a second time.
    EXPECT_EQ(p.sent.left.at("t1").digests, (std::vector<std::pair<std::string, live::Digest>>{{call_key, call_digest}}));

    // The result of the parked call brings its rows back in source order; the
    // unchanged call row is not published again, the new result row is.
    live_tool_row(p, "tool:t1:result", "Output");
    EXPECT_FALSE(p.sent.left.contains("t1"));
    std::vector<std::string> ids;
    for (const auto& row : p.rows) ids.push_back(row.id);
    // The call goes back in front of "b:text" by its source order, and the new result lands at the
    // end. "a:text" has another owner and stays parked.
    EXPECT_EQ(ids, (std::vector<std::string>{"tool:t1:call", "b:text", "tool:t1:result"}));
    EXPECT_FALSE(p.sent.keys.at(call_key).held);
    const auto [blocks, removed] = p.live_blocks(kNoRun, kNoDirectory);
    const auto republished = live_block_ids(blocks);
    EXPECT_EQ(std::ranges::count(republished, "tool:t1:call"), 0);
    EXPECT_TRUE(removed.empty());
}

TEST(ClaudeLiveStored, UnpublishedRowsBeforeCutAreParkedToo) {
    Projection p;
    live_reply(p, "early:text", "early, never published");
    p.sent.changed = false;
    live_reply(p, "late:text", "late");
    // Publish only the later row by hand: the earlier one stays unpublished.
    const auto blocks = p.blocks(kNoRun, kNoDirectory);
    for (const auto& block : blocks) {
        if (block.id() == "late:text") {
            p.sent.keys.insert_or_assign(live::identity_key(block), live::SentRow{"late:text", live::row_digest(block), true});
        }
    }
    // The unpublished early row stands before the published late row, so it is parked along with
    // it. Only its place before the last published row sets it apart from a row that must stay.
    p.stored({});
    EXPECT_TRUE(p.rows.empty());
    EXPECT_TRUE(p.sent.left.contains("early:text"));
    EXPECT_TRUE(p.sent.left.contains("late:text"));
}

TEST(ClaudeLiveOwners, ToolRowsShareTheirToolUseId) {
    struct Case {
        const char* id;
        const char* owner;
    };
    // After the "tool:" prefix the owner runs to the next colon or the end, so "tool:t1:image:2"
    // gives "t1" and "tool:" gives an empty owner. An ID without that prefix, such as "tool" or
    // "m:text", is its own owner.
    const std::vector<Case> cases{{"tool:t1:call", "t1"}, {"tool:t1:image:2", "t1"}, {"tool:t1", "t1"},
                                  {"tool:", ""},          {"tool", "tool"},          {"m:text", "m:text"},
                                  {"turn-end:u", "turn-end:u"}};
    for (const auto& c : cases) EXPECT_EQ(row_owner(c.id), c.owner) << c.id;
}

// Just the exact lower-case "default" means no effort. "Default" and the empty text are kept as
// given, and a later "default" clears an effort set before.
TEST(ClaudeLiveTurns, WithEffort) {
    EXPECT_FALSE(Projection().with_effort("default").effort);
    EXPECT_EQ(Projection().with_effort("Default").effort, "Default");
    EXPECT_EQ(Projection().with_effort("").effort, "");
    EXPECT_EQ(Projection().with_effort("high").with_effort("default").effort, std::nullopt);
}

TEST(ClaudeLiveTurns, TurnResult) {
    struct Case {
        const char* name;
        json result;
        bool row;
        std::optional<std::uint64_t> duration;
    };
    // A row needs the stop reason "end_turn" and no error flag. An unusable duration drops the
    // duration alone: 12.5, -3 and 18446744073709551615 still give a row, and 0 counts as a real
    // duration.
    const std::vector<Case> cases{
        {"end turn", json{{"stop_reason", "end_turn"}, {"duration_ms", 1500}}, true, 1500},
        {"zero", json{{"stop_reason", "end_turn"}, {"duration_ms", 0}}, true, 0},
        {"fraction", json{{"stop_reason", "end_turn"}, {"duration_ms", 12.5}}, true, std::nullopt},
        {"negative", json{{"stop_reason", "end_turn"}, {"duration_ms", -3}}, true, std::nullopt},
        {"too large", json{{"stop_reason", "end_turn"}, {"duration_ms", 18446744073709551615ULL}}, true, std::nullopt},
        {"missing", json{{"stop_reason", "end_turn"}}, true, std::nullopt},
        {"error", json{{"stop_reason", "end_turn"}, {"is_error", true}}, false, std::nullopt},
        {"other stop", json{{"stop_reason", "max_tokens"}}, false, std::nullopt},
        {"no stop", json::object(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        Projection p = Projection().with_effort("high");
        p.message(json{{"type", "assistant"},
                       {"uuid", "r1"},
                       {"message", {{"id", "m1"}, {"model", "opus"}, {"content", json::array()}}}},
                  {}, 5);
        ASSERT_TRUE(p.reply) << c.name;
        p.turn_result(c.result, 77);
        // The reply is consumed whether or not a row is made, so a failed turn can't lend its
        // reply to the next result.
        EXPECT_FALSE(p.reply) << c.name;
        // The row ID and turn_id come from the uuid of the reply record "r1", not from the message
        // ID "m1".
        const auto position = p.index("turn-end:r1");
        ASSERT_EQ(position.has_value(), c.row) << c.name;
        if (!c.row) continue;
        const auto& row = p.rows[*position];
        // The time is the one given to turn_result, 77, and not the 5 of the reply.
        EXPECT_EQ(row.timestamp, 77);
        ASSERT_TRUE(row.turn);
        EXPECT_EQ(row.turn->duration_ms, c.duration) << c.name;
        EXPECT_EQ(row.turn->turn_id, "r1");
        EXPECT_EQ(row.turn->model, "opus");
        EXPECT_EQ(row.turn->reasoning_effort, "high");
        EXPECT_EQ(row.activity->marker_kind, ChatTimelineActivityMarkerKind::TaskCompleted);
        EXPECT_EQ(row.kind, ChatTimelineEntryKind::Activity);
    }
    Projection none;
    // Without a reply there is no uuid to name the row with, so a good result alone adds nothing.
    none.turn_result(json{{"stop_reason", "end_turn"}}, 1);
    EXPECT_TRUE(none.rows.empty());
}

TEST(ClaudeLiveTurns, ASyntheticReplyClearsTheReplyAndSavedModeSetsNone) {
    Projection p;
    p.message(json{{"type", "assistant"}, {"uuid", "r1"}, {"message", {{"id", "m1"}, {"content", json::array()}}}},
              {}, 5);
    ASSERT_TRUE(p.reply);
    EXPECT_FALSE(p.reply->model);
    p.message(json{{"type", "assistant"}, {"uuid", "r2"}, {"message", {{"id", "m1"}, {"content", json::array()}}}},
              {}, 5);
    EXPECT_EQ(p.reply->uuid, "r1");  // same message: the first record stays the reply
    // The "<synthetic>" model marks a message that is no real reply, so it also drops the reply
    // held from "m1".
    p.message(json{{"type", "assistant"}, {"uuid", "r3"}, {"message", {{"id", "m2"}, {"model", "<synthetic>"}}}}, {}, 5);
    EXPECT_FALSE(p.reply);
    Projection saved;
    // Setting an ordinal switches the projection to saved mode, where an assistant record leaves
    // reply unset.
    saved.message_ordinal = 0;
    saved.message(json{{"type", "assistant"}, {"uuid", "r1"}, {"message", {{"id", "m1"}}}}, {}, 5);
    EXPECT_FALSE(saved.reply);
}

} // namespace
} // namespace tovalo::agents::claude::projection
