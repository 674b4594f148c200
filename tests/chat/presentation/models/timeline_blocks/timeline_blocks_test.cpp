// Timeline rows: their JSON in both forms, their order, the envelope filling
// between copies of one activity row, and the live run id check.
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/presentation/models/timeline_blocks/source.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks {
namespace {

using contracts::TimelineSourceOrder;
using platform::json::Json;

// The direct text as given, and the value tree with the same members and values.
void expect_written(const ChatTimelineBlock& row, std::string_view expected) {
    // The text is compared character by character, which covers member order. The value tree is
    // then held against the same text, so both writers are checked with one expected string.
    const std::string text = to_json_text(row);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(to_json_value(row), Json::parse(text)) << text;
}

ChatTimelineBlock user_row(std::string id, std::int64_t timestamp, TimelineSourceOrder order) {
    ChatTimelineUserBlock row;
    row.id = std::move(id);
    row.text = "hi";
    row.timestamp = timestamp;
    row.source_order = order;
    return {row};
}

// Only title and kind are set in the activity. Everything else that appears in its written form
// comes from defaults.
ChatTimelineBlock activity_row(std::string id, std::int64_t timestamp, TimelineSourceOrder order) {
    ChatTimelineActivityBlock row;
    row.id = std::move(id);
    row.timestamp = timestamp;
    row.source_order = order;
    row.activity.title = "Ran";
    row.activity.kind = blocks::ChatPresentationActivityKind::Command;
    return {row};
}

// The list of decisions is the one part that varies, because an empty list is written differently
// from a filled one.
ChatTimelineApproval approval(std::vector<std::string> decisions) {
    ChatTimelineApproval a;
    a.request_id = approvals::models::ChatApprovalRequestId::text("req-1");
    a.thread_id = "th";
    a.turn_id = "tu";
    a.item_id = "it";
    a.kind = ChatTimelineApprovalKind::FileChange;
    a.status = ChatTimelineApprovalStatus::AcceptedForSession;
    a.available_decisions = std::move(decisions);
    return a;
}

TEST(TimelineRowWriters, MembersInOrderAndAbsentOnesLeftOut) {
    // A positioned order is written as four numbers: a leading 0 for its class, the flag as 0 or
    // 1, then the two positions, here [0,1,4,2]. Live orders begin with 2 and synthetic ones with
    // 3, followed by their single number.
    const auto positioned = TimelineSourceOrder::positioned(true, 4, 2);
    expect_written(user_row("u1", 5, positioned),
                   R"({"type":"user","id":"u1","origin":"canonical","text":"hi","timestamp":5,"sourceOrder":[0,1,4,2]})");

    auto live_user = user_row("u2", 6, TimelineSourceOrder::live(9));
    // This refers to the row inside live_user, so later changes through it show in the next
    // expect_written of live_user. It stays valid as long as live_user is not given another kind
    // of block.
    auto& user = std::get<ChatTimelineUserBlock>(live_user.value);
    user.origin = ChatTimelineBlockOrigin::Live;
    user.run_id = "run-1";
    expect_written(live_user,
                   R"({"type":"user","id":"u2","origin":"live","runId":"run-1","text":"hi","timestamp":6,"sourceOrder":[2,9]})");

    // The last attachment field is absent and so has no member in the text, in contrast to the
    // load and page results, which write null.
    user.attachments = {{"att_u2_0", "/a.png", "a.png", contracts::ChatTimelineAttachmentKind::Image,
                         contracts::ChatTimelineAttachmentSource::Pasted, "image/png", std::nullopt}};
    user.status = blocks::ChatPresentationMessageStatus::Queued;
    user.operation_id = "op";
    user.title = "Message from A";
    // A default message already has a direction, a kind and a peer kind, and these are written
    // although only the two names are set here.
    user.message = messages::ChatPresentationMessage{};
    user.message->from = "A";
    user.message->to = "B";
    expect_written(live_user,
                   R"({"type":"user","id":"u2","origin":"live","runId":"run-1","text":"hi","timestamp":6,)"
                   R"("attachments":[{"id":"att_u2_0","path":"/a.png","name":"a.png","kind":"image","source":"pasted","mimeType":"image/png"}],)"
                   R"("status":"queued","operationId":"op","title":"Message from A",)"
                   R"("message":{"direction":"received","kind":"message","from":"A","to":"B","peer":{"kind":"session"}},)"
                   R"("sourceOrder":[2,9]})");

    // The two range lists of an activity are written as [] when empty. They are an exception to
    // look out for, as an empty list of approval decisions is left out altogether.
    expect_written(activity_row("a1", 7, TimelineSourceOrder::synthetic(3)),
                   R"({"type":"activity","id":"a1","origin":"canonical","timestamp":7,"activity":{"title":"Ran","kind":"command",)"
                   R"("display":{"mode":"default","summaryStyle":"plaintext"},"formattedShellCommandEmbeddedRanges":[],)"
                   R"("shellCommandEmbeddedRanges":[]},"sourceOrder":[3,3]})");

    // hasVisibleText and status are written even when nobody sets them. The flag is a field of its
    // own and is not worked out from the text: it stays false beside "done".
    ChatTimelineAgentReplyBlock reply;
    reply.id = "r1";
    reply.text = "done";
    reply.timestamp = 8;
    reply.source_order = positioned;
    expect_written({reply}, R"({"type":"agent-reply","id":"r1","origin":"canonical","text":"done","hasVisibleText":false,)"
                            R"("timestamp":8,"status":"sent","sourceOrder":[0,1,4,2]})");
    reply.delivery = contracts::ChatAgentMessageDelivery::Async;
    // Of a question with no options set only the title is written: the empty list, the false flag
    // and the absent last field leave no member. The metadata likewise drops its absent third
    // field.
    reply.questions = {{"Which?", {}, false, std::nullopt}};
    reply.turn_metadata = TurnMetadata{"t1", "gpt", std::nullopt};
    expect_written({reply}, R"({"type":"agent-reply","id":"r1","origin":"canonical","text":"done","hasVisibleText":false,)"
                            R"("timestamp":8,"status":"sent","delivery":"async","questions":[{"title":"Which?"}],)"
                            R"("turnMetadata":{"turnId":"t1","model":"gpt"},"sourceOrder":[0,1,4,2]})");

    // The origin is not set here and still comes out as "live", while the other kinds of row start
    // as "canonical".
    ChatTimelineThinkingBlock thinking;
    thinking.id = "thinking-run-1";
    thinking.run_id = "run-1";
    thinking.timestamp = 9;
    thinking.started_at = 3;
    thinking.latest_activity_at = 8;
    thinking.source_order = TimelineSourceOrder::live(1);
    expect_written({thinking}, R"({"type":"thinking","id":"thinking-run-1","origin":"live","runId":"run-1","timestamp":9,)"
                               R"("startedAt":3,"latestActivityAt":8,"sourceOrder":[2,1]})");

    ChatTimelineSystemBlock system;
    system.id = "s1";
    system.text = "Context compacted";
    system.timestamp = 1;
    system.source_order = positioned;
    expect_written({system},
                   R"({"type":"system","id":"s1","origin":"canonical","text":"Context compacted","timestamp":1,"sourceOrder":[0,1,4,2]})");
}

TEST(TimelineRowWriters, ApprovalEnvelope) {
    auto row = activity_row("a1", 7, TimelineSourceOrder::positioned(false, 1, 0));
    auto& activity = std::get<ChatTimelineActivityBlock>(row.value);
    activity.duration_ms = 1500;
    activity.approval = approval({});
    const std::string without = to_json_text(row);
    // The closing brace directly after the status proves that command, permissions and the empty
    // list of decisions are all left out. Searching for a part keeps the test independent of how
    // the activity itself is written.
    EXPECT_NE(without.find(R"("durationMs":1500,"approval":{"requestId":"req-1","threadId":"th","turnId":"tu","itemId":"it",)"
                           R"("kind":"file-change","status":"accepted-for-session"},"activity")"),
              std::string::npos)
        << without;

    // This replaces the whole approval, so the request id, command and permissions have to be set
    // after it.
    activity.approval = approval({"accept", "decline"});
    // A request id keeps its type in JSON: the integer is written as 7 without quotes, the text id
    // above as "req-1".
    activity.approval->request_id = approvals::models::ChatApprovalRequestId::integer(7);
    activity.approval->command = "ls";
    activity.approval->permissions = approvals::permissions::ChatApprovalPermissions{
        approvals::permissions::ChatApprovalNetworkPermissions{true}, std::nullopt};
    const std::string with = to_json_text(row);
    EXPECT_NE(with.find(R"("requestId":7,)"), std::string::npos) << with;
    EXPECT_NE(with.find(R"("command":"ls","permissions":{"network":{"enabled":true}},"availableDecisions":["accept","decline"]})"),
              std::string::npos)
        << with;
    EXPECT_EQ(to_json_value(row), Json::parse(with));
}

// The value tree loses the order of the direct text: "type" moves from first to last, since keys
// are sorted. Code that needs the row's own member order has to use to_json_text.
TEST(TimelineRowWriters, ValueTreeKeysComeOutInByteOrder) {
    const auto value = to_json_value(user_row("u1", 5, TimelineSourceOrder::live(2)));
    EXPECT_EQ(platform::json::dump(value), R"({"id":"u1","origin":"canonical","sourceOrder":[2,2],"text":"hi","timestamp":5,"type":"user"})");
}

// Shows a row as type and id, for example "user:late", so an expected order can be read off the
// list.
std::vector<std::string> keys(const std::vector<ChatTimelineBlock>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(std::string(row.type()) + ":" + row.id());
    return out;
}

// Time decides first, so -1 leads and 9 ends the list. At 5 the class of the source order comes
// before its numbers: live(100) precedes synthetic(0), and among positioned orders the flag comes
// before the position, so (false, 99, 7) precedes (true, 0, 0). At 3 everything but type and id is
// equal: activity precedes user, and "a" precedes its extension "ab".
TEST(SortTimelineBlocks, TimestampThenSourceOrderThenTypeAndId) {
    const auto same = TimelineSourceOrder::positioned(false, 1, 0);
    std::vector<ChatTimelineBlock> rows{
        user_row("late", 9, same),
        user_row("synthetic", 5, TimelineSourceOrder::synthetic(0)),
        user_row("live", 5, TimelineSourceOrder::live(100)),
        user_row("positioned-1", 5, TimelineSourceOrder::positioned(true, 0, 0)),
        user_row("positioned-0", 5, TimelineSourceOrder::positioned(false, 99, 7)),
        user_row("ab", 3, same),
        user_row("a", 3, same),
        activity_row("z", 3, same),
        user_row("early", -1, TimelineSourceOrder::synthetic(9)),
    };
    sort_timeline_blocks(rows);
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"user:early", "activity:z", "user:a", "user:ab", "user:positioned-0",
                                                    "user:positioned-1", "user:live", "user:synthetic", "user:late"}));
}

