/*
 * Supplies the fixed labels and short phrases that generic tool rows are built from. row_summary
 * turns a tool's subject into a sentence through subject_phrase, which relies on humanized_action
 * for action names and on url_host_and_path for hosts. The label lookups are plain tables indexed
 * by kind. Nothing is stored, and results that are string views point to constant text.
 */
#include "chat/presentation/activity/detail/generic_tools/words.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace tovalo::chat::presentation::activity::detail::generic_tools::words {

namespace {

// Kinds 15 and 17 are two producers' words for starting a task.
constexpr std::array<std::string_view, kActionKindCount> kActionLabels{
    "Run command",      "Read",          "Edit file",         "Edit files",
    "Write file",       "Edit notebook", "Search in files",   "Find files",
    "Web fetch",        "Web search",    "Question",          "Tool search",
    "Update plan",      "Plan",          "Plan mode",         "Task",
    "Update task",      "Task",          "Tasks",             "Check task",
    "Stop task",        "Check command", "Stop command",      "Monitor",
    "Skill",            "Send message",  "List agents",       "Notifications",
    "Send file",        "Artifact",      "Agent",             "Workflow",
    "List resources",   "Read resource", "Read resource directory", "Refresh tools",
    "Enter worktree",   "Exit worktree", "Create schedule",   "Delete schedule",
    "List schedules",   "Schedule wakeup", "Remote trigger",  "Send notification",
    "Report findings",  "Projects",      "Send feedback",     "Claude Design",
    "Propose skills",   "Propose goal",  "Select role",       "Code intelligence",
    "Send input",       "View image",    "Awaiting input",    "Start subagent",
    "Wait for subagent", "Close subagent", "Resume subagent", "Send guidance"};

bool has_white_space(std::string_view text) {
    for (const auto& c : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(c.cp)) return true;
    }
    return false;
}

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

// First action "click_button" with two further ones and no URL reads "Click button and 2 more
// actions". A URL adds its host after the action, but one that url_host_and_path rejects adds
// nothing.
std::string actions_phrase(const contracts::ChatToolSubject::Actions& actions) {
    std::string head = humanized_action(actions.first);
    if (actions.url) {
        if (const auto host = url_host_and_path(*actions.url)) head = fmt::format("{} {}", head, host->first);
    }
    if (actions.further == 0) return head;
    if (actions.further == 1) return fmt::format("{} and 1 more action", head);
    return fmt::format("{} and {} more actions", head, actions.further);
}

std::string subject_phrase(const contracts::ChatToolSubject& subject) {
    using S = contracts::ChatToolSubject;
    // The final branch takes each alternative not named before it and reads its location. A new
    // subject type without that member fails to compile until it gets its own branch.
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, S::SearchQuery>) {
                return fmt::format("Search {}", in_quotes(value.query));
            } else if constexpr (std::is_same_v<T, S::FilePattern>) {
                return fmt::format("Find files {}", in_quotes(value.pattern));
            } else if constexpr (std::is_same_v<T, S::Fetch>) {
                const auto host = url_host_and_path(value.url);
                // A URL that is not http or https, or has no host, is shown whole and without the
                // verb.
                return host ? fmt::format("Fetch {}", host->first) : value.url;
            } else if constexpr (std::is_same_v<T, S::Action>) {
                return humanized_action(value.action);
            } else if constexpr (std::is_same_v<T, S::Actions>) {
                return actions_phrase(value);
            } else if constexpr (std::is_same_v<T, S::OpenPage>) {
                return fmt::format("Open page: {}", value.page);
            } else if constexpr (std::is_same_v<T, S::FindText>) {
                if (value.location) return fmt::format("Find {} in {}", in_quotes(value.pattern), *value.location);
                return fmt::format("Find {}", in_quotes(value.pattern));
            } else {
                return fmt::format("Find in {}", value.location);
            }
        },
        subject.value);
}

} // namespace

std::string_view pasted_attachment_name(contracts::ChatTimelineAttachmentKind kind) {
    switch (kind) {
    case contracts::ChatTimelineAttachmentKind::Image: return "Pasted image";
    case contracts::ChatTimelineAttachmentKind::Video: return "Pasted video";
    case contracts::ChatTimelineAttachmentKind::File: break;
    }
    // File lands here, as does a value outside the enumeration.
    return "Pasted file";
}

// The number is the position in the table, so 1 gives "Read" and 53 gives "View image". Inserting
// a label in the middle would shift the later ones away from their numbers and from the constants
// in the header.
std::string_view action_label(std::uint8_t action) {
    return action < kActionLabels.size() ? kActionLabels[action] : std::string_view{"Tool"};
}

std::optional<std::string> row_summary(const std::optional<std::string>& fallback,
                                       const std::optional<contracts::ChatTimelineTool>& tool) {
    // A subject wins even when a fallback exists, so the fallback matters only for tools without
    // one.
    if (tool && tool->subject) return subject_phrase(*tool->subject);
    if (fallback) return fallback;
    if (tool && tool->action == kPlanModeAction) return std::string(kPlanModeSummary);
    return std::nullopt;
}

std::string humanized_action(std::string_view text) {
    // The check covers the whole text, so "run a-b" keeps its hyphen while "run-a-b" becomes "Run
    // a b".
    if (has_white_space(text)) return std::string(text);
    std::string spaced(text);
    for (char& c : spaced) {
        if (c == '-' || c == '_') c = ' ';
    }
    return utils::text::upper_case_first(spaced);
}

std::optional<std::pair<std::string, std::string>> url_host_and_path(std::string_view url) {
    for (const std::string_view scheme : {std::string_view{"https://"}, std::string_view{"http://"}}) {
        if (!url.starts_with(scheme)) continue;
        url.remove_prefix(scheme.size());
        // The host is cut off first, so an "@" or ":" in the path or query cannot be taken for
        // user information or a port.
        const auto authority_end = url.find_first_of("#/?");
        std::string_view host = url.substr(0, authority_end);
        const std::string_view rest = authority_end == std::string_view::npos ? std::string_view{}
                                                                              : url.substr(authority_end);
        // User information must go before the port. In "user:pw@host:80", cutting at the first ":"
        // straight away would leave "user" as the host.
        if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        host = host.substr(0, host.find(':'));
        if (host.starts_with("www.")) host.remove_prefix(4);
        if (host.empty()) return std::nullopt;
        return std::pair{std::string(host), std::string(rest)};
    }
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::activity::detail::generic_tools::words
