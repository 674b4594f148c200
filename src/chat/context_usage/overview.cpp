/*
 * Builds a snapshot from one agent report in plain steps without any input or output of its own,
 * apart from asking for the home directory. The breakdown, in either agent's form, becomes rows
 * that are then filtered and sorted. MCP tools and memory files each become a list of items, which
 * group totals and wraps, or turns into none when the list is empty. The token totals of the
 * report are copied as they are and not recomputed from rows or groups.
 */
#include "chat/context_usage/overview.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::context_usage::overview {

namespace display = chat::presentation::content::files::path_resolver;
using facts::ContextCategoryFact;
using facts::TokenBreakdown;

std::vector<ChatContextUsageRow> breakdown_rows(const facts::ContextUsageFacts& facts) {
    std::vector<ChatContextUsageRow> rows;
    if (const auto* tokens = std::get_if<TokenBreakdown>(&facts.breakdown)) {
        // The counts are unsigned, so a plain subtraction would wrap once usage exceeds the
        // window: 30 used of 100 leaves 70, while 120 of 100 gives 0.
        const std::uint64_t free = facts.used_tokens > facts.window_tokens ? 0 : facts.window_tokens - facts.used_tokens;
        rows.push_back({"Cached input", tokens->cached_input_tokens, ChatContextUsageKind::Used});
        rows.push_back({"New input", tokens->new_input_tokens, ChatContextUsageKind::Used});
        rows.push_back({"Last response", tokens->last_response_tokens, ChatContextUsageKind::Used});
        rows.push_back({"Free space", free, ChatContextUsageKind::Free});
        return rows;
    }
    for (const ContextCategoryFact& category : std::get<std::vector<ContextCategoryFact>>(facts.breakdown)) {
        rows.push_back({category.label, category.tokens, category.kind});
    }
    return rows;
}

std::vector<ChatContextUsageRow> ordered_rows(std::vector<ChatContextUsageRow> rows) {
    std::erase_if(rows, [](const ChatContextUsageRow& row) { return row.tokens == 0; });
    std::stable_sort(rows.begin(), rows.end(), [](const ChatContextUsageRow& a, const ChatContextUsageRow& b) {
        // Kinds compare by their enumeration value, so Free 70, Used 5, Used 20 come out as Used
        // 20, Used 5, Free 70.
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.tokens > b.tokens;
    });
    return rows;
}

std::optional<ChatContextUsageGroup> group(std::string label, std::vector<ChatContextUsageItem> items,
                                           std::uint64_t count) {
    if (items.empty()) return std::nullopt;
    ChatContextUsageGroup out;
    out.label = std::move(label);
    // Summed before the items are moved into the group.
    for (const auto& item : items) out.tokens += item.tokens;
    out.items = std::move(items);
    out.count = count;
    return out;
}

std::optional<ChatContextUsageGroup> mcp_group(const std::vector<facts::McpToolFact>& tools) {
    std::vector<ChatContextUsageItem> items;
    for (const auto& tool : tools) {
        // A linear search over the items built so far keeps servers in order of first appearance,
        // which a sorted map would lose.
        auto same = std::find_if(items.begin(), items.end(),
                                 [&](const ChatContextUsageItem& item) { return item.label == tool.name; });
        if (same == items.end()) {
            items.push_back({tool.name, std::nullopt, tool.tokens, 1});
        } else {
            same->tokens += tool.tokens;
            // The count is always set here, as each item is created with 1. Tools a 10, b 5, a 7
            // give a with 17 tokens and count 2, b with 5 and 1, and a group of 22 tokens and
            // count 3.
            same->count = *same->count + 1;
        }
    }
    return group("MCP tools", std::move(items), tools.size());
}

std::optional<ChatContextUsageGroup> memory_group(const std::vector<facts::MemoryFileFact>& files,
                                                  const std::optional<std::string>& project_root,
                                                  const std::optional<std::string>& home) {
    std::vector<ChatContextUsageItem> items;
    items.reserve(files.size());
    for (const auto& file : files) {
        std::string path = file.path;
        // Backslashes become slashes first, so one search finds the file name in either path
        // style: docs\notes.md gets the label notes.md.
        std::replace(path.begin(), path.end(), '\\', '/');
        const auto slash = path.rfind('/');
        ChatContextUsageItem item;
        item.label = slash == std::string::npos ? path : path.substr(slash + 1);
        item.folder = display::display_folder(path, {project_root, home});
        item.tokens = file.tokens;
        items.push_back(std::move(item));
    }
    return group("Memory files", std::move(items), files.size());
}

ChatContextUsage overview(facts::ContextUsageFacts facts, const std::optional<std::string>& project_root) {
    ChatContextUsage usage;
    usage.agent = facts.agent;
    usage.model = std::move(facts.model);
    usage.used_tokens = facts.used_tokens;
    usage.window_tokens = facts.window_tokens;
    usage.auto_compact_tokens = facts.auto_compact_tokens;
    // Only the model has been moved out of the report so far; the breakdown, tools and files are
    // still whole for the calls below.
    usage.rows = ordered_rows(breakdown_rows(facts));
    if (auto tools = mcp_group(facts.mcp_tools)) usage.groups.push_back(std::move(*tools));
    if (auto memory = memory_group(facts.memory_files, project_root, display::home_directory())) {
        usage.groups.push_back(std::move(*memory));
    }
    usage.measured_at = facts.measured_at;
    return usage;
}

} // namespace tovalo::chat::context_usage::overview
