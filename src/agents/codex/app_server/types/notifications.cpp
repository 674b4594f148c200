/*
 * Answers what routing asks of a notification: which known method a wire name stands for, which
 * turn a record belongs to, whether it ends that turn and whether it carries a message between
 * agents. Method names are translated in both directions through one table indexed by the enum
 * value. The questions about a record look at the type its variant holds and change nothing, so
 * they can be asked in any order. The hash at the end lets route keys serve in unordered
 * containers.
 */
#include "agents/codex/app_server/types/notifications.hpp"

#include <array>
#include <utility>

namespace tovalo::agents::codex::app_server::types::notifications {

namespace {

// In the order of NotificationMethodKind.
constexpr std::array<std::string_view, 29> kMethodNames{
    "item/agentMessage/delta",
    "item/commandExecution/outputDelta",
    "error",
    "item/fileChange/patchUpdated",
    "hook/completed",
    "hook/started",
    "rawResponseItem/completed",
    "item/completed",
    "item/started",
    "model/rerouted",
    "model/verification",
    "item/mcpToolCall/progress",
    "item/plan/delta",
    "item/reasoning/summaryPartAdded",
    "item/reasoning/summaryTextDelta",
    "item/reasoning/textDelta",
    "serverRequest/resolved",
    "item/commandExecution/terminalInteraction",
    "thread/tokenUsage/updated",
    "thread/started",
    "thread/status/changed",
    "thread/goal/cleared",
    "thread/goal/updated",
    "turn/diff/updated",
    "turn/plan/updated",
    "turn/completed",
    "turn/started",
    "item/autoApprovalReview/started",
    "item/autoApprovalReview/completed",
};

// Other comes last, so its value, 29, equals the number of known names. The check catches a name
// or enumerator added on one side only, but not two entries in a different order.
static_assert(kMethodNames.size() == static_cast<std::size_t>(NotificationMethodKind::Other));

// Merges several lambdas into one callable for std::visit; overload resolution then picks the
// lambda for the type held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace

CodexAppServerNotificationMethod CodexAppServerNotificationMethod::from_method_name(std::string_view name) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == name) return {static_cast<NotificationMethodKind>(i), {}};
    }
    // Only an unknown name is stored; for a known one the kind is enough and the text stays empty.
    return {NotificationMethodKind::Other, std::string(name)};
}

std::string_view method_name(NotificationMethodKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // Other has index 29, one past the table, and so gives the empty view.
    return index < kMethodNames.size() ? kMethodNames[index] : std::string_view{};
}

// The lambdas that name a type win over the generic one at the end, which takes every other record
// and needs thread_id and turn_id members. A new record type with both is therefore routed by turn
// without a change here, and one lacking either fails to compile until it gets its own lambda.
std::optional<TurnRouteKey> CodexAppServerNotification::route_key() const {
    return std::visit(
        Overloaded{
            [](const ThreadStarted&) -> std::optional<TurnRouteKey> { return std::nullopt; },
            [](const ThreadStatusChanged&) -> std::optional<TurnRouteKey> { return std::nullopt; },
            [](const ThreadGoalCleared&) -> std::optional<TurnRouteKey> { return std::nullopt; },
            [](const ServerRequestResolved&) -> std::optional<TurnRouteKey> { return std::nullopt; },
            [](const Ignored&) -> std::optional<TurnRouteKey> { return std::nullopt; },
            [](const ThreadGoalUpdated& goal) -> std::optional<TurnRouteKey> {
                if (!goal.turn_id) return std::nullopt;
                return TurnRouteKey{goal.thread_id, *goal.turn_id};
            },
            [](const ApprovalRequested& approval) -> std::optional<TurnRouteKey> {
                return TurnRouteKey{approval.request.thread_id, approval.request.turn_id};
            },
            [](const ApprovalResolved& approval) -> std::optional<TurnRouteKey> {
                return TurnRouteKey{approval.request.thread_id, approval.request.turn_id};
            },
            [](const auto& scoped) -> std::optional<TurnRouteKey> {
                return TurnRouteKey{scoped.thread_id, scoped.turn_id};
            },
        },
        value);
}

bool CodexAppServerNotification::is_terminal() const {
    if (is<TurnCompleted>()) return true;
    const auto* error = get_if<ErrorReported>();
    return error && !error->will_retry;
}

std::optional<CodexAppServerUnroutedAgentCommunication> CodexAppServerNotification::completed_agent_communication()
    const {
    const auto* completed = get_if<ItemCompleted>();
    if (!completed || !completed->item.is_object()) return std::nullopt;
    auto type = completed->item.find("type");
    // The type test precedes get_ref, which throws when the value is not a string.
    if (type == completed->item.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "interAgentCommunication") {
        return std::nullopt;
    }
    return CodexAppServerUnroutedAgentCommunication{completed->completed_at_ms, completed->thread_id,
                                                    completed->turn_id, completed->item};
}

} // namespace tovalo::agents::codex::app_server::types::notifications

std::size_t std::hash<tovalo::agents::codex::app_server::types::notifications::TurnRouteKey>::operator()(
    const tovalo::agents::codex::app_server::types::notifications::TurnRouteKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.thread_id);
    const std::size_t b = std::hash<std::string>{}(key.turn_id);
    // The second hash is mixed with shifted copies of the first before the XOR. A plain XOR would
    // give 0 whenever both ids are equal, and the same result for two ids swapped.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