// All rows share time, source order and id, so the type name alone decides, and "activity"
// precedes "agent-reply" because c is below g.
TEST(SortTimelineBlocks, TypesInByteOrderAndEqualRowsKeepTheirOrder) {
    const auto same = TimelineSourceOrder::positioned(false, 1, 0);
    ChatTimelineThinkingBlock thinking;
    thinking.id = "x";
    thinking.source_order = same;
    ChatTimelineSystemBlock system;
    system.id = "x";
    system.source_order = same;
    ChatTimelineAgentReplyBlock reply;
    reply.id = "x";
    reply.source_order = same;
    // These two are equal in all that the sort looks at and differ only in their text, which makes
    // their relative order visible afterwards.
    auto first = user_row("x", 0, same);
    auto second = user_row("x", 0, same);
    std::get<ChatTimelineUserBlock>(first.value).text = "first";
    std::get<ChatTimelineUserBlock>(second.value).text = "second";
    std::vector<ChatTimelineBlock> rows{first, {thinking}, second, {system}, activity_row("x", 0, same), {reply}};
    sort_timeline_blocks(rows);
    EXPECT_EQ(keys(rows), (std::vector<std::string>{"activity:x", "agent-reply:x", "system:x", "thinking:x", "user:x",
                                                    "user:x"}));
    // The sort has to be stable: with an unstable one, equal rows could change places from one run
    // of the pipeline to another.
    EXPECT_EQ(std::get<ChatTimelineUserBlock>(rows[4].value).text, "first");
    EXPECT_EQ(std::get<ChatTimelineUserBlock>(rows[5].value).text, "second");
}

