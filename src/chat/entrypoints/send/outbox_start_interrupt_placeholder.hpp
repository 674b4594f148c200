// Stands in for the interruption of a running turn until the chat entry
// points are built.
#pragma once

#include "chat/entrypoints/send/outbox_start_interrupt.hpp"

namespace tovalo::chat::entrypoints::send {

inline constexpr std::string_view kInterruptUnavailable = "Interrupting a running agent turn is not available yet.";

class PlaceholderOutboxStartInterrupter final : public OutboxStartInterrupter {
public:
    platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
        const runs::registry::OutboxStartCancelGuard& guard) override;
};

} // namespace tovalo::chat::entrypoints::send
