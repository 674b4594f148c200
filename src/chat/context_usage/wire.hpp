// The context usage snapshot of a session: how full the agent's context window
// is, with its rows and detail groups, and its stored JSON forms.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::context_usage {

// Declaration order is the order of rows.
enum class ChatContextUsageKind : std::uint8_t { Used, Buffer, Free, Deferred };

std::string_view wire_name(ChatContextUsageKind kind);  // "used", "buffer", "free", "deferred"

struct ChatContextUsageRow {
    std::string label;
    std::uint64_t tokens = 0;
    ChatContextUsageKind kind = ChatContextUsageKind::Used;

    bool operator==(const ChatContextUsageRow&) const = default;
};

struct ChatContextUsageItem {
    std::string label;
    std::optional<std::string> folder;  // shown form, ending in "/"
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;

    bool operator==(const ChatContextUsageItem&) const = default;
};

struct ChatContextUsageGroup {
    std::string label;
    std::uint64_t tokens = 0;  // the sum of the items' tokens
    std::vector<ChatContextUsageItem> items;
    std::uint64_t count = 0;  // reported entries covered; may exceed the items

    bool operator==(const ChatContextUsageGroup&) const = default;
};

struct ChatContextUsage {
    tovalo::runtime::ChatAgent agent = tovalo::runtime::ChatAgent::Codex;
    std::string model;
    std::uint64_t used_tokens = 0;
    std::uint64_t window_tokens = 0;
    std::optional<std::uint64_t> auto_compact_tokens;
    std::vector<ChatContextUsageRow> rows;
    std::vector<ChatContextUsageGroup> groups;
    std::int64_t measured_at = 0;  // epoch milliseconds

    bool operator==(const ChatContextUsage&) const = default;
};

// Compact text in declared key order (the stored form and the command's
// answer), and a JSON value (keys sorted); absent optional members are left
// out of both.
std::string to_json_text(const ChatContextUsage& usage);
nlohmann::json to_json_value(const ChatContextUsage& usage);

// Reads a stored text strictly: one object and nothing but white space around
// it; every key required except "autoCompactTokens", "folder" and "count"
// (missing or null is none); an undeclared or repeated key, an unknown kind or
// a value of the wrong type fails with the reader's JSON error.
Result<ChatContextUsage> read_context_usage_text(std::string_view text);

} // namespace tovalo::chat::context_usage
