/*
 * Checks the building of timeline entries for agent activity. The builder stores title, detail,
 * body, patch and page inside the activity unchanged, and derives a short preview for the entry's
 * own text. It also cleans the tool call id and gives the entry a synthetic position in the source
 * order. A shorter builder, without patch, page or tool call id, is held to the same preview and
 * order rules.
 */
#include "agents/codex/rows/activity_entry.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::text::activity_entries {
namespace {

using chat::contracts::CapturedBrowserMarkdown;
using chat::contracts::ChatActivityPatch;
using chat::contracts::ChatPatchStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntryKind;
using chat::contracts::TimelineSourceOrder;

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// The limit counts characters, not bytes: 240 euro signs take 720 bytes, and a cut at 240 bytes
// would keep just 80 of them. The end of the text is kept, so the 20 leading letters disappear.
TEST(CodexActivityEntry, PreviewIsTheEndOfTheDetailElseTheBodyElseTheTitle) {
    // 260 characters of which the last 240 are three-byte ones.
    const std::string long_detail = repeated("a", 20) + repeated("€", 240);
    struct Case {
        std::string name;
        std::optional<std::string> detail;
        std::optional<std::string> body;
        std::string expected;
    };
    // Presence decides, not content: a detail that is present but empty yields an empty preview
    // and does not fall back to the body. The title is used when both are absent.
    const Case cases[] = {
        {"a long detail keeps its last 240 characters", long_detail, "body", repeated("€", 240)},
        {"a short detail whole", "detail", "body", "detail"},
        {"an empty detail still wins over the body", "", "body", ""},
        {"the body without a detail", std::nullopt, repeated("b", 10) + repeated("c", 240), repeated("c", 240)},
        {"the title without either", std::nullopt, std::nullopt, "Title"},
    };
    for (const auto& c : cases) {
        const auto entry = build_activity_entry_with_metadata("id", 1, ChatTimelineActivityKind::ToolCall, "Title",
                                                              c.detail, c.body, std::nullopt, std::nullopt,
                                                              std::nullopt);
        EXPECT_EQ(entry.text, c.expected) << c.name;
        // The activity is optional, so this must stop the test before the lines below dereference
        // it.
        ASSERT_TRUE(entry.activity) << c.name;
        EXPECT_EQ(entry.activity->summary_text, c.detail) << c.name;  // stored whole
        EXPECT_EQ(entry.activity->output_text, c.body) << c.name;
    }
}

// Surrounding whitespace, newlines included, is removed from the id. An id that is empty after
// that is stored as absent, so readers need not tell a blank id from a missing one.
TEST(CodexActivityEntry, ToolCallIdIsTrimmedAndABlankOneIsAbsent) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {" call_1\n", "call_1"},
    };
    for (const auto& [given, expected] : cases) {
        const auto entry = build_activity_entry_with_metadata("id", 1, ChatTimelineActivityKind::ToolOutput, "t",
                                                              std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                              given);
        EXPECT_EQ(entry.activity->tool_call_id, expected) << given.value_or("<none>");
    }
}

TEST(CodexActivityEntry, StoresThePartsAsGivenWithAFreshSyntheticOrder) {
    const ChatActivityPatch patch{{}, "call_9", ChatPatchStatus::Completed};
    const CapturedBrowserMarkdown page{"# Page", "https://example.test/", "Page", 5};
    // Detail, body, patch, page and tool call id are passed in that order; the last three can each
    // be left out with nullopt. The padded detail shows that trimming applies to the tool call id
    // and not to this text.
    const auto first = build_activity_entry_with_metadata("e1", 1700, ChatTimelineActivityKind::Reasoning, "Thinking",
                                                          "  detail  ", std::nullopt, patch, page, std::nullopt);
    // This entry must be built after the first one, because the order comparison below expects the
    // earlier build to sort first, even across the two builders.
    const auto second = rows::build_activity_entry("e2", 1800, ChatTimelineActivityKind::Event, "Event", std::nullopt,
                                                   repeated("x", 300));
    EXPECT_EQ(first.kind, ChatTimelineEntryKind::Activity);
    EXPECT_EQ(first.id, "e1");
    EXPECT_EQ(first.timestamp, 1700);
    EXPECT_FALSE(first.turn);
    EXPECT_FALSE(first.attachments);
    EXPECT_FALSE(first.async_message);
    EXPECT_FALSE(first.operation_id);
    ASSERT_TRUE(first.activity);
    EXPECT_EQ(first.activity->activity_kind, ChatTimelineActivityKind::Reasoning);
    EXPECT_EQ(first.activity->title, "Thinking");
    EXPECT_EQ(first.activity->summary_text, "  detail  ");  // the caller bounds details, not the builder
    // Patch and page are compared as whole values, so a field lost or altered on the way into the
    // entry would show here.
    EXPECT_EQ(first.activity->patch, patch);
    EXPECT_EQ(first.activity->browser_capture, page);
    EXPECT_FALSE(first.activity->tool);
    EXPECT_FALSE(first.activity->marker_kind);
    EXPECT_FALSE(first.activity->plain_text);  // the presentation decides the format
    EXPECT_EQ(first.source_order.form(), TimelineSourceOrder::Form::Synthetic);
    EXPECT_LT(first.source_order, second.source_order);

    // Without patch, page or tool call id, but with the same preview and order rules.
    EXPECT_EQ(second.source_order.form(), TimelineSourceOrder::Form::Synthetic);
    // Of the 300 characters the preview keeps 240, while the stored output below keeps them all,
    // so shortening the preview must not touch the body.
    EXPECT_EQ(second.text, repeated("x", 240));
    EXPECT_EQ(second.activity->output_text, repeated("x", 300));
    EXPECT_FALSE(second.activity->patch);
    EXPECT_FALSE(second.activity->browser_capture);
    EXPECT_FALSE(second.activity->tool_call_id);
}

} // namespace
} // namespace tovalo::agents::codex::rows::text::activity_entries
