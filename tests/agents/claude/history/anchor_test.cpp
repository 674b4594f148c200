// Claude anchored windows: the spot a row names, the classes of host answers,
// the request, and the whole anchored load through the scripted host (the
// placement texts, past windows with their newer cursor, and the fallbacks).
#include "agents/claude/history/anchor.hpp"

#include "history_host_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::history::anchor {
namespace {

using chat::presentation::messages::anchor::ChatTimelineAnchor;
using runtime::storage::ClaudeOperation;

// Checks anchored loading from the inside out. The first tests call the pure steps directly: a row
// key becomes a spot, a host answer becomes a class, and a place becomes a request. The fixture
// tests then run the whole load against a scripted host and a database, and look both at the
// result and at the requests the host received. Most of them share this UUID, which ties the
// stored operation, the host's messages and the expected places together. The scenario and the
// message rows have to be in place before a load starts, because the load reads both.
constexpr std::string_view kAnchorUuid = "0f1e2d3c-4b5a-4697-8877-665544332211";

// The rows under test name "op-uuid" or "op-bad", which are the first field of the values and not
// the map keys. A lookup by key would therefore find nothing. The second field is the native id,
// and only the first entry holds a UUID there.
projection::Operations anchor_operations() {
    projection::Operations operations;
    operations["native-key"] = ClaudeOperation{"op-uuid", std::string(kAnchorUuid), "run-1", "Hi", 1, {}};
    operations["other-key"] = ClaudeOperation{"op-bad", "not-a-uuid", "run-1", "Hi", 1, {}};
    return operations;
}

TEST(ClaudeAnchorRowSpot, EachRowSourceNamesItsPlace) {
    // 128 bytes is the longest id that still gives a spot, and 129 is the first length refused.
    const std::string id128(128, 'a');
    const std::string id129(129, 'a');
    struct Case {
        std::string type;
        std::string id;
        std::optional<Spot> spot;
    };
    // The row type decides how the id is cut. "tool:toolu_01:result" loses its prefix and suffix
    // and leaves "toolu_01"; "msg_01:thinking:0" leaves "msg_01", the same spot as the text row of
    // that message. A user row is either a record UUID itself or "user-message::" plus an
    // operation id, which is exchanged for the native id of that operation.
    const std::vector<Case> cases{
        {"system", "turn-end:" + std::string(kAnchorUuid), Spot{Spot::Uuid{std::string(kAnchorUuid)}}},
        {"activity", "tool:toolu_01:result", Spot{Spot::ToolUseId{"toolu_01"}}},
        {"agent-reply", "msg_01:text", Spot{Spot::ApiMessageId{"msg_01"}}},
        {"thinking", "msg_01:thinking:0", Spot{Spot::ApiMessageId{"msg_01"}}},
        {"user", "user-message::op-uuid", Spot{Spot::Uuid{std::string(kAnchorUuid)}}},
        {"user", std::string(kAnchorUuid), Spot{Spot::Uuid{std::string(kAnchorUuid)}}},
        {"activity", "tool:" + id128 + ":call", Spot{Spot::ToolUseId{id128}}},
        // No spot: an operation with a native id that is no UUID, an unknown
        // operation, a record id that is no UUID (or has braces), ids of 129
        // bytes or with other characters.
        {"user", "user-message::op-bad", std::nullopt},
        {"user", "user-message::op-unknown", std::nullopt},
        {"user", "not-a-uuid", std::nullopt},
        {"user", "{" + std::string(kAnchorUuid) + "}", std::nullopt},
        {"user", id129, std::nullopt},
        {"activity", "tool:" + id129 + ":result", std::nullopt},
        {"agent-reply", "msg.01:text", std::nullopt},
        {"agent-reply", id129 + ":text", std::nullopt},
    };
    const auto operations = anchor_operations();
    for (const auto& c : cases) {
        EXPECT_EQ(row_spot(ChatTimelineRowKey{c.type, c.id}, operations), c.spot) << c.type << " " << c.id;
    }
}

TEST(ClaudeAnchorAnswer, AnswersClassifyByTheirFlagsAndCounts) {
    struct Case {
        json answer;
        Answer expected;
    };
    // The checks have an order. "missing" wins over everything, then "found" must be the boolean
    // true, then "newest" decides, and only then are the counts compared: end >= total reaches the
    // end. A count that is absent, negative or fractional acts as 0. So a missing "end" with total
    // 40 gives 0 < 40 and HasNewer, while end 10 with total -1 gives 10 >= 0 and ReachesEnd.
    const std::vector<Case> cases{
        {json{{"missing", true}, {"found", true}, {"end", 10}, {"total", 40}}, Answer::NotFound},
        {json{{"missing", true}, {"found", true}, {"newest", true}}, Answer::NotFound},
        {json{{"found", false}, {"end", 10}, {"total", 40}}, Answer::NotFound},
        {json{{"found", "yes"}, {"end", 10}, {"total", 40}}, Answer::NotFound},
        {json{{"end", 10}, {"total", 40}}, Answer::NotFound},
        {json{{"found", true}, {"newest", true}, {"end", 10}, {"total", 40}}, Answer::Newest},
        {json{{"found", true}, {"end", 40}, {"total", 40}}, Answer::ReachesEnd},
        {json{{"found", true}, {"end", 10}, {"total", 40}}, Answer::HasNewer},
        {json{{"found", true}, {"total", 40}}, Answer::HasNewer},
        {json{{"found", true}, {"end", 10}}, Answer::ReachesEnd},
        {json{{"found", true}, {"end", 10}, {"total", -1}}, Answer::ReachesEnd},
        {json{{"found", true}, {"end", 10}, {"total", 40.5}}, Answer::ReachesEnd},
        {json{{"found", true}, {"end", -3}, {"total", 40}}, Answer::HasNewer},
        {json{{"found", true}, {"end", 41}, {"total", 40}}, Answer::ReachesEnd},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.answer), c.expected) << c.answer.dump();
}

