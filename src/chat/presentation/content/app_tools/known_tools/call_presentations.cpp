/*
 * Turns a tool call's name and raw argument text into the title, subtitle, body and argument text
 * of its row. Control enters at app_tool_call_presentation, which resolves the name, parses the
 * text and derives the cleaned arguments; call_presentation then chooses the wording by tool,
 * handing create_goal and browser calls to their own modules. The helpers for single tools read
 * members through the text functions, which give nothing for a null object, an absent member or a
 * blank string, so a malformed call still gets a title. No state is kept between calls.
 */
#include "chat/presentation/content/app_tools/known_tools/call_presentations.hpp"

#include "chat/presentation/content/app_tools/known_tools/browser.hpp"
#include "chat/presentation/content/app_tools/known_tools/goals.hpp"
#include "chat/presentation/content/app_tools/known_tools/protocol.hpp"
#include "chat/presentation/content/app_tools/known_tools/text.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovalo::chat::presentation::content::app_tools::known_tools::call_presentations {

namespace {

using text::argument_string;

// Trims the value and cuts it to the length of one row line. An absent, non-string or blank member
// stays nullopt rather than becoming an empty string.
std::optional<std::string> bounded(const nlohmann::json* parsed, std::string_view key) {
    auto value = argument_string(parsed, key);
    if (!value) return std::nullopt;
    return text::bounded_text(*value, text::kLineMaxChars);
}

// Ties the detail view to whether cleaned arguments exist. A tool that needs another rule changes
// has_detail_view on the returned value, as get_goal and the mobile notification do.
AppToolCallPresentation shown(KnownAppTool tool, std::string title, std::optional<std::string> subtitle,
                              std::optional<std::string> body, const std::optional<std::string>& arguments) {
    return AppToolCallPresentation{
        .title = std::move(title),
        .subtitle = std::move(subtitle),
        .body = std::move(body),
        .arguments = arguments,
        .has_detail_view = arguments.has_value(),
        .tool = tool,
    };
}

AppToolCallPresentation mobile_notification(const nlohmann::json* parsed,
                                            const std::optional<std::string>& arguments) {
    // Arguments of `{}` are cleaned down to nothing, so has_detail_view starts out false for them
    // and the check below has to turn it on.
    auto presentation = shown(KnownAppTool::SendMobileNotification, "Mobile notification", bounded(parsed, "title"),
                              bounded(parsed, "body"), arguments);
    // A notification with neither title nor body still opens its (empty) detail.
    if (!argument_string(parsed, "title") && !argument_string(parsed, "body")) presentation.has_detail_view = true;
    return presentation;
}

AppToolCallPresentation maintain_sessions(const nlohmann::json* parsed, const std::optional<std::string>& arguments) {
    // A missing action compares unequal to each literal below, so it keeps the generic title, just
    // as an unknown action does. The match is case-sensitive.
    const auto action = argument_string(parsed, "action");
    std::string title = "Maintain sessions";
    std::optional<std::string> subtitle;
    if (action == "resolveSession") {
        title = "Resolve session";
        // Either identifier counts as a selection. Both are routing arguments that
        // sanitized_arguments removes, so they have to be read from the parsed object and cannot
        // be found in the cleaned text.
        const bool selected =
            argument_string(parsed, "targetSessionId") || argument_string(parsed, "targetAppSessionId");
        subtitle = selected ? "Selected session" : "Current session";
    } else if (action == "listSessions") {
        title = "List Tovalo sessions";
        // Only a non-negative integer gives a subtitle: 20 reads "Up to 20 results", while -1, 2.5
        // or the string "20" leaves it unset.
        if (const auto limit = text::argument_u64(parsed, "limit")) subtitle = fmt::format("Up to {} results", *limit);
    } else if (action == "guide") {
        title = "Open session maintenance guide";
    }
    return shown(KnownAppTool::MaintainSessions, std::move(title), std::move(subtitle), std::nullopt, arguments);
}

AppToolCallPresentation manage_sessions(const nlohmann::json* parsed, const std::optional<std::string>& arguments) {
    const auto action = argument_string(parsed, "action");
    std::string title = "Manage sessions";
    if (action == "create") {
        title = "Create session";
    } else if (action == "rename") {
        title = "Rename session";
    } else if (action == "delete") {
        title = "Delete session";
    } else if (action == "duplicate") {
        title = "Duplicate session";
    }
    // The name is shown whatever the action is, so renaming to "Notes" gives "Rename session" with
    // the subtitle "Notes".
    return shown(KnownAppTool::ManageSessions, std::move(title), bounded(parsed, "name"), std::nullopt, arguments);
}

AppToolCallPresentation synthesize_speech(const nlohmann::json* parsed, const std::optional<std::string>& arguments) {
    const auto title = argument_string(parsed, "title");
    const auto voice = argument_string(parsed, "voice");
    std::optional<std::string> subtitle;
    if (title && voice) {
        subtitle = fmt::format("{} · {}", *title, *voice);
    } else if (title) {
        subtitle = *title;
    } else if (voice) {
        subtitle = fmt::format("Voice: {}", *voice);
    }
    // The cut comes after joining, so the limit covers title, separator and voice together.
    // Cutting each part first could give a line about twice as long.
    if (subtitle) subtitle = text::bounded_text(*subtitle, text::kLineMaxChars);
    return shown(KnownAppTool::SynthesizeSpeech, "Generate speech", std::move(subtitle), bounded(parsed, "text"),
                 arguments);
}

// The fixed labels exist because sentence_case would turn `video_url` into "Video url". Any other
// type falls back to it, so `screen_recording` becomes "Screen recording".
std::string source_label(std::string_view source) {
    if (source == "video_url") return "Video URL";
    if (source == "local_file") return "Local video";
    if (source == "youtube_url") return "YouTube";
    return text::sentence_case(source);
}

AppToolCallPresentation extract_video_context(const nlohmann::json* parsed,
                                              const std::optional<std::string>& arguments) {
    std::optional<std::string> intent;
    if (const auto value = argument_string(parsed, "intent")) intent = text::sentence_case(*value);
    std::optional<std::string> source;
    if (const auto value = argument_string(parsed, "sourceType")) source = source_label(*value);
    std::optional<std::string> subtitle;
    // Intent `find_bug` with source `local_file` gives "Find bug · Local video". The last branch
    // also covers the case where both are absent and leaves the subtitle unset.
    if (intent && source) {
        subtitle = fmt::format("{} · {}", *intent, *source);
    } else if (intent) {
        subtitle = intent;
    } else {
        subtitle = source;
    }
    return shown(KnownAppTool::ExtractVideoContext, "Extract video context", std::move(subtitle),
                 bounded(parsed, "goal"), arguments);
}

} // namespace

