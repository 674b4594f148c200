// The admission steps of one outbox send: a canceled earlier attempt is
// reconciled or reopened, the selection preflight runs when a permit is
// needed, and the session's run is joined or begun under the session
// workspace run lock. Private steps of send_outbox_operation.
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/entrypoints/send/input.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::entrypoints::send::admission {

using agents::dispatch::selection::ChatSelectionPermit;
using chat::send::ChatSendError;

inline constexpr std::string_view kCanceledWhileRunActive =
    "The agent is still working. Retry this message after the active turn finishes.";
inline constexpr std::string_view kCanceledRowChanged =
    "The message changed while its canceled attempt was being checked. Retry it from the queue.";
inline constexpr std::string_view kSelectionNotRevalidated =
    "The agent turn changed before its model selection was revalidated. The message remains queued.";
inline constexpr std::string_view kStrictSteerRunChanged =
    "The active turn for this guidance changed or settled. The message remains queued.";
inline constexpr std::string_view kSteerWithoutObservedRun = "Steering requires the active run observed by the client.";
inline constexpr std::string_view kSteerIntoOtherRun =
    "A different agent turn is now active. This guidance remains queued for the turn it targeted.";
inline constexpr std::string_view kQueuedWhileRunActive =
    "The agent is still working. This queued message will send when the active turn finishes.";

// The run admitted for one send: joined (no guard) or begun (its guard).
struct OutboxRunReservation {
    std::string run_id;
    std::optional<runs::registry::ChatRunGuard> guard;
    std::optional<ChatSelectionPermit> permit;
};

template <class T>
using Admitted = std::expected<T, ChatSendError>;

// A canceled entry: a result the agent already has, nothing (send after the
// reopen), or Deferred/Unadmitted.
platform::async::Task<Admitted<std::optional<contracts::ChatSendResult>>> resolve_existing_outbox_operation(
    std::shared_ptr<db_utils::SettingsRepository> settings, const ChatSendInput& input, std::int64_t now_ms);

// The permit to go on with: the given one, or the preflight's when one is needed.
platform::async::Task<Admitted<std::optional<ChatSelectionPermit>>> reserve_after_selection_preflight(
    std::shared_ptr<db_utils::SettingsRepository> settings, const ChatSendInput& input,
    const runtime::SessionChatSettingsPair& requested, std::optional<ChatSelectionPermit> permit, bool strict_steer);

Admitted<void> require_selection_preflight_for_new_run(const std::optional<ChatSelectionPermit>& permit);

// Under the session workspace run lock; the start/cancel guard is released once
// the reservation is settled, whatever the answer.
platform::async::Task<Admitted<OutboxRunReservation>> run_outbox_admission_after_selection_preflight(
    const ChatSendInput& input, runs::registry::OutboxStartCancelGuard guard,
    std::optional<ChatSelectionPermit> permit, bool strict_steer);

} // namespace tovalo::chat::entrypoints::send::admission
