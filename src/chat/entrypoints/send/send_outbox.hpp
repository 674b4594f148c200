// One attempt to deliver one outbox operation to the session's agent: the
// operation ledger is asked first (idempotent per operation id), a canceled
// earlier attempt is reconciled or reopened, the selection is preflighted, an
// "interrupt-running" send stops the running turn, the run is reserved, the
// session's activity is raised and the send is executed. A send that no agent
// admitted is recorded as "failed".
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/entrypoints/send/input.hpp"
#include "chat/outbox/service/send_attempt/arguments.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::entrypoints::send {

inline constexpr std::string_view kStrictSteerNeedsExactRun =
    "Strict steer admission requires the exact active run. The message remains queued.";
inline constexpr std::string_view kPermitOfAnotherTarget =
    "The prevalidated model selection belongs to another queued operation target.";

// The only entry point. `guard` is released once the run reservation is
// settled; `permit`, when given, is prevalidated and not checked again.
platform::async::Task<chat::send::ChatSendOutcome> send_outbox_operation(
    ChatSendInput input, runtime::SessionChatSettingsPair requested, runs::registry::OutboxStartCancelGuard guard,
    std::optional<agents::dispatch::selection::ChatSelectionPermit> permit, bool strict_steer);

// The drain's send: its arguments as the input and the requested selection;
// `steer_lane` is the strict-steer flag.
platform::async::Task<chat::send::ChatSendOutcome> send_outbox_with_selection_typed(
    std::shared_ptr<platform::shell::AppHandle> app, outbox::service::send_attempt::arguments::OutboxSendArgs args,
    runs::registry::OutboxStartCancelGuard guard, std::optional<agents::dispatch::selection::ChatSelectionPermit> permit,
    bool steer_lane);

// The request built from the input and routed to the agent (agent dispatch).
platform::async::Task<chat::send::ChatSendOutcome> execute_outbox_send(
    std::string run_id, std::optional<agents::dispatch::selection::ChatSelectionPermit> permit,
    const ChatSendInput& input, std::shared_ptr<db_utils::SettingsRepository> settings, bool flag, OutboxSendMode mode);

} // namespace tovalo::chat::entrypoints::send