TEST(SortTimelineBlocks, IdsCompareAsUnsignedBytes) {
    const auto same = TimelineSourceOrder::positioned(false, 1, 0);
    // The first byte of the two-byte id is 0xC3, which is 195 unsigned and above "z" at 122. As a
    // signed char it would be -61 and sort first, so the result would depend on the platform.
    std::vector<ChatTimelineBlock> rows{user_row("\xC3\xA9", 0, same), user_row("z", 0, same)};
    sort_timeline_blocks(rows);
    EXPECT_EQ(rows.front().id(), "z");
}

TEST(TimelineBlockIdentityKey, TypeNameNulIdAsTheOverlayStoresIt) {
    const auto order = TimelineSourceOrder::positioned(false, 1, 0);
    ChatTimelineAgentReplyBlock reply;
    reply.id = "tool:t1:call";
    // The length is given because a string built from the bare literal would end at the NUL. It is
    // 11 for the type, 1 for the NUL and 12 for the id, 24 in all.
    EXPECT_EQ(timeline_block_identity_key({reply}), std::string("agent-reply\0tool:t1:call", 24));
    EXPECT_EQ(timeline_block_identity_key(user_row("u", 0, order)), std::string("user\0u", 6));
    // An empty id still leaves the NUL after the type, 8 + 1 = 9 bytes.
    EXPECT_EQ(timeline_block_identity_key(activity_row("", 0, order)), std::string("activity\0", 9));
    // Both functions build the key separately for their callers, so they have to agree byte for
    // byte, or a row would not be matched with its stored overlay entry.
    EXPECT_EQ(timeline_block_identity_key(user_row("u", 0, order)),
              db_utils::live_timeline_overlay_repository::live_timeline_overlay_identity_key("user", "u"));
}

