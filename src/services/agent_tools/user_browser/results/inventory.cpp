#include "services/agent_tools/user_browser/results/inventory.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace tovalo::services::agent_tools::user_browser::results::inventory {

namespace {

// A count is a JSON integer of zero or more; the second key only counts when
// the first holds none.
std::optional<std::uint64_t> count_of(const Json& object, std::string_view key, std::string_view fallback) {
    if (auto n = unsigned_number(object, key)) return n;
    return unsigned_number(object, fallback);
}

std::optional<std::int64_t> position_of(const Json& object, std::string_view key, std::string_view fallback) {
    if (auto n = signed_number(object, key)) return n;
    return signed_number(object, fallback);
}

std::optional<std::uint64_t> first_count(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (auto n = unsigned_number(object, key)) return n;
    }
    return std::nullopt;
}

const Json* object_under(const Json& object, std::string_view key, std::string_view fallback) {
    if (const Json* m = member(object, key); m && m->is_object()) return m;
    if (const Json* m = member(object, fallback); m && m->is_object()) return m;
    return nullptr;
}

std::string with_parts(std::string head, const std::vector<std::string>& parts) {
    if (parts.empty()) return head;
    return fmt::format("{} ({})", head, join(parts, ", "));
}

} // namespace

std::optional<std::string> first_string(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const Json* m = member(object, key);
        if (!m) continue;
        if (m->is_string()) {
            auto t = utils::text::trim(m->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        } else if (auto n = signed_integer(*m)) {
            return std::to_string(*n);
        }
    }
    return std::nullopt;
}

const Json& first_array(const Json& object, std::initializer_list<std::string_view> keys) {
    static const Json kEmpty = Json::array();
    for (auto key : keys) {
        if (const Json* list = non_empty_array(object, key)) return *list;
    }
    return kEmpty;
}

std::string format_tab_one_line(const Json& tab) {
    const std::string_view kind = is_true(tab, "active") ? "active" : "tab";
    const std::string_view marker = is_true(tab, "incognito") ? " incognito" : "";
    const Json* id_value = member(tab, "id");
    const std::int64_t id = id_value ? signed_integer(*id_value).value_or(0) : 0;
    const auto title = trimmed(tab, "title").value_or("Untitled");
    if (auto url = trimmed(tab, "url")) return fmt::format("{}{} #{}: {} ({})", kind, marker, id, title, *url);
    return fmt::format("{}{} #{}: {}", kind, marker, id, title);
}

std::string format_window_one_line(const Json& window) {
    const auto id = first_string(window, {"browserWindowId", "windowId", "id"}).value_or("?");
    std::vector<std::string> parts;
    if (auto workspace = first_string(window, {"browserWorkspaceId", "workspaceId"})) {
        parts.push_back(fmt::format("workspace {}", *workspace));
    }
    if (auto focused = flag(window, "focused")) parts.push_back(fmt::format("focused {}", yes_no(*focused)));
    if (auto state = trimmed(window, "state")) parts.emplace_back(*state);
    if (is_true(window, "incognito")) parts.emplace_back("incognito");
    const auto width = count_of(window, "width", "windowWidth");
    const auto height = count_of(window, "height", "windowHeight");
    if (width && height) {
        const auto left = position_of(window, "left", "windowLeft");
        const auto top = position_of(window, "top", "windowTop");
        if (left && top) {
            parts.push_back(fmt::format("{}x{} at {},{}", *width, *height, *left, *top));
        } else {
            parts.push_back(fmt::format("{}x{}", *width, *height));
        }
    }
    if (auto tabs = count_of(window, "tabCount", "ownedTabCount")) parts.push_back(counted(*tabs, "tab"));
    return with_parts(fmt::format("window #{}", id), parts);
}

std::string format_workspace_one_line(const Json& workspace) {
    const auto id = first_string(workspace, {"browserWorkspaceId", "workspaceId", "id"}).value_or("unknown");
    std::vector<std::string> parts;
    if (auto run = trimmed(workspace, "runId")) parts.push_back(fmt::format("run {}", *run));
    if (auto mode = trimmed(workspace, "windowMode")) parts.push_back(fmt::format("{} window", *mode));
    if (is_true(workspace, "incognito")) parts.emplace_back("incognito");
    if (auto windows = count_of(workspace, "windowCount", "ownedWindowCount")) {
        parts.push_back(counted(*windows, "window"));
    }
    if (auto tabs = count_of(workspace, "tabCount", "ownedTabCount")) parts.push_back(counted(*tabs, "tab"));
    return with_parts(fmt::format("workspace {}", id), parts);
}

void append_owned_browser_inventory(Lines& lines, const Json& result) {
    const Json& workspaces = first_array(result, {"ownedWorkspaces", "browserWorkspaces", "workspaces"});
    const Json& windows = first_array(result, {"ownedWindows", "browserWindows", "windows"});
    if (!workspaces.empty()) {
        lines.emplace_back();
        lines.emplace_back("Owned browser workspaces");
        for (const auto& workspace : workspaces) {
            lines.push_back(fmt::format("- {}", format_workspace_one_line(workspace)));
        }
    }
    if (!windows.empty()) {
        lines.emplace_back();
        lines.emplace_back("Owned browser windows");
        for (const auto& window : windows) lines.push_back(fmt::format("- {}", format_window_one_line(window)));
    }
    if (!workspaces.empty() || !windows.empty()) return;
    std::vector<std::string> counts;
    if (auto n = first_count(result, {"ownedWorkspaceCount", "browserWorkspaceCount", "workspaceCount"})) {
        counts.push_back(counted(*n, "workspace"));
    }
    if (auto n = first_count(result, {"ownedWindowCount", "browserWindowCount", "windowCount"})) {
        counts.push_back(counted(*n, "window"));
    }
    if (!counts.empty()) lines.push_back(fmt::format("- Owned browser inventory: {}", join(counts, ", ")));
}

void append_browser_workspace_context(Lines& lines, const Json& result) {
    if (const Json* workspace = object_under(result, "browserWorkspace", "workspace")) {
        lines.push_back(fmt::format("- Workspace: {}", format_workspace_one_line(*workspace)));
    } else if (auto id = first_string(result, {"browserWorkspaceId", "workspaceId"})) {
        lines.push_back(fmt::format("- Workspace: {}{}", *id, is_true(result, "incognito") ? " (incognito)" : ""));
    }
    if (const Json* window = object_under(result, "browserWindow", "window")) {
        lines.push_back(fmt::format("- Window: {}", format_window_one_line(*window)));
    } else if (auto id = first_string(result, {"browserWindowId", "windowId"})) {
        lines.push_back(fmt::format("- Window: #{}", *id));
    }
}

std::vector<std::string> closed_tab_entries(const Json& result) {
    std::vector<std::string> entries;
    const Json* closed = member(result, "closedTabs");
    if (!closed || !closed->is_array()) return entries;
    for (const auto& element : *closed) {
        if (auto id = signed_integer(element)) entries.push_back(fmt::format("#{}", *id));
    }
    return entries;
}

} // namespace tovalo::services::agent_tools::user_browser::results::inventory