// The expected texts depend on nlohmann::json sorting object keys, so "agentId" comes first when
// it is present and the order of assignment does not matter.
TEST(ClaudeAnchorRequest, ThePlaceIsOneMemberAndTheAgentOnlyForASubagent) {
    const Place after{Place::After{"u-1"}};
    EXPECT_EQ(around_request("/p", "native", std::nullopt, after, 40).dump(),
              R"({"cwd":"/p","limit":40,"method":"historyAround","place":{"after":"u-1"},"sessionId":"native"})");
    // A row place carries two things: the spot, which goes to the host, and the anchor row, which
    // stays on this side and is read back through row(). Only the spot shows up in the request.
    const Place before{Place::Row{Spot{Spot::AtOrBefore{-5}}, ChatAnchorRow{ChatTimelineAnchor::Before{-5}}}};
    EXPECT_EQ(around_request("/p", "native", std::string("agent7"), before, 3).dump(),
              R"({"agentId":"agent7","cwd":"/p","limit":3,"method":"historyAround","place":{"atOrBefore":-5},)"
              R"("sessionId":"native"})");
    // A place that continues after a message has no row to open at, so there is nothing to return.
    EXPECT_EQ(Place{Place::After{"u"}}.row(), std::nullopt);
    EXPECT_EQ(before.row(), ChatAnchorRow{ChatTimelineAnchor::Before{-5}});
}

