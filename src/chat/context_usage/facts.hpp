// One context usage report of an agent, in the agent-neutral form that the
// Codex and Claude readers build and the overview turns into a snapshot.
#pragma once

#include "chat/context_usage/wire.hpp"
#include "runtime/chat_agent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::chat::context_usage::facts {

// One category as the Claude host reports it, with its kind.
struct ContextCategoryFact {
    std::string label;
    std::uint64_t tokens = 0;
    ChatContextUsageKind kind = ChatContextUsageKind::Used;

    bool operator==(const ContextCategoryFact&) const = default;
};

// Codex's form of the breakdown.
struct TokenBreakdown {
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t new_input_tokens = 0;
    std::uint64_t last_response_tokens = 0;

    bool operator==(const TokenBreakdown&) const = default;
};

using Breakdown = std::variant<std::vector<ContextCategoryFact>, TokenBreakdown>;

// One MCP tool in the context; `name` is the server the tool belongs to.
struct McpToolFact {
    std::string name;
    std::uint64_t tokens = 0;

    bool operator==(const McpToolFact&) const = default;
};

// One memory file in the context, its path as the agent reported it.
struct MemoryFileFact {
    std::string path;
    std::uint64_t tokens = 0;

    bool operator==(const MemoryFileFact&) const = default;
};

struct ContextUsageFacts {
    std::optional<std::uint64_t> auto_compact_tokens;
    Breakdown breakdown = std::vector<ContextCategoryFact>{};
    std::string model;
    std::vector<McpToolFact> mcp_tools;
    std::vector<MemoryFileFact> memory_files;
    std::uint64_t used_tokens = 0;
    std::uint64_t window_tokens = 0;
    std::int64_t measured_at = 0;  // epoch milliseconds
    // Codex's reasoning share of the last response, when it fits a signed
    // 64-bit count; kept with the report, not shown.
    std::optional<std::int64_t> reasoning_output_tokens;
    tovalo::runtime::ChatAgent agent = tovalo::runtime::ChatAgent::Codex;

    bool operator==(const ContextUsageFacts&) const = default;
};

} // namespace tovalo::chat::context_usage::facts
