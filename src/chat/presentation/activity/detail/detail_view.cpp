/*
 * Makes the detail pane of an activity entry, or none when there is nothing to show. The builder
 * first decides whether the summary may stand in for the text, then picks the content from a fixed
 * ladder of sources, and drops the result if it is blank. The ladder runs from live plan to
 * verbatim tool text, tool output, formatted tool call and plain canonical text. The earlier steps
 * can end the search without a detail instead of passing the entry on, so their order matters.
 * Title, link and capture are added last.
 */
#include "chat/presentation/activity/detail/detail_view.hpp"

#include "chat/presentation/activity/live_plan/live_plan.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/timeline/tools/detail.hpp"
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <utility>
#include <variant>

namespace tovalo::chat::presentation::activity::detail::detail_view {

namespace {

using models::blocks::ChatPresentationDetailFormat;
using chat::timeline::browser_markdown::tool_payload_safety::bounded_text;

// What the ladder hands to the builder. The verbatim flag keeps leading and trailing whitespace in
// the final view; without it the text is trimmed.
struct Content {
    std::string text;
    ChatPresentationDetailFormat format = ChatPresentationDetailFormat::Plaintext;
    std::optional<std::string> language_hint{};
    bool verbatim = false;  // kept as bounded, not trimmed
};

bool is_tool_label(std::optional<DetailSourceKind> kind) {
    return kind == DetailSourceKind::ToolCall || kind == DetailSourceKind::ToolOutput;
}

// The summary may replace the text only when a browser capture exists, or when a tool call or
// output names a URL. In all other cases an entry without text gets no detail from its summary.
bool summary_usable(std::optional<DetailSourceKind> kind, const std::optional<contracts::CapturedBrowserMarkdown>& capture,
                    const std::optional<contracts::ChatTimelineTool>& tool) {
    return capture.has_value() || (is_tool_label(kind) && tool && tool->url);
}

// Only an explicit true gives plain text; an absent flag gives Markdown. The last step of the
// ladder therefore checks for an absent flag before it calls this.
ChatPresentationDetailFormat markdown_unless_plain(std::optional<bool> plain_text) {
    return plain_text == true ? ChatPresentationDetailFormat::Plaintext : ChatPresentationDetailFormat::Markdown;
}

// None: the entry gets no detail at all.
std::optional<Content> choose_content(const std::optional<std::string>& summary, const std::optional<std::string>& text,
                                      std::optional<bool> plain_text,
                                      const std::optional<contracts::ChatLivePlan>& live_plan,
                                      std::optional<DetailSourceKind> kind, bool use_summary,
                                      const std::optional<contracts::ChatTimelineTool>& tool) {
    // Text that is present wins here even if it is blank. When neither source applies, the empty
    // text is chosen again, which lets the reference bind to a parameter without a copy.
    const std::optional<std::string>& source = text ? text : (use_summary ? summary : text);
    if (live_plan) {
        return Content{live_plan::format_live_plan_for_detail_view(*live_plan), ChatPresentationDetailFormat::Markdown};
    }
    if (tool && tool->verbatim_detail) {
        if (!source) return std::nullopt;
        auto bounded = bounded_text(*source, kDetailMaxChars);
        if (!bounded) return std::nullopt;
        std::optional<std::string> hint;
        // An absent flag still allows the hint, only an explicit false blocks it. A call with JSON
        // arguments and no flag is thus Markdown with a json hint.
        if (kind == DetailSourceKind::ToolCall && plain_text != false && tool->json_arguments) hint = "json";
        return Content{std::move(*bounded), markdown_unless_plain(plain_text), std::move(hint), true};
    }
    // Blank output skips this step and can still reach the summary at the end of the ladder. Once
    // taken, the step is final: if formatting gives nothing, there is no detail. The plain text
    // flag plays no part.
    if (kind == DetailSourceKind::ToolOutput && text && !utils::text::is_blank(*text)) {
        const std::string decoded = chat::timeline::tool_output::decode_tool_output_container(utils::text::trim(*text));
        auto content = formatted_tool_output_content(decoded);
        if (!content) return std::nullopt;
        return Content{std::move(*content), ChatPresentationDetailFormat::Plaintext};
    }
    if (kind == DetailSourceKind::ToolCall) {
        // A call that the formatter does not handle goes on to the canonical text below, but a
        // formatted one that bounded_text refuses ends without a detail.
        if (auto call = timeline::tools::detail::format_tool_call_detail(tool, source)) {
            auto bounded = bounded_text(call->content, kDetailMaxChars);
            if (!bounded) return std::nullopt;
            return Content{std::move(*bounded), call->format, std::move(call->language_hint)};
        }
    }
    std::optional<std::string> canonical;
    if (text) canonical = models::text::canonicalize_presentation_text(*text);
    // Unlike the source chosen at the top, this also turns to the summary when text is present but
    // its canonical form is empty.
    if (!canonical && use_summary && summary) canonical = models::text::canonicalize_presentation_text(*summary);
    if (!canonical) return std::nullopt;
    ChatPresentationDetailFormat format = plain_text.has_value() ? markdown_unless_plain(plain_text)
                                          : kind == DetailSourceKind::Reasoning ? ChatPresentationDetailFormat::Markdown
                                                                                : ChatPresentationDetailFormat::Plaintext;
    return Content{std::move(*canonical), format};
}

// Only a tool without a name gets a generic title. An unnamed declined output reads "Tool
// declined", while an entry with no tool or a named one keeps the title it was given.
std::string detail_title(std::string_view title, std::optional<DetailSourceKind> kind,
                         const std::optional<contracts::ChatTimelineTool>& tool) {
    if (!tool || !std::holds_alternative<contracts::ChatToolUnnamed>(tool->tool_name)) return std::string(title);
    if (kind == DetailSourceKind::ToolOutput) {
        switch (tool->output_status) {
        case contracts::ChatToolOutputStatus::Success: return "Tool result";
        case contracts::ChatToolOutputStatus::Error: return "Tool error";
        case contracts::ChatToolOutputStatus::Declined: return "Tool declined";
        }
    }
    if (kind == DetailSourceKind::ToolCall) return "Tool call";
    return std::string(title);
}

} // namespace

// Both event kinds share one label, and the return after the switch gives the same label to any
// value outside the listed ones.
DetailSourceKind source_kind_label(contracts::ChatTimelineActivityKind kind) {
    using contracts::ChatTimelineActivityKind;
    switch (kind) {
    case ChatTimelineActivityKind::ToolCall: return DetailSourceKind::ToolCall;
    case ChatTimelineActivityKind::ToolOutput: return DetailSourceKind::ToolOutput;
    case ChatTimelineActivityKind::Reasoning: return DetailSourceKind::Reasoning;
    case ChatTimelineActivityKind::Event:
    case ChatTimelineActivityKind::SecondaryEvent: return DetailSourceKind::Event;
    }
    return DetailSourceKind::Event;
}

std::optional<ChatPresentationDetailView> build_activity_detail_view_with_browser_markdown(
    std::string_view title, const std::optional<std::string>& summary, const std::optional<std::string>& text,
    std::optional<bool> plain_text, const std::optional<contracts::ChatLivePlan>& live_plan,
    std::optional<DetailSourceKind> source_kind,
    const std::optional<contracts::CapturedBrowserMarkdown>& browser_capture,
    const std::optional<contracts::ChatTimelineTool>& tool) {
    const bool use_summary = summary_usable(source_kind, browser_capture, tool);
    auto content = choose_content(summary, text, plain_text, live_plan, source_kind, use_summary, tool);
    if (!content) return std::nullopt;
    // This is a view into the content's text, so it must not be read once that text has been
    // moved. Blank verbatim text is dropped here too.
    const std::string_view trimmed = utils::text::trim(content->text);
    if (trimmed.empty()) return std::nullopt;

    ChatPresentationDetailView view;
    view.title = detail_title(title, source_kind, tool);
    // Only one branch runs, so the view is still valid when it is copied. Verbatim text with two
    // leading spaces keeps them; any other text loses them.
    view.content = content->verbatim ? std::move(content->text) : std::string(trimmed);
    view.format = content->format;
    if (is_tool_label(source_kind) && tool && tool->url) view.web_url = tool->url;
    view.language_hint = std::move(content->language_hint);
    view.captured_browser_markdown = browser_capture;
    view.self_contained = tool && tool->exchange && tool->exchange->arguments.has_value();
    return view;
}

// Output that parses as JSON is written again with an indent of two, so {"a":1} takes three lines;
// anything else stays in its canonical form. Invalid UTF-8 is replaced during that writing instead
// of raising an exception. The limit is applied last because indenting makes the text longer.
std::optional<std::string> formatted_tool_output_content(std::string_view text) {
    auto canonical = models::text::canonicalize_presentation_text(text);
    if (!canonical) return std::nullopt;
    if (auto value = platform::json::parse(*canonical)) {
        *canonical = value->dump(2, ' ', false, platform::json::Json::error_handler_t::replace);
    }
    return bounded_text(*canonical, kDetailMaxChars);
}

} // namespace tovalo::chat::presentation::activity::detail::detail_view
