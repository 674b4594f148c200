/*
 * Builds the finished form of an item: timeline_entry_from_app_server_item reads the type, settles
 * the entry id and hands both to one builder per type. The live projection calls it for completed
 * items and also borrows the id and web search helpers for its running rows, while file changes go
 * the other way and are built there. Replies and images become agent messages, most other types
 * become activities. Tool marks are not set here; the live projection adds them to the lists it
 * returns.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/settled_item.hpp"

#include "agents/codex/history/timeline/items/thread_items/actions/tool_lifecycle.hpp"
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"
#include "agents/codex/history/timeline/items/thread_items/collaboration.hpp"
#include "agents/codex/history/timeline/items/thread_items/events.hpp"
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"
#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"
#include "agents/codex/history/timeline/items/thread_items/settled/user_message_entry.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"
#include "agents/codex/rows/text/web_search.hpp"
#include "chat/timeline/attachments/attachments.hpp"
#include "chat/timeline/browser_markdown/captured_browser_markdown.hpp"
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineTool;
using rows::text::activity_entries::build_activity_entry_with_metadata;
namespace tool_lifecycle = actions::tool_lifecycle;

namespace {

// Turns a blank name into none, so that the chain of fallbacks for a tool name moves on to the
// next source.
std::optional<std::string> settled_trimmed_name(std::optional<std::string> name) {
    if (!name) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

ChatTimelineEntry settled_agent_message_entry(std::string id, std::int64_t timestamp, const nlohmann::json& item) {
    ChatTimelineEntry entry;
    entry.kind = chat::contracts::ChatTimelineEntryKind::AgentReply;
    entry.id = std::move(id);
    // A message without text still gives an entry, with an empty text.
    entry.text = fields::string_field(item, "text").value_or(std::string());
    entry.item_id = fields::string_field(item, "id");
    // Tests for the presence of a list, not for questions in it: an "async" message without
    // questions is marked too.
    if (auto questions = fields::async_agent_message_field(item)) {
        entry.async_message = chat::contracts::ChatAsyncAgentMessage{std::move(*questions)};
    }
    entry.timestamp = timestamp;
    entry.source_order = chat::contracts::TimelineSourceOrder::next_live();
    return entry;
}

// Carries the same mark as the running plan row, so both forms of a plan are recognised alike.
ChatTimelineEntry settled_plan_entry(std::string id, std::int64_t timestamp, const nlohmann::json& item) {
    auto entry = build_reasoning_entry(std::move(id), timestamp, "Plan updated", fields::string_field(item, "text"));
    if (entry.activity) {
        if (!entry.activity->tool) entry.activity->tool = ChatTimelineTool{};
        entry.activity->tool->codex_mark = chat::contracts::CodexToolMark::Plan;
    }
    return entry;
}

// Shares query and tool with the running row through described_web_search; the finished row adds
// the details as its body and counts as tool output instead of a tool call.
ChatTimelineEntry settled_web_search_entry(std::string id, std::int64_t timestamp, const nlohmann::json& item) {
    auto [query, tool] = described_web_search(item);
    auto entry = builders::build_activity_entry_with_tool_call_id(
        std::move(id), timestamp, ChatTimelineActivityKind::ToolOutput, "Web search", std::move(query),
        rows::text::web_search::extract_web_search_details(item), fields::string_field(item, "id"));
    entry.activity->tool = std::move(tool);
    return entry;
}

// "savedPath" as sent; else "result" trimmed, a link or path as it is and bare
// base64 as a PNG data URL.
std::optional<std::string> settled_image_source(const nlohmann::json& item) {
    // A blank "savedPath" does not count as a source, so the search goes on to "result".
    if (auto saved = fields::string_field(item, "savedPath"); saved && !utils::text::is_blank(*saved)) return saved;
    const auto result = fields::string_field(item, "result");
    if (!result) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*result);
    if (trimmed.empty()) return std::nullopt;
    // These three tests must precede the base64 case, which takes whatever is left: "QUJD" becomes
    // "data:image/png;base64,QUJD", while text starting with "data:" is returned unchanged.
    if (trimmed.starts_with("data:") || trimmed.find("://") != std::string_view::npos || trimmed.starts_with('/')) {
        return std::string(trimmed);
    }
    return fmt::format("data:image/png;base64,{}", trimmed);
}

// Collects name, exchange and status into one tool and attaches it last, after either builder has
// made the entry. The title is left empty; the readable part is the action title in the detail.
ChatTimelineEntry settled_tool_call_entry(std::string id, std::int64_t timestamp, const nlohmann::json& item,
                                          const std::string& type) {
    // The first non-blank source wins: the protocol name, then "query", then the item's type. A
    // "functionCallOutput" without the first two is thus named "functionCallOutput".
    auto name = settled_trimmed_name(tool_lifecycle::tool_item_protocol_name(item));
    if (!name) name = settled_trimmed_name(fields::string_field(item, "query"));
    if (!name) name = settled_trimmed_name(type);

    chat::contracts::ChatToolExchange exchange;
    if (auto result = tool_lifecycle::tool_item_value(item, tool_lifecycle::kToolResultKeys)) {
        exchange.result = std::move(*result);
    }
    // Result and error are read independently, so an item that has both keeps both.
    exchange.error = tool_lifecycle::tool_item_value(item, tool_lifecycle::kToolErrorKeys);
    if (auto arguments = tool_lifecycle::tool_item_arguments(item)) {
        // Arguments are trimmed before they are bounded, so surrounding blanks do not use up the
        // character limit.
        exchange.arguments = chat::timeline::browser_markdown::tool_payload_safety::bounded_text(
            utils::text::trim(*arguments), tool_lifecycle::kToolTextMaxChars);
    }

    ChatTimelineTool tool;
    if (name) tool.tool_name = std::move(*name);
    tool.exchange = std::move(exchange);
    // Declined is tested first, so a refused call that also counts as an error is shown as
    // declined.
    tool.output_status = tool_lifecycle::tool_item_is_declined(item)  ? chat::contracts::ChatToolOutputStatus::Declined
                         : tool_lifecycle::tool_item_has_error(item) ? chat::contracts::ChatToolOutputStatus::Error
                                                                     : chat::contracts::ChatToolOutputStatus::Success;

    auto detail = tool_lifecycle::tool_item_action_title(item);
    auto call_id = fields::string_field(item, "id");
    std::optional<chat::contracts::CapturedBrowserMarkdown> capture;
    // Only items recognised as the user's browser tool are searched for captured Markdown; finding
    // none is fine and leads to the plain entry below.
    if (tool_lifecycle::is_user_browser_tool_item(item)) {
        capture = chat::timeline::browser_markdown::captured_browser_markdown_from_value(item, timestamp);
    }
    // The two builders differ in that only the first takes a capture. Just one branch runs, so
    // `id`, `detail` and `call_id` are each moved once.
    auto entry = capture ? build_activity_entry_with_metadata(std::move(id), timestamp,
                                                              ChatTimelineActivityKind::ToolOutput, std::string(),
                                                              std::move(detail), std::nullopt, std::nullopt,
                                                              std::move(capture), std::move(call_id))
                         : builders::build_activity_entry_with_tool_call_id(
                               std::move(id), timestamp, ChatTimelineActivityKind::ToolOutput, std::string(),
                               std::move(detail), std::nullopt, std::move(call_id));
    // Replaces the tool as a whole, so anything the builder put there is gone.
    entry.activity->tool = std::move(tool);
    return entry;
}

} // namespace

// The fallback for prefix "t7" and timestamp 1200 is "t7-1200". An item without an id therefore
// keeps its row from running to completed only if both calls pass the same prefix and timestamp.
std::string item_entry_id(std::string_view id_prefix, std::int64_t timestamp, const nlohmann::json& item) {
    if (auto id = fields::string_field(item, "id")) return std::move(*id);
    return fmt::format("{}-{}", id_prefix, timestamp);
}

std::pair<std::optional<std::string>, std::optional<ChatTimelineTool>> described_web_search(
    const nlohmann::json& item) {
    auto facts = rows::text::web_search::web_search_facts(item);
    // A tool without a query, subject or address would describe nothing, so both halves come back
    // empty. One of the three is enough: a subject alone gives no query but does give the tool.
    if (!facts.query && !facts.tool.subject && !facts.tool.url) return {std::nullopt, std::nullopt};
    return {std::move(facts.query), std::move(facts.tool)};
}

ChatTimelineEntry build_reasoning_entry(std::string id, std::int64_t timestamp, std::string title,
                                        std::optional<std::string> body) {
    return build_activity_entry_with_metadata(std::move(id), timestamp, ChatTimelineActivityKind::Reasoning,
                                              std::move(title), std::nullopt, std::move(body), std::nullopt,
                                              std::nullopt, std::nullopt);
}

// Shared by viewed and generated images: both are agent messages with exactly one attachment, the
// shape the stored-image check in pasted_files looks for.
ChatTimelineEntry image_attachment_entry(std::string id, std::int64_t timestamp, std::string text,
                                         chat::contracts::ChatTimelineAttachment attachment) {
    ChatTimelineEntry entry;
    entry.kind = chat::contracts::ChatTimelineEntryKind::AgentReply;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.attachments = std::vector<chat::contracts::ChatTimelineAttachment>{std::move(attachment)};
    entry.timestamp = timestamp;
    entry.source_order = chat::contracts::TimelineSourceOrder::next_live();
    return entry;
}

// Gives no entry when the path is missing or no attachment can be built from it; unlike a
// generated image, a viewed one has no fallback row.
std::optional<ChatTimelineEntry> image_view_entry_from_app_server_item(std::string id, std::int64_t timestamp,
                                                                       const nlohmann::json& item) {
    const auto path = fields::string_field(item, "path");
    if (!path) return std::nullopt;
    // The attachment id is derived from the entry id, for example "i3-image-view" for "i3", so
    // `id` must still be whole here and is moved only afterwards.
    auto attachment = chat::timeline::attachments::build_image_attachment(
        *path, fmt::format("{}-image-view", id), chat::contracts::ChatTimelineAttachmentSource::ToolResult);
    if (!attachment) return std::nullopt;
    return image_attachment_entry(std::move(id), timestamp, std::string(), std::move(*attachment));
}

// Prefers a message that shows the image and otherwise reports the outcome as an activity, so a
// finished generation gives an entry even without a usable image.
std::optional<ChatTimelineEntry> image_generation_entry_from_app_server_item(std::string id, std::int64_t timestamp,
                                                                             const nlohmann::json& item) {
    if (const auto source = settled_image_source(item)) {
        auto attachment = chat::timeline::attachments::build_image_attachment(
            *source, fmt::format("{}-generated-image", id), chat::contracts::ChatTimelineAttachmentSource::ToolResult);
        // `id` is moved only in this branch, which returns, so the fallback below still has it.
        if (attachment) {
            return image_attachment_entry(std::move(id), timestamp,
                                          fields::string_field(item, "revisedPrompt").value_or(std::string()),
                                          std::move(*attachment));
        }
    }
    // The title follows the status, not the missing image: "succeeded" still reads "Image
    // generated", and the body says that nothing can be displayed. No status, or one outside the
    // two pairs, reads "Image generation finished".
    const std::string status = fields::string_field(item, "status").value_or("unknown");
    const char* title = status == "completed" || status == "succeeded" ? "Image generated"
                        : status == "failed" || status == "error"      ? "Image generation failed"
                                                                       : "Image generation finished";
    return build_activity_entry_with_metadata(
        std::move(id), timestamp, ChatTimelineActivityKind::ToolOutput, title,
        fields::string_field(item, "revisedPrompt"),
        fmt::format("Image status: {}. No displayable image result was returned.", status), std::nullopt,
        std::nullopt, std::nullopt);
}

// Entering and leaving review mode differ only in the title passed in; the "review" text becomes
// the detail.
ChatTimelineEntry review_mode_entry_from_app_server_item(std::string id, std::int64_t timestamp,
                                                         const nlohmann::json& item, std::string title) {
    return build_activity_entry_with_metadata(std::move(id), timestamp, ChatTimelineActivityKind::Event,
                                              std::move(title), fields::string_field(item, "review"), std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt);
}

// Treats the item as finished whatever its state. A direct caller gets dynamic tool calls without
// the suppression and plan rows of the live projection, and entries without its mark pass. Types
// without a branch, such as "commandExecution" and "contextCompaction", give none.
std::optional<ChatTimelineEntry> timeline_entry_from_app_server_item(std::string_view id_prefix,
                                                                     std::int64_t timestamp,
                                                                     const nlohmann::json& item) {
    const auto type = fields::string_field(item, "type");
    // The order matters: at() throws on a missing key, and the first test ensures that there is
    // one. The second accepts only a type that is a JSON string.
    if (!type || !item.at("type").is_string()) return std::nullopt;
    std::string id = item_entry_id(id_prefix, timestamp, item);

    if (*type == "userMessage") return user_message_entry(std::move(id), timestamp, item);
    if (*type == "agentMessage") return settled_agent_message_entry(std::move(id), timestamp, item);
    if (*type == "reasoning") {
        // The same choice of summary before content as in the running row, so the body does not
        // switch source when the item completes.
        auto body = fields::text_array_field(item, "summary");
        if (!body) body = fields::text_array_field(item, "content");
        return build_reasoning_entry(std::move(id), timestamp, "Reasoning", std::move(body));
    }
    if (*type == "plan") return settled_plan_entry(std::move(id), timestamp, item);
    if (*type == "webSearch") return settled_web_search_entry(std::move(id), timestamp, item);
    if (*type == "imageView") return image_view_entry_from_app_server_item(std::move(id), timestamp, item);
    if (*type == "imageGeneration") return image_generation_entry_from_app_server_item(std::move(id), timestamp, item);
    if (*type == "enteredReviewMode") {
        return review_mode_entry_from_app_server_item(std::move(id), timestamp, item, "Entered review mode");
    }
    if (*type == "exitedReviewMode") {
        return review_mode_entry_from_app_server_item(std::move(id), timestamp, item, "Exited review mode");
    }
    if (*type == "mcpToolCall" || *type == "dynamicToolCall" || *type == "functionCallOutput") {
        return settled_tool_call_entry(std::move(id), timestamp, item, *type);
    }
    // Takes the prefix instead of `id` because the live function derives the same id itself;
    // passing true makes an item without a status count as completed.
    if (*type == "fileChange") return live::file_change_live_entry(id_prefix, timestamp, item, true);
    if (*type == "interAgentCommunication") {
        return collaboration::inter_agent_communication_entry(timestamp, item);
    }
    if (*type == "sleep") return events::sleep_entry(id_prefix, timestamp, item, true);
    if (*type == "hookPrompt") return events::hook_prompt_entry(id_prefix, timestamp, item);
    if (*type == "threadRolledBack") return events::thread_rolled_back_entry(timestamp, item);
    return std::nullopt;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