class ClaudeAnchoredLoad : public ClaudeHistoryHost {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base setup runs only because it is
        // called here.
        ClaudeHistoryHost::SetUp();
        // The peer is the other side of the session messages: sender of the incoming ones,
        // recipient of the outgoing one.
        insert_session_row(peer);
        // Links operation 'op-in' to the native message kAnchorUuid. This link lets a message sent
        // by the peer be found as a UUID in the transcript; 'op-queued' gets no such row and so
        // has no place yet.
        exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
             "attachments, created_at) VALUES ($1, 'op-in', $2, 'run-7', 'Hello', '[]', 5)",
             {session, std::string(kAnchorUuid)});
    }
    // Waits for the asynchronous load and fixes the limit at 40, the number the request checks
    // expect.
    Result<ChatLoadResult> anchored(ChatTimelinePlace place, std::optional<std::string> agent = std::nullopt) {
        return await(load_anchored(app, session, std::move(place), std::move(agent), 40, options()));
    }
    // Lets a test write token({5}) for a plain "after" anchor when the exact position does not
    // matter to it.
    static ChatTimelinePlace token(ChatTimelineAnchor::After a) { return {ChatTimelineAnchor{a}}; }
    // Stores one message between two sessions. A message sent from the main timeline has no
    // thread, which is written as SQL NULL; a thread id names the subagent that made the call.
    void message_row(const std::string& operation, const std::string& recipient, const std::string& sender,
                     const std::string& call, std::optional<std::string> thread = std::nullopt) {
        exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
             "chain_id, hop, created_at, sender_thread_id) VALUES ($1, $2, $3, $4, 'chain', 1, 1, $5)",
             {operation, recipient, sender, call,
              thread ? platform::sql::Value(*thread) : platform::sql::Value(nullptr)});
    }
    // Newest pages plus `around` for every "historyAround".
    void around(json result) {
        // The newest pages need answers too, since a load that ends in a notice or in a "newest"
        // answer opens the newest window. The main timeline asks with "history" and a subagent
        // with "subagentHistory".
        scenario({history_rule(json{{"method", "historyAround"}}, std::move(result)),
                  history_rule(json{{"method", "history"}}, newest_page(json::array())),
                  history_rule(json{{"method", "subagentHistory"}}, newest_page(json::array()))});
    }
    // Compared with host_starts() at the end of a test, this shows that each started host was also
    // asked to close, including after a failed load.
    std::size_t stopped_hosts() const { return requests("close").size(); }
    // A found window of two messages, the last with the UUID "b2". The caller adds "end" and
    // "total", which choose the answer's class. Because update() overwrites members of the same
    // name, `extra` can also replace "messages".
    static json window_answer(json extra) {
        json answer{{"found", true},
                    {"messages", json::array({host_assistant(std::string(kAnchorUuid), "at the anchor"),
                                              host_assistant("b2", "after it")})},
                    {"start", 7},
                    {"hasOlder", true},
                    {"before", kHostBefore}};
        answer.update(extra);
        return answer;
    }

    // A new UUID per fixture object keeps the peer id from colliding with rows of other tests.
    const std::string peer = "s-peer-" + utils::ids::new_v4_uuid();
};

