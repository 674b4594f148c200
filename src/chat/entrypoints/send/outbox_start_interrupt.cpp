#include "chat/entrypoints/send/outbox_start_interrupt.hpp"

#include "chat/entrypoints/send/outbox_start_interrupt_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::send {

OutboxStartInterrupter::~OutboxStartInterrupter() = default;

platform::async::Task<Result<InterruptOutcome>> PlaceholderOutboxStartInterrupter::interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle>, std::string, const runs::registry::OutboxStartCancelGuard&) {
    co_return Err(AppError::not_implemented(std::string(kInterruptUnavailable)));
}

platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    const runs::registry::OutboxStartCancelGuard& guard) {
    std::shared_ptr<OutboxStartInterrupter> interrupter = app->try_state<OutboxStartInterrupter>();
    if (!interrupter) interrupter = std::make_shared<PlaceholderOutboxStartInterrupter>();
    auto outcome = co_await interrupter->interrupt_active_turn_before_outbox_start(std::move(app),
                                                                                 std::move(session_id), guard);
    co_return outcome;
}

} // namespace tovalo::chat::entrypoints::send
