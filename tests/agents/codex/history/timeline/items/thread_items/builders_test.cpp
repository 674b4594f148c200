/*
 * Checks the builders that assemble an activity entry from ready-made parts. They store what they
 * are given without trimming or checking it, and derive only the entry text and the source order.
 * The source order comes from a sequence that advances from one built entry to the next, so the
 * order of the calls shows in the result.
 */
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"

#include "agents/codex/rows/activity_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::builders {
namespace {

using chat::contracts::ChatActivityPatch;
using chat::contracts::ChatPatchStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntryKind;
using chat::contracts::TimelineSourceOrder;

TEST(ThreadItemActivityBuilders, TextIsAWholeCopyOfTheDetailsElseTheOutputElseTheTitle) {
    const std::string long_details(500, 'd');
    struct Case {
        std::string name;
        std::optional<std::string> details;
        std::optional<std::string> output;
        std::string expected;
    };
    // The choice depends on whether a value is present, not on whether it is empty: details of ""
    // win over the output "x". The 500-character details show that the text is not shortened.
    const Case cases[] = {
        {"long details whole", long_details, "x", long_details},
        {"output without details", std::nullopt, "x", "x"},
        {"title without either", std::nullopt, std::nullopt, "Title"},
        {"empty details", "", "x", ""},
    };
    for (const auto& c : cases) {
        const auto entry = build_activity_entry_with_patch("id", 5, ChatTimelineActivityKind::ToolOutput, "Title",
                                                           c.details, c.output, std::nullopt, std::nullopt);
        EXPECT_EQ(entry.text, c.expected) << c.name;
    }
}

TEST(ThreadItemActivityBuilders, PartsAreStoredUnchanged) {
    const ChatActivityPatch patch{{}, "call_1", ChatPatchStatus::InProgress};
    // The blanks around each part are deliberate test input. They must survive, so a caller that
    // wants clean values has to trim them before building.
    const auto entry = build_activity_entry_with_patch(" id ", 5, ChatTimelineActivityKind::ToolCall, " Title ",
                                                       " details ", " output ", patch, "   ");
    EXPECT_EQ(entry.kind, ChatTimelineEntryKind::Activity);
    EXPECT_EQ(entry.id, " id ");
    EXPECT_EQ(entry.timestamp, 5);
    ASSERT_TRUE(entry.activity);
    EXPECT_EQ(entry.activity->title, " Title ");
    EXPECT_EQ(entry.activity->summary_text, " details ");
    EXPECT_EQ(entry.activity->output_text, " output ");
    EXPECT_EQ(entry.activity->patch, patch);
    EXPECT_EQ(entry.activity->tool_call_id, "   ");  // a blank id is kept too
    EXPECT_EQ(entry.activity->activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_FALSE(entry.activity->browser_capture);
    EXPECT_FALSE(entry.activity->marker_kind);
    EXPECT_FALSE(entry.activity->tool);
    EXPECT_FALSE(entry.turn);

    // This builder takes no patch, so the patch stays unset while the tool call id is still
    // stored.
    const auto without_patch = build_activity_entry_with_tool_call_id("id", 5, ChatTimelineActivityKind::ToolCall,
                                                                      "Title", std::nullopt, std::nullopt, "call_2");
    EXPECT_FALSE(without_patch.activity->patch);
    EXPECT_EQ(without_patch.activity->tool_call_id, "call_2");
}

TEST(ThreadItemActivityBuilders, LiveOrdersInSequenceAndRowEntriesAfterThem) {
    // The first two entries share timestamp 1, so only their source order tells them apart. They
    // are built back to back because another live entry built in between would take the next
    // number.
    const auto first = build_activity_entry_with_tool_call_id("a", 1, ChatTimelineActivityKind::ToolCall, "A",
                                                              std::nullopt, std::nullopt, std::nullopt);
    const auto second = build_activity_entry_with_tool_call_id("b", 1, ChatTimelineActivityKind::ToolCall, "B",
                                                               std::nullopt, std::nullopt, std::nullopt);
    // Built last and with the earlier timestamp 0, yet it must order after both live entries, so
    // the timestamp plays no part in this comparison.
    const auto row = rows::build_activity_entry("c", 0, ChatTimelineActivityKind::Event, "C", std::nullopt,
                                                std::nullopt);
    ASSERT_TRUE(first.source_order.is_live());
    // The second element of the key is the sequence number. If the first entry has 7, the second
    // must have 8.
    const auto key = first.source_order.ordering_key();
    EXPECT_EQ(second.source_order, TimelineSourceOrder::live(key[1] + 1));
    EXPECT_LT(second.source_order, row.source_order);
    EXPECT_LT(first.source_order, row.source_order);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::builders