TEST_F(ClaudeAnchoredLoad, PlacementsThatEndInANoticeStartNoHostForTheAnchor) {
    around(json{{"found", true}});
    // Both messages are on record, but only 'op-in' has an operation with a native id. 'op-queued'
    // is therefore known yet not in the transcript, which gives the "not in the timeline yet"
    // notice and not the "no record" one.
    message_row("op-in", session, peer, "call-in");
    message_row("op-queued", session, peer, "call-queued");
    struct Case {
        ChatTimelinePlace place;
        std::string notice;
    };
    // An unusable row key and an unknown message get different notices. Neither is an error: the
    // load still succeeds and shows the newest window.
    const std::vector<Case> cases{
        {{ChatTimelineRowKey{"user", "not-a-uuid"}}, "This row is not in the saved history."},
        {{ChatTimelineRowKey{"user", std::string(129, 'a')}}, "This row is not in the saved history."},
        {{ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-unknown"}}},
         "This session has no record of this message."},
        {{ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-queued"}}},
         "This message is not in the timeline yet. It can wait in the queue."},
        {{ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-deleted"}}},
         "This session has no record of this message."},
    };
    for (const auto& c : cases) {
        auto loaded = anchored(c.place);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->anchor_notice, c.notice);
        EXPECT_EQ(loaded->anchor_row, std::nullopt);
        EXPECT_EQ(loaded->boundary_token, kHostNative);
    }
    // Hosts were started for the newest pages, so the proof is the absence of a "historyAround"
    // request, not of a host.
    EXPECT_TRUE(requests("historyAround").empty());
    EXPECT_EQ(stopped_hosts(), host_starts());
}

// These refusals depend only on the anchor and the agent id, so they must come before a host is
// started; the last check holds this with a count of zero starts.
TEST_F(ClaudeAnchoredLoad, RefusedAnchorsFailBeforeAnyHost) {
    auto sent = anchored({ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-in"}}}, "agent7");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "Validation error: A session message opens the main timeline of its recipient.");
    // The main timeline is identified by the native session id. A cursor made for "agent7" but
    // opened without an agent names another target, and the next case tries the same mix-up the
    // other way round.
    auto other_target = anchored({ChatTimelineAnchor{ChatTimelineAnchor::Newer{"agent7", "u-1"}}});
    ASSERT_FALSE(other_target);
    EXPECT_EQ(other_target.error().to_string(), "Conflict: The Claude history target changed. Reload the conversation.");
    // The blanks around the id are trimmed before it is checked, so this fails as a conflict of
    // targets and not as an invalid id.
    auto main_token_on_subagent =
        anchored({ChatTimelineAnchor{ChatTimelineAnchor::Newer{std::string(kHostNative), "u-1"}}}, " agent7 ");
    ASSERT_FALSE(main_token_on_subagent);
    EXPECT_EQ(main_token_on_subagent.error().code(), "CONFLICT");
    // Three ways to be invalid: empty after trimming, a character that is neither letter nor
    // digit, and 65 characters where 64 is the limit.
    for (const std::string& agent : {std::string("   "), std::string("agent-7"), std::string(65, 'a')}) {
        auto invalid = anchored(token({5}), agent);
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().to_string(), "Validation error: The Claude subagent id is invalid.") << agent;
    }
    EXPECT_EQ(host_starts(), 0u);
}

TEST_F(ClaudeAnchoredLoad, SpotsReachTheHostAsTheirPlaceMember) {
    // With "missing" each load falls back to the newest window and succeeds, so the test can look
    // at the request alone.
    around(json{{"missing", true}});
    message_row("op-in", session, peer, "call-in");
    // An outgoing message has its place in the sender's timeline at the tool call that sent it.
    // The stored thread "agent7" matches the agent the load is opened for.
    message_row("op-out", peer, session, "call-out", "agent7");
    ASSERT_TRUE(anchored({ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageSent{"call-in"}}}));
    ASSERT_TRUE(anchored({ChatTimelineAnchor{ChatTimelineAnchor::SessionMessageReceived{"op-out"}}}, " agent7 "));
    ASSERT_TRUE(anchored({ChatTimelineRowKey{"activity", "tool:toolu_9:result"}}));
    ASSERT_TRUE(anchored({ChatTimelineAnchor{ChatTimelineAnchor::Before{77}}}));
    // The requests are in the order of the four loads: a sent message as the recipient's UUID, a
    // received one as the sender's call id, a row as its tool id, and a position unchanged.
    const auto sent = requests("historyAround");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["place"], (json{{"uuid", kAnchorUuid}}));
    EXPECT_FALSE(sent[0].contains("agentId"));
    EXPECT_EQ(sent[1]["place"], (json{{"toolUseId", "call-out"}}));
    EXPECT_EQ(sent[1]["agentId"], "agent7");
    EXPECT_EQ(sent[2]["place"], (json{{"toolUseId", "toolu_9"}}));
    EXPECT_EQ(sent[3]["place"], (json{{"atOrBefore", 77}}));
    for (const auto& request : sent) {
        EXPECT_EQ(request["limit"], 40);
        EXPECT_EQ(request["cwd"], "/p");
        EXPECT_EQ(request["sessionId"], kHostNative);
    }
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeAnchoredLoad, MissingPlacesFallBackToTheNewestWindowWithTheirNotice) {
    // "found": false gives the same class as "missing". The notice depends on what was asked for:
    // a message for an anchor, a row for a row key.
    around(json{{"found", false}});
    auto after = anchored(token({5}));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->anchor_notice, "This message is not in the saved history.");
    auto row = anchored({ChatTimelineRowKey{"agent-reply", "msg_01:text"}});
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->anchor_notice, "This row is not in the saved history.");

    // A "newer" boundary whose message is gone, or is among the newest, is a conflict.
    for (const json& answer : {json{{"missing", true}}, json{{"found", true}, {"newest", true}}}) {
        around(answer);
        auto newer = anchored({ChatTimelineAnchor{ChatTimelineAnchor::Newer{std::string(kHostNative), "u-last"}}});
        ASSERT_FALSE(newer);
        EXPECT_EQ(newer.error().to_string(), "Conflict: The Claude history changed. Reload the conversation.");
    }
    EXPECT_EQ(requests("historyAround").back()["place"], (json{{"after", "u-last"}}));
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeAnchoredLoad, AnAnchorAmongTheNewestOpensTheNewestWindowAtItsRow) {
    // The answer carries no messages, so the rows must come from a separate "history" request,
    // counted below. The anchor row is looked up in that page.
    around(json{{"found", true}, {"newest", true}});
    auto loaded = anchored({ChatTimelineRowKey{"agent-reply", "msg-a2:text"}});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->anchor_row, (ChatTimelineRowKey{"agent-reply", "msg-a2:text"}));
    EXPECT_EQ(loaded->anchor_notice, std::nullopt);
    EXPECT_EQ(loaded->newer_cursor, std::nullopt);
    EXPECT_EQ(requests("history").size(), 1u);
}

