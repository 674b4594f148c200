#include "services/agent_tools/user_browser/results/tool_result.hpp"

#include "services/agent_tools/user_browser/results/actions.hpp"
#include "services/agent_tools/user_browser/results/activity.hpp"
#include "services/agent_tools/user_browser/results/conventions.hpp"
#include "services/agent_tools/user_browser/results/inventory.hpp"
#include "services/agent_tools/user_browser/results/page.hpp"
#include "services/agent_tools/user_browser/results/reading.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <utility>

namespace tovalo::services::agent_tools::user_browser::results {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNextSteps = {{
    {"covered",
     "Another element covers the target. Close the overlay (for example a cookie banner or a modal) or scroll, then "
     "retry."},
    {"no_dialog", "No JavaScript dialog is open. Continue with the next action."},
    {"stale_ref",
     "The element of this ref is no longer on the page. Run inspect or extract again and use a current ref."},
    {"no_history", "The tab has no page in that direction. Use open with a URL, or navigate the other way."},
    {"dialog_open",
     "A JavaScript dialog blocks the page. Call action=dialog with accept=true or accept=false, then retry."},
    {"target_moving", "The target kept moving. Wait for the page to settle (action=wait), then retry."},
    {"command_timeout",
     "The page did not answer in time. Take a screenshot or inspect the page, then retry, with a larger timeoutMs "
     "when the page is slow."},
    {"target_detached", "The page replaced the target. Inspect the page again and retry with a new locator."},
    {"sensitive_field",
     "The tool does not fill in password or payment card fields. Ask the user to fill in the field, then continue."},
    {"state_not_reached",
     "The control did not reach the requested state. Inspect the control and its label, then retry with the "
     "selector from inspect."},
    {"input_not_applied",
     "The field did not take the text. Inspect the field: it can be read-only, disabled, or replaced by another "
     "element."},
    {"value_not_applied",
     "The field did not take the value. Check the value format (YYYY-MM-DD, HH:MM, #rrggbb, or a number in range), "
     "then retry."},
    {"ambiguous_locator", "The locator matches several elements. Retry with one of the listed selectors."},
    {"invalid_arguments", "Fix the arguments that the error names, then retry."},
    {"target_unavailable", "The target is disabled, read-only, or inert. Inspect the page for the step that enables it."},
    {"download_not_found",
     "No agent tab started a download with this id. Call action=downloads without id to list the downloads."},
}};

std::string failure_text(const Json& result) {
    std::string out = fmt::format("Browser `{}` failed: {}", text(result, "command").value_or("browser"),
                                  text(result, "error").value_or("Unknown browser tool error."));
    if (auto code = text(result, "errorCode")) {
        out += fmt::format("\n- Code: {}", *code);
        if (auto hint = next_step_hint(*code)) out += fmt::format("\n- Next step: {}", *hint);
    }
    if (auto blocked = flag(result, "blocked")) out += fmt::format("\n- Blocked: {}", yes_no(*blocked));
    if (auto retryable = flag(result, "retryable")) out += fmt::format("\n- Retryable: {}", yes_no(*retryable));
    return out;
}

std::string open_text(const Json& result) {
    Lines lines{"Opened browser tab"};
    inventory::append_browser_workspace_context(lines, result);
    append_section(lines, tab_lines(result));
    return join_lines(lines);
}

std::string close_text(const Json& result) {
    Lines lines{"Closed extension-owned browser tabs."};
    if (non_empty_array(result, "closedTabs")) {
        lines.push_back(fmt::format("- Closed tabs: {}", join(inventory::closed_tab_entries(result), ", ")));
    } else {
        lines.emplace_back("- Closed tabs: none");
    }
    if (const Json* errors = non_empty_array(result, "errors")) {
        lines.emplace_back();
        lines.emplace_back("Errors");
        for (const auto& error : *errors) {
            if (error.is_string()) lines.push_back(fmt::format("- {}", error.get_ref<const std::string&>()));
        }
    }
    lines.push_back(fmt::format("- Remaining extension-owned tabs: {}",
                                unsigned_number(result, "remainingOwnedEntryCount").value_or(0)));
    inventory::append_browser_workspace_context(lines, result);
    inventory::append_owned_browser_inventory(lines, result);
    return join_lines(lines);
}

std::string status_text(const Json& result) {
    Lines lines{"Browser status", fmt::format("- Connected: {}", yes_no(is_true(result, "connected")))};
    const Json* tabs = member(result, "tabs");
    std::uint64_t open_tabs = 0;
    if (auto count = unsigned_number(result, "tabCount")) {
        open_tabs = *count;
    } else if (tabs && tabs->is_array()) {
        open_tabs = tabs->size();
    }
    lines.push_back(fmt::format("- Open tabs: {}", open_tabs));
    append_warnings(lines, result);

    if (const Json* bridge = member(result, "desktopBridge")) {
        lines.emplace_back();
        lines.emplace_back("Desktop browser bridge");
        if (auto summary = text(*bridge, "diagnosticSummary"); summary && !summary->empty()) {
            lines.push_back(fmt::format("- Diagnostics: {}", *summary));
        }
        if (auto endpoint = text(*bridge, "ipcEndpoint")) lines.push_back(fmt::format("- IPC endpoint: {}", *endpoint));
        if (const Json* seen = member(*bridge, "lastClientSeenAt"); seen && !seen->is_null()) {
            lines.push_back(fmt::format("- Last extension client: {}", json_form(*seen)));
        }
    }
    inventory::append_owned_browser_inventory(lines, result);

    Lines tab_section;
    if (const Json* active = member(result, "activeTab")) {
        tab_section.push_back(fmt::format("- Active tab: {}", inventory::format_tab_one_line(*active)));
    }
    if (tabs && tabs->is_array() && !tabs->empty()) {
        tab_section.emplace_back("Tabs");
        for (const auto& tab : *tabs) tab_section.push_back(fmt::format("- {}", inventory::format_tab_one_line(tab)));
    }
    append_section(lines, std::move(tab_section));
    return join_lines(lines);
}

std::string screenshot_text(const Json& result) {
    Lines lines{"Screenshot captured."};
    if (auto v = text(result, "format")) lines.push_back(fmt::format("- Format: {}", *v));
    if (auto v = text(result, "backend")) lines.push_back(fmt::format("- Backend: {}", *v));
    if (auto v = text(result, "screenshotMode")) lines.push_back(fmt::format("- Mode: {}", *v));
    if (auto v = text(result, "coordinateSpace")) lines.push_back(fmt::format("- Coordinate space: {}", *v));
    if (auto v = unsigned_number(result, "byteLengthEstimate")) lines.push_back(fmt::format("- Estimated bytes: {}", *v));
    if (const Json* file = member(result, "capturedBrowserScreenshot")) {
        if (auto path = text(*file, "path")) lines.push_back(fmt::format("- Screenshot file: {}", *path));
        if (auto bytes = unsigned_number(*file, "byteLength")) {
            lines.push_back(fmt::format("- Screenshot file bytes: {}", *bytes));
        }
    }
    const Json* marks = non_empty_array(result, "marks");
    if (marks) {
        lines.push_back(fmt::format("- Marks: {} controls carry their ref on the image. Act on them with ref.",
                                    marks->size()));
    }
    append_warnings(lines, result);
    Lines extra = tab_lines(result);
    if (marks) append_lines(extra, actions::mark_lines(*marks));
    append_section(lines, std::move(extra));
    return join_lines(lines);
}

std::string default_text(const Json& result) {
    Lines main{fmt::format("Browser `{}` completed.", text(result, "command").value_or("action"))};
    if (is_true(result, "urlChanged")) {
        static const Json kNoTab;
        const Json* tab = member(result, "tab");
        main.push_back(fmt::format("- URL changed: the page is now {}", trimmed(tab ? *tab : kNoTab, "url").value_or("")));
    }
    if (const Json* navigation = member(result, "navigation")) {
        const auto direction = trimmed(*navigation, "direction").value_or("");
        main.push_back(is_true(*navigation, "started")
                           ? fmt::format("- Navigation: {} done.", direction)
                           : fmt::format("- Navigation: {} did not start, because a dialog is open.", direction));
    }
    Lines trailing = tab_lines(result);
    if (const Json* action = member(result, "action")) actions::append_action_details(main, trailing, *action);
    append_warnings(main, result);
    append_section(main, std::move(trailing));
    return join_lines(main);
}

std::string layout_text(std::string_view command, const Json& result) {
    if (command == "logs") return activity::format_logs_result(result);
    if (command == "open") return open_text(result);
    if (command == "close") return close_text(result);
    if (command == "search" || command == "extract" || command == "inspect") {
        return page::format_page_result(result, page::kAgentPageLimits);
    }
    if (command == "status") return status_text(result);
    if (command == "dialog") return activity::format_dialog_result(result);
    if (command == "emulate") return activity::format_emulate_result(result);
    if (command == "downloads") return activity::format_downloads_result(result);
    if (command == "screenshot") return screenshot_text(result);
    return default_text(result);
}

} // namespace

std::optional<std::string_view> next_step_hint(std::string_view error_code) {
    for (const auto& [code, hint] : kNextSteps) {
        if (code == error_code) return hint;
    }
    return std::nullopt;
}

std::string format_browser_tool_result(const Json& result) {
    const std::string_view command = text(result, "command").value_or("");
    const Json* success = member(result, "success");
    const bool failed = success && success->is_boolean() && !success->get<bool>();
    std::string out = failed ? failure_text(result) : layout_text(command, result);

    // Side effects are reported whatever the outcome, except where the layout
    // itself already is that report.
    if (command != "downloads") {
        if (auto events = activity::page_event_lines(result); !events.empty()) {
            out += '\n';
            out += join_lines(events);
        }
    }
    if (command != "dialog") {
        if (auto dialog = activity::open_dialog_line(result)) {
            out += '\n';
            out += *dialog;
        }
    }
    return out;
}

} // namespace tovalo::services::agent_tools::user_browser::results
