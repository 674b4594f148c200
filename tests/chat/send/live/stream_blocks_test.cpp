// Live stream rows of timeline entries: live source orders, reply rows by
// their visible-text state, user rows with the entry's operation.
#include "chat/send/live/stream_blocks.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::send::live::stream_blocks {
namespace {

namespace tb = presentation::models::timeline_blocks;
using contracts::ChatTimelineEntry;
using contracts::ChatTimelineEntryKind;
using contracts::TimelineSourceOrder;

// Sets no source order, so the row builder has to supply a live one. Attachments stay unset unless
// asked for, which lets the cases separate rows kept for their text from rows kept for a file.
ChatTimelineEntry reply_entry(std::string text, bool with_attachment) {
    ChatTimelineEntry entry;
    entry.kind = ChatTimelineEntryKind::AgentReply;
    entry.id = "reply-1";
    entry.text = std::move(text);
    entry.timestamp = 10;
    if (with_attachment) {
        contracts::ChatTimelineAttachment attachment;
        attachment.path = "/p/a.png";
        attachment.name = "a.png";
        entry.attachments = std::vector<contracts::ChatTimelineAttachment>{attachment};
    }
    return entry;
}

// Passes the operation on untouched: nullopt stays absent and a padded text stays padded, so
// trimming is left to the row builder.
ChatTimelineEntry user_entry(std::optional<std::string> operation) {
    ChatTimelineEntry entry;
    entry.kind = ChatTimelineEntryKind::UserMessage;
    entry.id = "user-1";
    entry.text = "Please look.";
    entry.operation_id = std::move(operation);
    entry.timestamp = 5;
    return entry;
}

// A reply yields a row if its text counts as visible or if it has an attachment. FromText decides
// by the text, while Hidden and Visible override it: "Done." can be hidden and "" can be visible.
TEST(LiveStreamRows, AReplyRowFollowsItsVisibleTextState) {
    struct Case {
        const char* name;
        std::string text;
        bool attachment;
        ReplyTextVisibility visibility;
        // True is a row with visible text, and false is a row kept for its attachment alone. Blank
        // text with a file under FromText gives false. The white space case includes U+00A0 and
        // U+3000, so blank means more than ASCII blanks.
        std::optional<bool> visible;  // none: no row
    } cases[] = {
        {"text decides: words", "Done.", false, ReplyTextVisibility::FromText, true},
        {"text decides: only white space", " \n\t\u00a0\u3000", false, ReplyTextVisibility::FromText, std::nullopt},
        {"text decides: blank with attachment", "  ", true, ReplyTextVisibility::FromText, false},
        {"hidden without attachment", "Done.", false, ReplyTextVisibility::Hidden, std::nullopt},
        {"hidden with attachment", "Done.", true, ReplyTextVisibility::Hidden, false},
        {"visible although blank", "", false, ReplyTextVisibility::Visible, true},
    };
    for (const auto& c : cases) {
        auto rows = build_stream_timeline_blocks_for_entries("run-1", {reply_entry(c.text, c.attachment)}, "/p",
                                                             c.visibility);
        // Leaves before rows[0] and *c.visible are used, as neither exists in these cases.
        if (!c.visible) {
            EXPECT_TRUE(rows.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const auto& reply = std::get<tb::ChatTimelineAgentReplyBlock>(rows[0].value);
        EXPECT_EQ(reply.has_visible_text, *c.visible) << c.name;
        // The text is carried over even when it is not to be shown: "Done." under Hidden with a
        // file keeps its text and sets has_visible_text to false.
        EXPECT_EQ(reply.text, c.text) << c.name;
        EXPECT_EQ(reply.run_id, "run-1") << c.name;
        EXPECT_EQ(reply.origin, tb::ChatTimelineBlockOrigin::Live) << c.name;
        EXPECT_TRUE(reply.source_order.is_live()) << c.name;
        EXPECT_EQ(reply.attachments.size(), c.attachment ? 1u : 0u) << c.name;
    }
}

// The three user entries differ in operation and source order: padded with a preset live order,
// blank, and absent. The padded run id " run-1 " must come out trimmed on the rows.
TEST(LiveStreamRows, UserRowsTakeTheTrimmedOperationAndLiveOrdersStay) {
    auto with_op = user_entry("  op-7 \n");
    // A recognisable order set beforehand, so a builder that draws a fresh one for every entry is
    // noticed.
    with_op.source_order = TimelineSourceOrder::live(12345);
    auto blank_op = user_entry("   ");
    auto rows = build_stream_timeline_blocks_for_entries(" run-1 ", {with_op, blank_op, user_entry(std::nullopt)},
                                                         std::nullopt, ReplyTextVisibility::FromText);
    ASSERT_EQ(rows.size(), 3u);
    const auto& first = std::get<tb::ChatTimelineUserBlock>(rows[0].value);
    EXPECT_EQ(first.operation_id, "op-7");
    EXPECT_EQ(first.source_order, TimelineSourceOrder::live(12345)) << "an existing live order stays";
    EXPECT_EQ(first.run_id, "run-1");
    // Starts at 1 because row 0 brought its own order. The other two entries had none set and must
    // be given live ones.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(std::get<tb::ChatTimelineUserBlock>(rows[i].value).source_order.is_live()) << i;
    }
    EXPECT_FALSE(std::get<tb::ChatTimelineUserBlock>(rows[2].value).operation_id);
    // Equal orders would leave the two rows without a defined sequence between them.
    EXPECT_NE(std::get<tb::ChatTimelineUserBlock>(rows[1].value).source_order,
              std::get<tb::ChatTimelineUserBlock>(rows[2].value).source_order)
        << "each entry draws its own live order";
}

// A run id of blanks is refused for the whole batch, even though both entries are usable and
// Visible would otherwise force a reply row. The result is an empty list plus an error in the log,
// not an exception.
TEST(LiveStreamRows, ABlankRunIdYieldsNoRowsAndSaysWhy) {
    // Capturing has to start before the call, or the logged line would be gone by the time it is
    // taken.
    platform::log::capture_start();
    auto rows = build_stream_timeline_blocks_for_entries("  ", {user_entry("op"), reply_entry("x", false)},
                                                         std::nullopt, ReplyTextVisibility::Visible);
    const auto logged = platform::log::capture_take();
    EXPECT_TRUE(rows.empty());
    // Searched for rather than compared whole, so other text around the message in the log does
    // not matter.
    EXPECT_NE(logged.find("ERROR app::chat::send::live::stream_blocks: Rejecting live timeline blocks: live timeline "
                          "blocks require a non-empty runId"),
              std::string::npos)
        << logged;
}

} // namespace
} // namespace tovalo::chat::send::live::stream_blocks