TEST_F(ClaudeAnchoredLoad, APastWindowCarriesACursorThatContinuesAfterItsLastMessage) {
    // The window starts at 7 and holds two messages, so it ends at 9. As 9 < 40, newer messages
    // remain and the result needs a newer cursor.
    around(window_answer(json{{"end", 9}, {"total", 40}}));
    auto loaded = anchored({ChatTimelineRowKey{"agent-reply", "msg-" + std::string(kAnchorUuid) + ":text"}});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->boundary_token, kHostNative);
    EXPECT_EQ(loaded->native_session_id, kHostNative);
    EXPECT_EQ(loaded->loaded_entries, 2u);
    EXPECT_TRUE(loaded->has_older_entries);
    ASSERT_EQ(loaded->timeline.size(), 2u);
    EXPECT_EQ(loaded->anchor_row, (ChatTimelineRowKey{"agent-reply", "msg-" + std::string(kAnchorUuid) + ":text"}));
    EXPECT_EQ(loaded->anchor_notice, std::nullopt);
    EXPECT_EQ(loaded->active_run, std::nullopt);
    ASSERT_TRUE(loaded->oldest_cursor);
    // The older cursor pairs the host's "before" text with the identity key of the first row
    // shown, and decodes only for the target it was made for.
    const auto older = cursor::HistoryCursor::decode(*loaded->oldest_cursor, kHostNative);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->before, kHostBefore);
    EXPECT_EQ(older->anchor, timeline_block_identity_key(loaded->timeline.front()));
    ASSERT_TRUE(loaded->newer_cursor);
    const auto newer = ChatTimelineAnchor::decode(*loaded->newer_cursor);
    ASSERT_TRUE(newer);
    // The newer cursor names the target and the UUID of the window's last message, "b2", and that
    // UUID becomes the "after" place of the next request.
    EXPECT_EQ(*newer, (ChatTimelineAnchor{ChatTimelineAnchor::Newer{std::string(kHostNative), "b2"}}));
    EXPECT_EQ(requests("subagents").size(), 1u);  // the links came through the same host
    EXPECT_TRUE(requests("history").empty());

    // Opening the newer cursor asks for the rows after the window's last message.
    auto next = anchored({*newer});
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(requests("historyAround").back()["place"], (json{{"after", "b2"}}));
    // Continuing after a message opens a window without pointing at a row.
    EXPECT_EQ(next->anchor_row, std::nullopt);
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeAnchoredLoad, AWindowReachingTheEndIsTheNewestWindowOfTheAnswer) {
    // Here end equals total, so nothing newer exists. The rows are taken from this answer itself,
    // which is why no "history" request follows.
    around(window_answer(json{{"end", 40}, {"total", 40}}));
    auto loaded = anchored(token({5}));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->timeline.size(), 2u);
    EXPECT_EQ(loaded->newer_cursor, std::nullopt);
    EXPECT_EQ(loaded->anchor_row, std::nullopt);
    EXPECT_TRUE(requests("history").empty());
}