// Run id, duration, turn metadata and approval are filled one by one, each only where the row has
// none. The row's 10 ms therefore stay against the other's 50, while run id, metadata and approval
// are taken over.
TEST(FillMissingEnvelope, FillsOnlyWhatTheActivityRowLacks) {
    auto other = activity_row("a", 1, TimelineSourceOrder::live(1));
    auto& from = std::get<ChatTimelineActivityBlock>(other.value);
    from.run_id = "run-2";
    from.duration_ms = 50;
    from.turn_metadata = TurnMetadata{"t2", "m", std::nullopt};
    from.approval = approval({"accept"});
    from.activity.title = "Other";

    auto row = activity_row("a", 1, TimelineSourceOrder::positioned(false, 3, 0));
    std::get<ChatTimelineActivityBlock>(row.value).duration_ms = 10;
    row.fill_missing_envelope_from(other);
    const auto& filled = std::get<ChatTimelineActivityBlock>(row.value);
    EXPECT_EQ(filled.run_id, "run-2");
    EXPECT_EQ(filled.duration_ms, 10);
    EXPECT_EQ(filled.turn_metadata, from.turn_metadata);
    EXPECT_EQ(filled.approval, from.approval);
    // Title and source order are not part of the envelope, so the row keeps its content and its
    // place in the timeline.
    EXPECT_EQ(filled.activity.title, "Ran");
    EXPECT_EQ(filled.source_order, TimelineSourceOrder::positioned(false, 3, 0));

    // An approval counts as one whole: the row has one with no decisions, and the "accept" of the
    // other row is not merged into it.
    auto with_approval = activity_row("a", 1, TimelineSourceOrder::live(0));
    std::get<ChatTimelineActivityBlock>(with_approval.value).approval = approval({});
    with_approval.fill_missing_envelope_from(other);
    EXPECT_TRUE(std::get<ChatTimelineActivityBlock>(with_approval.value).approval->available_decisions.empty());

    // Both sides must be activity rows. A reply takes nothing from an activity, and further down
    // an activity takes nothing from a reply. Copies made beforehand show that the whole row is
    // unchanged, not just the envelope.
    ChatTimelineAgentReplyBlock reply;
    ChatTimelineBlock reply_row{reply};
    const auto before = reply_row;
    reply_row.fill_missing_envelope_from(other);
    EXPECT_EQ(reply_row, before);
    auto plain = activity_row("a", 1, TimelineSourceOrder::live(0));
    const auto plain_before = plain;
    plain.fill_missing_envelope_from(reply_row);
    EXPECT_EQ(plain, plain_before);
}

TEST(LiveTimelineRunId, TrimsOrRefuses) {
    // Trimming covers more than ASCII: the ideographic space at the end goes as well as the
    // leading blanks.
    EXPECT_EQ(live_timeline_run_id("  run-1\u3000").value(), "run-1");
    for (const char* blank : {"", "   ", "\t\n"}) {
        const auto refused = live_timeline_run_id(blank);
        // The check has to stop the test here, because reading error() makes sense only on a
        // refused result.
        ASSERT_FALSE(refused) << blank;
        EXPECT_EQ(refused.error().display(), "live timeline blocks require a non-empty runId");
        EXPECT_EQ(refused.error().debug(), "InvalidLiveTimelineRunId");
    }
}

} // namespace
} // namespace tovalo::chat::presentation::models::timeline_blocks
