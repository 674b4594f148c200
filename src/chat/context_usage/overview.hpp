// Turns one context usage report into the snapshot the interface shows.
#pragma once

#include "chat/context_usage/facts.hpp"
#include "chat/context_usage/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::context_usage::overview {

// The rows, the MCP tools group and the memory files group (in that order,
// each only when it has items). Memory-file folders are shown against
// `project_root` and the user's home directory. Never fails.
ChatContextUsage overview(facts::ContextUsageFacts facts, const std::optional<std::string>& project_root);

// Drops the rows of 0 tokens and sorts the rest stably by kind, then by tokens
// descending.
std::vector<ChatContextUsageRow> ordered_rows(std::vector<ChatContextUsageRow> rows);
// The rows of a breakdown, before ordering; free space never goes below 0.
std::vector<ChatContextUsageRow> breakdown_rows(const facts::ContextUsageFacts& facts);

// One item per server name, in order of first appearance, tokens summed and
// counted; the group's count is the number of tools.
std::optional<ChatContextUsageGroup> mcp_group(const std::vector<facts::McpToolFact>& tools);
// One item per file, in order: the file name and its shown folder.
std::optional<ChatContextUsageGroup> memory_group(const std::vector<facts::MemoryFileFact>& files,
                                                  const std::optional<std::string>& project_root,
                                                  const std::optional<std::string>& home);

// None without items; otherwise the items' tokens summed and the given count.
std::optional<ChatContextUsageGroup> group(std::string label, std::vector<ChatContextUsageItem> items,
                                           std::uint64_t count);

} // namespace tovalo::chat::context_usage::overview