TEST_F(ClaudeAnchoredLoad, AFoundWindowWithoutALastUuidIsAnEmptyNewestWindow) {
    json no_uuid = window_answer(json{{"end", 9}, {"total", 40}});
    // Only the last message loses its UUID. The newer cursor is built from exactly that one, so
    // the UUID left on the first message does not help.
    no_uuid["messages"].back().erase("uuid");
    for (const json& answer : {window_answer(json{{"end", 9}, {"total", 40}, {"messages", json::array()}}), no_uuid}) {
        around(answer);
        auto loaded = anchored(token({5}));
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_TRUE(loaded->timeline.empty());
        EXPECT_EQ(loaded->loaded_entries, 0u);
        // The flag is passed on from the answer although there is no older cursor: without a row
        // there is nothing to anchor one to.
        EXPECT_TRUE(loaded->has_older_entries);
        EXPECT_EQ(loaded->oldest_cursor, std::nullopt);
        EXPECT_EQ(loaded->newer_cursor, std::nullopt);
        EXPECT_EQ(loaded->anchor_row, std::nullopt);
    }
    // An empty window has no rows to link, so the subagents are not asked for.
    EXPECT_TRUE(requests("subagents").empty());
}

TEST_F(ClaudeAnchoredLoad, FailuresOfTheReadOrTheWindowAreReturnedAfterTheHostStops) {
    // The scripted answer is an error, and its text must survive in the error the caller gets.
    scenario({{{"match", {{"method", "historyAround"}}},
               {"actions", json::array({{{"answer", {{"error", "transcript unreadable"}}}}})}}});
    auto failed = anchored(token({5}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("transcript unreadable"), std::string::npos) << failed.error().to_string();

    // The counts alone would make this a past window (1 < 4), but the message list is absent,
    // which is an error and not an empty window.
    around(json{{"found", true}, {"end", 1}, {"total", 4}});
    auto no_messages = anchored(token({5}));
    ASSERT_FALSE(no_messages);
    EXPECT_EQ(no_messages.error().to_string(), "External service error: Claude history has no messages.");

    // A "before" text but no rows: the older cursor cannot be anchored.
    json rowless = window_answer(json{{"end", 1}, {"total", 4}});
    // The summary has a UUID, so it passes the check for a last message, yet it produces no row.
    // The answer still has its "before" text, and a boundary without a row cannot be encoded.
    rowless["messages"] = json::array({json{{"type", "summary"}, {"uuid", "u-s"}}});
    around(rowless);
    auto unanchored = anchored(token({5}));
    ASSERT_FALSE(unanchored);
    EXPECT_EQ(unanchored.error().detail(), "Claude history has no visible page boundary.");
    EXPECT_EQ(stopped_hosts(), host_starts());
}

} // namespace
} // namespace tovalo::agents::claude::history::anchor
