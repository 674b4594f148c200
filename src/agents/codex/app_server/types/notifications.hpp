// The app-server's notifications as the desktop uses them: a closed set of
// typed records, each with the turn it belongs to.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "chat/approvals/models.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::types::notifications {

using terminal_failures::CodexAppServerTurnError;
using terminal_failures::CodexAppServerTurnTerminalStatus;

// The known method names, in table order; Other keeps any other name.
enum class NotificationMethodKind {
    AgentMessageDelta,
    CommandExecutionOutputDelta,
    Error,
    FileChangePatchUpdated,
    HookCompleted,
    HookStarted,
    RawResponseItemCompleted,
    ItemCompleted,
    ItemStarted,
    ModelRerouted,
    ModelVerification,
    McpToolCallProgress,
    PlanDelta,
    ReasoningSummaryPartAdded,
    ReasoningSummaryTextDelta,
    ReasoningTextDelta,
    ServerRequestResolved,
    CommandExecutionTerminalInteraction,
    ThreadTokenUsageUpdated,
    ThreadStarted,
    ThreadStatusChanged,
    ThreadGoalCleared,
    ThreadGoalUpdated,
    TurnDiffUpdated,
    TurnPlanUpdated,
    TurnCompleted,
    TurnStarted,
    AutoApprovalReviewStarted,
    AutoApprovalReviewCompleted,
    Other,
};

struct CodexAppServerNotificationMethod {
    NotificationMethodKind kind = NotificationMethodKind::Other;
    std::string other; // the name of Other

    // Exact, byte for byte; never fails.
    static CodexAppServerNotificationMethod from_method_name(std::string_view name);
    bool operator==(const CodexAppServerNotificationMethod&) const = default;
};

// The wire name of a known method; empty for Other.
std::string_view method_name(NotificationMethodKind kind);

enum class CodexAppServerThreadActivityStatus { Active, Idle, NotLoaded, SystemError, Unrecognised };

// Exact text equality of both ids.
struct TurnRouteKey {
    std::string thread_id;
    std::string turn_id;
    bool operator==(const TurnRouteKey&) const = default;
};

struct ThreadStarted {
    std::string thread_id; // empty when absent
    std::optional<std::string> parent_thread_id;
    std::optional<std::string> path;
    bool operator==(const ThreadStarted&) const = default;
};
struct ThreadStatusChanged {
    std::string thread_id;
    CodexAppServerThreadActivityStatus status = CodexAppServerThreadActivityStatus::Unrecognised;
    bool operator==(const ThreadStatusChanged&) const = default;
};
struct AgentMessageDelta {
    std::string thread_id, turn_id, item_id, delta;
    bool operator==(const AgentMessageDelta&) const = default;
};
struct CommandExecutionOutputDelta {
    std::string thread_id, turn_id, item_id, delta;
    bool operator==(const CommandExecutionOutputDelta&) const = default;
};
struct FileChangePatchUpdated {
    std::string thread_id, turn_id, item_id;
    std::vector<nlohmann::json> changes;
    bool operator==(const FileChangePatchUpdated&) const = default;
};
struct TurnCompleted {
    std::string thread_id, turn_id;
    std::optional<CodexAppServerTurnTerminalStatus> status;
    std::optional<CodexAppServerTurnError> error;
    bool operator==(const TurnCompleted&) const = default;
};
struct ItemStarted {
    std::optional<std::int64_t> started_at_ms;
    std::string thread_id, turn_id;
    nlohmann::json item;
    bool operator==(const ItemStarted&) const = default;
};
struct ItemCompleted {
    std::optional<std::int64_t> completed_at_ms;
    std::string thread_id, turn_id;
    nlohmann::json item;
    bool operator==(const ItemCompleted&) const = default;
};
struct TokenUsageUpdated {
    std::string thread_id, turn_id;
    nlohmann::json token_usage;
    bool operator==(const TokenUsageUpdated&) const = default;
};
struct ThreadGoalUpdated {
    std::string thread_id;
    std::optional<std::string> turn_id;
    bool operator==(const ThreadGoalUpdated&) const = default;
};
struct ThreadGoalCleared {
    bool operator==(const ThreadGoalCleared&) const = default;
};
struct ServerRequestResolved {
    std::string thread_id;
    chat::approvals::models::ChatApprovalRequestId request_id;
    bool operator==(const ServerRequestResolved&) const = default;
};
// Built by the approval router, never read from the wire.
struct ApprovalRequested {
    chat::approvals::models::ChatApprovalRequest request;
    bool operator==(const ApprovalRequested&) const = default;
};
// The decision is none when the approval ended without one.
struct ApprovalResolved {
    chat::approvals::models::ChatApprovalRequest request;
    std::optional<chat::approvals::models::ChatApprovalDecision> decision;
    bool operator==(const ApprovalResolved&) const = default;
};
struct TurnActivity {
    std::string thread_id, turn_id;
    bool operator==(const TurnActivity&) const = default;
};
struct ErrorReported {
    std::string thread_id, turn_id;
    CodexAppServerTurnError error;
    bool will_retry = false;
    bool operator==(const ErrorReported&) const = default;
};
struct Ignored {
    bool operator==(const Ignored&) const = default;
};

// A completed message between agents outside a registered turn.
struct CodexAppServerUnroutedAgentCommunication {
    std::optional<std::int64_t> completed_at_ms;
    std::string thread_id, turn_id;
    nlohmann::json item;
    bool operator==(const CodexAppServerUnroutedAgentCommunication&) const = default;
};

struct CodexAppServerNotification {
    using Variant = std::variant<ThreadStarted, ThreadStatusChanged, AgentMessageDelta, CommandExecutionOutputDelta,
                                 FileChangePatchUpdated, TurnCompleted, ItemStarted, ItemCompleted, TokenUsageUpdated,
                                 ThreadGoalUpdated, ThreadGoalCleared, ServerRequestResolved, ApprovalRequested,
                                 ApprovalResolved, TurnActivity, ErrorReported, Ignored>;
    Variant value = Ignored{};

    // The turn the notification belongs to; none for thread-level records,
    // resolutions, a goal update without a turn, and Ignored.
    std::optional<TurnRouteKey> route_key() const;
    // A completed turn, or an error that will not be retried: what routing
    // must never drop.
    bool is_terminal() const;
    // Only an ItemCompleted whose item "type" is exactly "interAgentCommunication".
    std::optional<CodexAppServerUnroutedAgentCommunication> completed_agent_communication() const;

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    bool operator==(const CodexAppServerNotification&) const = default;
};

} // namespace tovalo::agents::codex::app_server::types::notifications

template <>
struct std::hash<tovalo::agents::codex::app_server::types::notifications::TurnRouteKey> {
    std::size_t operator()(const tovalo::agents::codex::app_server::types::notifications::TurnRouteKey& key) const noexcept;
};
