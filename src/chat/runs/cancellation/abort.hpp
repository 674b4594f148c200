// Stopping one chat run and learning, within a bound, whether it stopped. The
// canceller is found in the application handle's shared state; until the chat
// runs register theirs, a placeholder answers that it is not available yet.
#pragma once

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

namespace tovalo::chat::runs::cancellation {

inline constexpr std::string_view kCancellationUnavailable = "Cancelling a chat run is not available yet.";
// How long the stop waits for the run's outcome before it answers Unknown.
inline constexpr std::chrono::seconds kAbortSettleBound{5};

struct ChatRunTarget {
    std::string session_id;
    std::string run_id;
};

enum class AbortStatus : std::uint8_t { Stopped, NotStopped, Unknown };

// The status, or the error text of a cancellation that failed.
using AbortResult = std::expected<AbortStatus, std::string>;

class ChatRunCanceller {
public:
    virtual ~ChatRunCanceller();
    // Requests the run's cancellation and waits at most kAbortSettleBound for
    // its outcome (Unknown after that).
    virtual platform::async::Task<AbortResult> abort_chat_run_target_status(
        std::shared_ptr<platform::shell::AppHandle> app, ChatRunTarget target) = 0;
};

// Through the registered canceller, else the placeholder.
platform::async::Task<AbortResult> abort_chat_run_target_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                ChatRunTarget target);

} // namespace tovalo::chat::runs::cancellation