AppToolCallPresentation call_presentation(KnownAppTool tool, const nlohmann::json* parsed,
                                          const std::optional<std::string>& arguments) {
    // Arrays, strings, numbers and JSON null have no named members, so they count as no arguments
    // from here on. The cleaned text in `arguments` is passed separately and can still show such a
    // value.
    if (parsed != nullptr && !parsed->is_object()) parsed = nullptr;
    switch (tool) {
    case KnownAppTool::CreateGoal: return goals::create_goal_presentation(parsed, arguments);
    case KnownAppTool::GetGoal: {
        auto presentation = shown(KnownAppTool::GetGoal, "Get goal", std::nullopt, std::nullopt, arguments);
        // Overrides what shown() derived: the cleaned arguments stay in the record, but the row
        // opens no detail view even when they exist.
        presentation.has_detail_view = false;
        return presentation;
    }
    case KnownAppTool::SendMobileNotification: return mobile_notification(parsed, arguments);
    case KnownAppTool::MaintainSessions: return maintain_sessions(parsed, arguments);
    case KnownAppTool::ManageSessions: return manage_sessions(parsed, arguments);
    case KnownAppTool::UseUserBrowser: return browser::user_browser_presentation(parsed, arguments);
    case KnownAppTool::SynthesizeSpeech: return synthesize_speech(parsed, arguments);
    case KnownAppTool::CreateExplainerVideo:
        // A usable videoPath switches the title from creating to revising. The final nullopt drops
        // the arguments even if a direct caller passes some, which also keeps has_detail_view
        // false.
        return shown(KnownAppTool::CreateExplainerVideo,
                     argument_string(parsed, "videoPath") ? "Revise explainer video" : "Create explainer video",
                     bounded(parsed, "title"), std::nullopt, std::nullopt);
    case KnownAppTool::ExtractVideoContext: return extract_video_context(parsed, arguments);
    case KnownAppTool::SendSessionMessage:
        // The message is trimmed but not cut, unlike the bodies that go through bounded(). Without
        // arguments the row has no detail view.
        return shown(KnownAppTool::SendSessionMessage, "Send message to session", std::nullopt,
                     argument_string(parsed, "message"), std::nullopt);
    }
    // Each of the ten names in kAppToolNames has its case above. A tool added without one would
    // show its protocol name as title, which requires an entry in kAppToolNames at its enum
    // position.
    return shown(tool, std::string(protocol::tool_name(tool)), std::nullopt, std::nullopt, arguments);
}

std::optional<AppToolCallPresentation> app_tool_call_presentation(const std::optional<std::string>& tool_name,
                                                                  bool skip,
                                                                  const std::optional<std::string>& arguments_text) {
    if (skip || !tool_name) return std::nullopt;
    const auto tool = protocol::app_tool_from_name(*tool_name);
    if (!tool) return std::nullopt;
    const auto parsed = protocol::parse_arguments(arguments_text);
    // Points into `parsed`, which must therefore outlive the call below. Null stands both for
    // absent text and for text that is not JSON.
    const nlohmann::json* value = parsed ? &*parsed : nullptr;
    std::optional<std::string> arguments;
    // The raw text goes along with the parsed value so that unreadable arguments produce a notice
    // while absent or blank ones produce nothing.
    if (*tool != KnownAppTool::CreateExplainerVideo) arguments = protocol::sanitized_arguments(arguments_text, value);
    return call_presentation(*tool, value, arguments);
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::call_presentations
