// Interrupting the running turn of a session so that an outbox entry can take
// its place. The interrupter is found in the application handle's shared
// state; until the chat entry points register theirs, a placeholder answers
// that it is not available yet.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::chat::runs::registry {
class OutboxStartCancelGuard;
}

namespace tovalo::chat::entrypoints::send {

struct InterruptOutcome {
    enum class Kind : std::uint8_t {
        Ready,     // nothing runs any more
        Deferred,  // another turn became active, or the interrupted one still settles
        Failed,    // cancelling the run failed
    };
    Kind kind = Kind::Ready;
    std::string message;  // the deferral message or the failure text

    bool operator==(const InterruptOutcome&) const = default;
};

class OutboxStartInterrupter {
public:
    virtual ~OutboxStartInterrupter();

    // Runs while the caller holds the scope's start/cancel guard. An error
    // means the interruption could not be attempted at all.
    virtual platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
        const runs::registry::OutboxStartCancelGuard& guard) = 0;
};

// Through the registered interrupter, else the placeholder.
platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    const runs::registry::OutboxStartCancelGuard& guard);

} // namespace tovalo::chat::entrypoints::send
