// What a caller wants of a Codex turn, what a turn reader hands to its owner,
// what others may tell a running reader, and what a turn run returns.
#pragma once

#include "agents/codex/app_server/options.hpp"
#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "chat/approvals/models.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::types::turn_requests {

// The options are the one copy of the thread and turn settings: the option
// builders read them and the effective turn settings are applied to them.
struct CodexAppServerTurnRequest {
    // Absent or blank: open a new thread; else resume this one, sent untrimmed.
    std::optional<std::string> thread_id;
    // The user's message, sent untrimmed; unused when `input_items` has any.
    std::string text;
    std::vector<nlohmann::json> input_items;
    std::optional<std::string> client_user_message_id;
    options::CodexAppServerRequestOptions options;
};

// The events of one turn, in the order of their kinds.
namespace turn_event {

struct AgentMessageDelta {
    std::string item_id, delta;
    bool operator==(const AgentMessageDelta&) const = default;
};
struct CommandExecutionOutputDelta {
    std::string item_id, delta;
    bool operator==(const CommandExecutionOutputDelta&) const = default;
};
struct FileChangePatchUpdated {
    std::string item_id;
    std::vector<nlohmann::json> changes;
    bool operator==(const FileChangePatchUpdated&) const = default;
};
struct ItemStarted {
    std::optional<std::int64_t> started_at_ms;
    nlohmann::json item;
    bool operator==(const ItemStarted&) const = default;
};
struct ItemCompleted {
    std::optional<std::int64_t> completed_at_ms;
    nlohmann::json item;
    bool operator==(const ItemCompleted&) const = default;
};
struct TokenUsageUpdated {
    nlohmann::json token_usage;
    bool operator==(const TokenUsageUpdated&) const = default;
};
struct GoalUpdated {
    bool operator==(const GoalUpdated&) const = default;
};
// The approval router's records, as the turn reader passes them on. No
// decision: the app-server resolved it itself, or the reader expired it.
using ApprovalRequested = notifications::ApprovalRequested;
using ApprovalResolved = notifications::ApprovalResolved;

} // namespace turn_event

struct CodexAppServerTurnEvent {
    using Variant = std::variant<turn_event::AgentMessageDelta, turn_event::CommandExecutionOutputDelta,
                                 turn_event::FileChangePatchUpdated, turn_event::ItemStarted, turn_event::ItemCompleted,
                                 turn_event::TokenUsageUpdated, turn_event::GoalUpdated, turn_event::ApprovalRequested,
                                 turn_event::ApprovalResolved>;
    Variant value;

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    bool operator==(const CodexAppServerTurnEvent&) const = default;
};

// What another part of the program tells a running reader.
namespace turn_control {

// Answered with success, or with the display text of the failed request.
struct Interrupt {
    platform::async::OneshotSender<std::expected<void, std::string>> reply;
};
// The turn's end, learned elsewhere (the thread's saved transcript).
struct TerminalStatus {
    terminal_failures::CodexAppServerTurnTerminalStatus status;
};

} // namespace turn_control

struct CodexAppServerTurnControl {
    std::variant<turn_control::Interrupt, turn_control::TerminalStatus> value;
};

// What a chat turn run or a goal run returns.
struct CodexAppServerTurnResult {
    std::string thread_id;
    std::string turn_id;
    std::vector<std::string> accepted_steer_operation_ids;
    bool operator==(const CodexAppServerTurnResult&) const = default;
};

} // namespace tovalo::agents::codex::app_server::types::turn_requests
