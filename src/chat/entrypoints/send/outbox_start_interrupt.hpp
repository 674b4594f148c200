// Interrupting the running turn of a session so that an outbox entry can take
// its place: the session's active run is cancelled, then the replacement waits
// (at most 10 whole seconds, polling every 25 ms) until the run registry and
// the agent side agree that the run is gone and no cancellation of the
// session's scope is still under way. The outbox drain reaches it through the
// interrupter in the application handle's shared state (the program's by
// default; tests register scripted ones).
#pragma once

#include "chat/send/send_error.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::chat::runs::registry {
class OutboxStartCancelGuard;
}

namespace tovalo::chat::entrypoints::send {

inline constexpr std::string_view kNewerTurnBecameActive =
    "A newer agent turn became active while the previous turn was interrupted. The replacement remains queued.";
inline constexpr std::string_view kPreviousTurnStillSettling =
    "The previous agent turn is still settling after interruption. The replacement remains queued.";
inline constexpr std::chrono::milliseconds kInterruptSettlePoll{25};
// The wait goes on while the whole seconds elapsed are at most this.
inline constexpr std::int64_t kInterruptSettleLastWholeSecond = 9;

// Success when nothing runs any more; Deferred for a newer turn or a turn
// still settling; Unadmitted with the cancellation's error text.
platform::async::Task<std::expected<void, chat::send::ChatSendError>> interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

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

// The program's interrupter: the function above, its answer mapped onto the
// outcome (success Ready, Deferred Deferred, Unadmitted Failed), same texts.
class ProgramOutboxStartInterrupter final : public OutboxStartInterrupter {
public:
    platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
        const runs::registry::OutboxStartCancelGuard& guard) override;
};

// Through the registered interrupter, else the program's.
platform::async::Task<Result<InterruptOutcome>> interrupt_active_turn_before_outbox_start(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    const runs::registry::OutboxStartCancelGuard& guard);

} // namespace tovalo::chat::entrypoints::send
