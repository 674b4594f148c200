/*
 * Checks the projection of one finished app-server thread item, given as JSON, to at most one
 * timeline entry. The settled helper supplies a fixed id prefix and a default timestamp, so the
 * tests vary only the item and read back the entry's id, text, order form and activity. Item types
 * end up as messages, reasoning rows, tool rows or event notices, and items that have no settled
 * row give an empty optional. Many tests run a table of cases and print the item's JSON on failure
 * to show which one broke.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/settled_item.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineEntryKind;
using chat::contracts::ChatToolOutputStatus;
using chat::contracts::CodexToolMark;
using chat::contracts::TimelineSourceOrder;
using nlohmann::json;

// The prefix "turn-7" and timestamp 42 are what an item without an id is named after, hence the
// "turn-7-42" in the expectations. Malformed JSON throws in json::parse before the projection is
// reached.
std::optional<ChatTimelineEntry> settled(const std::string& item, std::int64_t timestamp = 42) {
    return timeline_entry_from_app_server_item("turn-7", timestamp, json::parse(item));
}

// The tool name is a variant, so a name held as another alternative reads as nullopt here.
// Activity and tool are dereferenced unchecked; assert both before calling.
std::optional<std::string> tool_name_of(const ChatTimelineEntry& entry) {
    const auto* name = std::get_if<std::string>(&entry.activity->tool->tool_name);
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

TEST(SettledThreadItemProjection, EntryIdIsTheItemIdElseThePrefixAndTimestamp) {
    struct Case {
        std::string item;
        std::string id;
    };
    // Only an absent id falls back to prefix and timestamp. An id that is present is taken as it
    // is, even when empty or padded: "" stays "" and " r1 " keeps its spaces.
    const Case cases[] = {
        {R"({"type": "reasoning"})", "turn-7-42"},
        {R"({"type": "reasoning", "id": ""})", ""},
        {R"({"type": "reasoning", "id": " r1 "})", " r1 "},
        {R"({"type": "agentMessage", "text": "hi"})", "turn-7-42"},
        {R"({"type": "exitedReviewMode", "id": "x"})", "x"},
    };
    for (const auto& c : cases) {
        const auto entry = settled(c.item);
        ASSERT_TRUE(entry) << c.item;
        EXPECT_EQ(entry->id, c.id) << c.item;
        EXPECT_EQ(entry->timestamp, 42) << c.item;
    }
}

TEST(SettledThreadItemProjection, ItemsWithoutASettledRowGiveNothing) {
    // The list mixes known types that yield no row, an unknown type, an absent type, a type that
    // is not a string, and a top-level array. All of them must give an empty optional instead of
    // throwing. The imageView item is here because it has no path; with one it does give an entry.
    for (const char* item : {R"({"type": "commandExecution", "id": "c", "command": "ls"})", R"({"type": "foo"})",
                             R"({"id": "x"})", R"({"type": 5})", R"({"type": "subAgentActivity"})",
                             R"({"type": "collabAgentToolCall", "tool": "spawnAgent", "status": "failed"})",
                             R"({"type": "contextCompaction", "id": "c"})", R"({"type": "imageView"})", "[]"}) {
        EXPECT_FALSE(settled(item)) << item;
    }
}

TEST(SettledThreadItemProjection, ReasoningTakesTheSummaryElseTheContent) {
    struct Case {
        std::string item;
        std::optional<std::string> body;
        std::string text;
    };
    // Parts are joined with a line break, so ["a", "b"] becomes "a\nb". The summary wins while it
    // has visible text: an empty list and a list of only spaces both fall through to the content.
    // With neither, the body is absent and the entry text falls back to the title.
    const Case cases[] = {
        {R"({"type": "reasoning", "summary": ["a", "b"], "content": ["c"]})", "a\nb", "a\nb"},
        {R"({"type": "reasoning", "summary": [], "content": ["c1", "c2"]})", "c1\nc2", "c1\nc2"},
        {R"({"type": "reasoning", "summary": ["  "], "content": ["c"]})", "c", "c"},
        {R"({"type": "reasoning"})", std::nullopt, "Reasoning"},
    };
    for (const auto& c : cases) {
        const auto entry = settled(c.item);
        ASSERT_TRUE(entry && entry->activity) << c.item;
        EXPECT_EQ(entry->activity->title, "Reasoning");
        EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::Reasoning);
        EXPECT_EQ(entry->activity->output_text, c.body) << c.item;
        EXPECT_FALSE(entry->activity->summary_text);
        EXPECT_EQ(entry->text, c.text) << c.item;
        // Reasoning rows carry a synthetic order, unlike agent messages, web searches and tool
        // calls, which are checked for a live one.
        EXPECT_EQ(entry->source_order.form(), TimelineSourceOrder::Form::Synthetic);
    }
}

TEST(SettledThreadItemProjection, AgentMessageKeepsItsTextAsSent) {
    // An agent message without text still gives an entry with an empty text; it is not dropped
    // like an image view without a path.
    const auto missing = settled(R"({"type": "agentMessage", "id": "m1"})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, ChatTimelineEntryKind::AgentReply);
    EXPECT_EQ(missing->text, "");
    EXPECT_EQ(missing->item_id, "m1");
    EXPECT_TRUE(missing->source_order.is_live());
    EXPECT_FALSE(missing->activity);

    // Leading and trailing blanks and the line break survive, since the text is passed on
    // untrimmed. Without an id in the item, item_id stays absent even though the entry's own id
    // gets the fallback.
    const auto spaced = settled(R"({"type": "agentMessage", "text": "  two words \n"})");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->text, "  two words \n");
    EXPECT_FALSE(spaced->item_id);
    EXPECT_FALSE(spaced->async_message);

    // Async delivery together with its questions fills async_message; the plain message above
    // leaves it absent.
    const auto async = settled(R"({"type": "agentMessage", "text": "q", "delivery": "async",
                                   "questions": [{"title": "Which?"}]})");
    ASSERT_TRUE(async && async->async_message);
    ASSERT_EQ(async->async_message->questions.size(), 1U);
    EXPECT_EQ(async->async_message->questions[0].title, "Which?");
}

TEST(SettledThreadItemProjection, UserMessageUsesItsClientId) {
    // The client id is trimmed and takes precedence over the item id: " op-1 " gives
    // "user-message::op-1", and "u1" is not used for the entry id.
    const auto entry = settled(R"({"type": "userMessage", "id": "u1", "clientId": " op-1 ",
                                   "content": [{"type": "text", "text": "hello"}]})");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, ChatTimelineEntryKind::UserMessage);
    EXPECT_EQ(entry->id, "user-message::op-1");
    EXPECT_EQ(entry->text, "hello");
}

TEST(SettledThreadItemProjection, PlanIsAMarkedReasoningRow) {
    // The plan arrives as JSON encoded inside the text string, which is why its quotes are
    // escaped. The Plan mark on the tool is what tells this row from ordinary reasoning, as both
    // share the Reasoning activity kind.
    const auto entry = settled(
        R"({"type": "plan", "id": "p1", "text": "{\"plan\":[{\"step\":\"Write\",\"status\":\"completed\"}]}"})");
    ASSERT_TRUE(entry && entry->activity && entry->activity->tool);
    EXPECT_EQ(entry->activity->title, "Plan updated");
    EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::Reasoning);
    EXPECT_EQ(entry->activity->tool->codex_mark, CodexToolMark::Plan);
    EXPECT_EQ(entry->source_order.form(), TimelineSourceOrder::Form::Synthetic);

    // Without text there is no body, yet the row and its tool remain, and the entry text takes the
    // title.
    const auto bare = settled(R"({"type": "plan"})");
    ASSERT_TRUE(bare && bare->activity->tool);
    EXPECT_EQ(bare->text, "Plan updated");
    EXPECT_FALSE(bare->activity->output_text);
}

TEST(SettledThreadItemProjection, WebSearchCarriesQueryReportAndFacts) {
    const auto entry = settled(R"({"type": "webSearch", "id": "w1", "query": "tovalo docs",
                                   "results": [{"title": "Docs", "url": "https://example.test/docs"}]})");
    ASSERT_TRUE(entry && entry->activity);
    EXPECT_EQ(entry->activity->title, "Web search");
    EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
    EXPECT_EQ(entry->activity->summary_text, "tovalo docs");
    ASSERT_TRUE(entry->activity->output_text);
    // Only the presence of the result title is checked, so the layout of the report can change
    // without breaking this test.
    EXPECT_NE(entry->activity->output_text->find("Docs"), std::string::npos);
    EXPECT_EQ(entry->activity->tool_call_id, "w1");
    ASSERT_TRUE(entry->activity->tool);
    EXPECT_EQ(entry->activity->tool->category, chat::contracts::ChatToolCategory::WebSearch);
    EXPECT_TRUE(entry->source_order.is_live());

    // With neither query nor results the row still appears under its title, but has no summary and
    // no tool. Code that reads such a row must not assume a tool.
    const auto nothing_searched = settled(R"({"type": "webSearch", "id": "w2"})");
    ASSERT_TRUE(nothing_searched);
    EXPECT_FALSE(nothing_searched->activity->summary_text);
    EXPECT_FALSE(nothing_searched->activity->tool);
    EXPECT_EQ(nothing_searched->activity->title, "Web search");
}

TEST(SettledThreadItemProjection, ImageGenerationShowsTheImageElseItsStatus) {
    struct Case {
        std::string item;
        std::optional<std::string> attachment_path;  // "" for a written data URL
        std::string text;                           // message text or activity title
        std::optional<std::string> body;
    };
    // The image source is looked up in order: a non-blank savedPath wins over result, and a blank
    // one gives way to the trimmed result. With no usable image the status picks the title: error
    // and failed mean failure, completed and succeeded mean generated, anything else means
    // finished. The match is case-sensitive, so "Completed" only reads as finished, and an absent
    // status is reported as unknown.
    const Case cases[] = {
        {R"({"type": "imageGeneration", "savedPath": "/tmp/gen.png", "result": "AAAA", "revisedPrompt": "a cat"})",
         "/tmp/gen.png", "a cat", std::nullopt},
        {R"({"type": "imageGeneration", "savedPath": "  ", "result": " https://example.test/i.png "})",
         "https://example.test/i.png", "", std::nullopt},
        {R"({"type": "imageGeneration", "result": "iVBORw0KGgo="})", "", "", std::nullopt},
        {R"({"type": "imageGeneration", "status": "error"})", std::nullopt, "Image generation failed",
         "Image status: error. No displayable image result was returned."},
        {R"({"type": "imageGeneration", "status": "failed", "result": "  "})", std::nullopt, "Image generation failed",
         "Image status: failed. No displayable image result was returned."},
        {R"({"type": "imageGeneration", "status": "completed"})", std::nullopt, "Image generated",
         "Image status: completed. No displayable image result was returned."},
        {R"({"type": "imageGeneration", "status": "succeeded"})", std::nullopt, "Image generated",
         "Image status: succeeded. No displayable image result was returned."},
        {R"({"type": "imageGeneration", "status": "Completed"})", std::nullopt, "Image generation finished",
         "Image status: Completed. No displayable image result was returned."},
        {R"({"type": "imageGeneration"})", std::nullopt, "Image generation finished",
         "Image status: unknown. No displayable image result was returned."},
    };
    for (const auto& c : cases) {
        const auto entry = settled(c.item);
        ASSERT_TRUE(entry) << c.item;
        // A displayable image makes the entry an agent reply with one attachment; without one it
        // is an activity row. The optional path in the case selects which of the two shapes is
        // checked.
        if (c.attachment_path) {
            EXPECT_EQ(entry->kind, ChatTimelineEntryKind::AgentReply) << c.item;
            EXPECT_EQ(entry->text, c.text) << c.item;
            ASSERT_TRUE(entry->attachments && entry->attachments->size() == 1U) << c.item;
            const auto& attachment = entry->attachments->front();
            EXPECT_EQ(attachment.source, chat::contracts::ChatTimelineAttachmentSource::ToolResult);
            if (c.attachment_path->empty()) {
                // Bare base64 became a PNG data URL, stored as a file of ours.
                EXPECT_EQ(attachment.mime_type, "image/png") << c.item;
                // The file name starts with the entry id, here the fallback "turn-7-42" because
                // the item has none.
                EXPECT_EQ(attachment.name, "turn-7-42-generated-image.png") << c.item;
                EXPECT_TRUE(std::filesystem::is_regular_file(attachment.path)) << c.item;
            } else {
                EXPECT_EQ(attachment.path, *c.attachment_path) << c.item;
            }
        } else {
            ASSERT_TRUE(entry->activity) << c.item;
            EXPECT_EQ(entry->activity->title, c.text) << c.item;
            EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
            EXPECT_EQ(entry->activity->output_text, c.body) << c.item;
        }
    }
    // In a failed generation the revised prompt becomes both the summary and the entry text, where
    // a successful one uses it as the message text.
    const auto with_prompt = settled(R"({"type": "imageGeneration", "status": "failed", "revisedPrompt": "a dog"})");
    ASSERT_TRUE(with_prompt && with_prompt->activity);
    EXPECT_EQ(with_prompt->activity->summary_text, "a dog");
    EXPECT_EQ(with_prompt->text, "a dog");
}

TEST(SettledThreadItemProjection, ImageViewAttachesThePath) {
    const auto entry = settled(R"({"type": "imageView", "id": "v1", "path": "/work/shot.png"})");
    ASSERT_TRUE(entry && entry->attachments);
    EXPECT_EQ(entry->kind, ChatTimelineEntryKind::AgentReply);
    EXPECT_EQ(entry->text, "");
    // The item has the id "v1", but item_id stays absent; agent messages, in contrast, do carry
    // theirs.
    EXPECT_FALSE(entry->item_id);
    EXPECT_EQ(entry->attachments->front().path, "/work/shot.png");
    EXPECT_EQ(entry->attachments->front().source, chat::contracts::ChatTimelineAttachmentSource::ToolResult);
}

TEST(SettledThreadItemProjection, ReviewModeNotices) {
    struct Case {
        std::string item;
        std::string title;
        std::optional<std::string> detail;
        std::string text;
    };
    // The review text is kept with its spaces, and serves as summary and as entry text. When it is
    // absent the summary is empty of value and the entry text repeats the title, so the notice
    // still has something to show.
    const Case cases[] = {
        {R"({"type": "enteredReviewMode", "review": " diff "})", "Entered review mode", " diff ", " diff "},
        {R"({"type": "exitedReviewMode", "review": "done"})", "Exited review mode", "done", "done"},
        {R"({"type": "exitedReviewMode"})", "Exited review mode", std::nullopt, "Exited review mode"},
    };
    for (const auto& c : cases) {
        const auto entry = settled(c.item);
        ASSERT_TRUE(entry && entry->activity) << c.item;
        EXPECT_EQ(entry->activity->title, c.title);
        EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::Event);
        EXPECT_EQ(entry->activity->summary_text, c.detail) << c.item;
        EXPECT_FALSE(entry->activity->output_text);
        EXPECT_EQ(entry->text, c.text) << c.item;
    }
}

TEST(SettledThreadItemProjection, ToolCallsNamedAndJudged) {
    struct Case {
        std::string item;
        std::optional<std::string> name;
        ChatToolOutputStatus status;
        std::optional<std::string> result;
        std::optional<std::string> error;
        std::optional<std::string> request;
    };
    // The name is "server.tool" when both exist, else the tool, the name or the trimmed query, and
    // the item type as last resort. The status is trimmed and compared without case, so " Rejected
    // " counts as declined, even with an error present. An error or success=false gives Error, and
    // otherwise these cases give Success. A null contentItems is skipped in favour of result.
    // Object arguments are printed with an indent of two, while string arguments and outputs are
    // trimmed.
    const Case cases[] = {
        {R"({"type": "mcpToolCall", "id": "t1", "server": "docs", "tool": "lookup", "arguments": {"q": 1},
             "result": "found"})",
         "docs.lookup", ChatToolOutputStatus::Success, "found", std::nullopt, "{\n  \"q\": 1\n}"},
        {R"({"type": "dynamicToolCall", "id": "t2", "status": "DECLINED"})", "dynamicToolCall",
         ChatToolOutputStatus::Declined, std::nullopt, std::nullopt, std::nullopt},
        {R"({"type": "dynamicToolCall", "id": "t3", "status": " Rejected ", "error": "no"})", "dynamicToolCall",
         ChatToolOutputStatus::Declined, std::nullopt, "no", std::nullopt},
        {R"({"type": "functionCallOutput", "query": " find x ", "error": "boom"})", "find x",
         ChatToolOutputStatus::Error, std::nullopt, "boom", std::nullopt},
        {R"({"type": "mcpToolCall", "tool": "t", "success": false, "output": "  partial  "})", "t",
         ChatToolOutputStatus::Error, "partial", std::nullopt, std::nullopt},
        {R"({"type": "dynamicToolCall", "name": "n", "contentItems": null, "result": "r", "arguments": "  a  "})", "n",
         ChatToolOutputStatus::Success, "r", std::nullopt, "a"},
    };
    for (const auto& c : cases) {
        const auto entry = settled(c.item);
        ASSERT_TRUE(entry && entry->activity && entry->activity->tool) << c.item;
        const auto& tool = *entry->activity->tool;
        // The title stays empty and output_text absent because name, result and error travel in
        // the tool and its exchange.
        EXPECT_EQ(entry->activity->title, "") << c.item;
        EXPECT_EQ(entry->activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
        EXPECT_FALSE(entry->activity->output_text) << c.item;
        EXPECT_EQ(tool_name_of(*entry), c.name) << c.item;
        EXPECT_EQ(tool.output_status, c.status) << c.item;
        ASSERT_TRUE(tool.exchange) << c.item;
        const auto* result = std::get_if<std::string>(&tool.exchange->result);
        EXPECT_EQ(result ? std::optional<std::string>(*result) : std::nullopt, c.result) << c.item;
        // A result of some other alternative would also read as nullopt above, so an absent result
        // is pinned to monostate separately.
        if (!c.result) EXPECT_TRUE(std::holds_alternative<std::monostate>(tool.exchange->result)) << c.item;
        EXPECT_EQ(tool.exchange->error, c.error) << c.item;
        EXPECT_EQ(tool.exchange->arguments, c.request) << c.item;
        EXPECT_FALSE(tool.codex_mark) << c.item;
    }
    // A title inside the arguments becomes the row's summary, so the reader sees "Open the report"
    // beside the tool name.
    const auto with_id = settled(R"({"type": "mcpToolCall", "id": "t9", "tool": "x",
                                     "arguments": {"title": "Open the report"}})");
    ASSERT_TRUE(with_id);
    EXPECT_EQ(with_id->activity->tool_call_id, "t9");
    EXPECT_EQ(with_id->activity->summary_text, "Open the report");
    EXPECT_TRUE(with_id->source_order.is_live());
}

TEST(SettledThreadItemProjection, LongToolArgumentsAreBounded) {
    // Built in code rather than as a literal, so it bypasses the settled helper and passes its own
    // prefix and timestamp.
    json item = {{"type", "dynamicToolCall"}, {"tool", "write"}, {"arguments", std::string(5000, 'a')}};
    const auto entry = timeline_entry_from_app_server_item("p", 1, item);
    ASSERT_TRUE(entry && entry->activity->tool && entry->activity->tool->exchange);
    const auto& request = entry->activity->tool->exchange->arguments;
    ASSERT_TRUE(request);
    // The 5000 characters must shrink to at most 3500, and the limit covers the truncation note as
    // well as the kept text. The start of the arguments survives, as the next check shows.
    EXPECT_LE(request->size(), 3500U);
    EXPECT_TRUE(request->starts_with("aaaa"));
    EXPECT_NE(request->find("truncated"), std::string::npos);
}

TEST(SettledThreadItemProjection, FileChangesAndEventsGoThroughTheirOwnRows) {
    // The remaining item types are checked only by one or two telling fields each, enough to show
    // that they reach a row of their own. A file change must carry a patch, and its item id
    // becomes the tool call id.
    const auto changes = settled(R"({"type": "fileChange", "id": "f1",
                                     "changes": [{"path": "a.txt", "kind": {"type": "add"}, "diff": "x\n"}]})");
    ASSERT_TRUE(changes && changes->activity && changes->activity->patch);
    EXPECT_EQ(changes->activity->title, "File changes");
    EXPECT_EQ(changes->activity->tool_call_id, "f1");

    // The duration is given in milliseconds and shown in seconds: 2000 becomes "Waited 2 seconds".
    // This item also has no id, so it gets the fallback one.
    const auto sleep = settled(R"({"type": "sleep", "durationMs": 2000})");
    ASSERT_TRUE(sleep);
    EXPECT_EQ(sleep->activity->title, "Waited 2 seconds");
    EXPECT_EQ(sleep->id, "turn-7-42");

    // The number of turns goes into the summary, not into the title.
    const auto rollback = settled(R"({"type": "threadRolledBack", "id": "rb", "numTurns": 3})");
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->activity->summary_text, "Removed 3 turns");

    const auto hook = settled(R"({"type": "hookPrompt", "fragments": [{"text": "check"}]})");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->activity->title, "Hook prompt");
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
