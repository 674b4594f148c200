// Cancelling a chat run: every request for one (session, run) joins a single
// settlement that calls the agent dispatch until it answers, counts against
// the base session so that no run begins there meanwhile, and wakes the
// scope's outboxes when it ends. Each requester waits a bounded time.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/watch.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::cancellation {

// How long one requester waits for the settlement before it answers Unknown.
inline constexpr std::chrono::seconds kAbortSettleBound{5};
// How long a successful settlement is answered from memory.
inline constexpr std::chrono::seconds kSettledRetention{60};
// The pause before a settlement worker that ended abnormally is started again.
inline constexpr std::chrono::milliseconds kWorkerRetryDelay{250};

struct ChatRunTarget {
    std::string session_id;
    std::string run_id;

    bool operator==(const ChatRunTarget&) const = default;
};

enum class AbortStatus : std::uint8_t { Stopped, NotStopped, Unknown };

// The status (Unknown: still settling), or the error text of a cancellation that failed.
using AbortResult = std::expected<AbortStatus, std::string>;

// The dispatcher's flag or failure text; absent while settling.
using Settlement = std::optional<std::expected<bool, std::string>>;

// Subscribes to the target's settlement, starting one when none is registered.
platform::async::WatchReceiver<Settlement> chat_run_cancellation_receiver(
    std::shared_ptr<platform::shell::AppHandle> app, const ChatRunTarget& target);

// Waits, without a bound, for the settlement's result.
platform::async::Task<std::expected<bool, std::string>> wait_for_chat_run_cancellation(
    platform::async::WatchReceiver<Settlement> receiver, ChatRunTarget target);

// At most kAbortSettleBound; Unknown when the settlement is still going on.
platform::async::Task<AbortResult> abort_chat_run_target_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                ChatRunTarget target);

// As the status, a still-settling cancellation turned into its error text.
platform::async::Task<std::expected<bool, std::string>> abort_chat_run_target(
    std::shared_ptr<platform::shell::AppHandle> app, ChatRunTarget target);

// The registered cancellation of that run id, if exactly one; INTERNAL_ERROR
// when the run id is registered under several sessions.
Result<std::optional<ChatRunTarget>> chat_cancellation_target_by_run_id(std::string_view run_id);

#ifdef TOVALO_TEST_SEAMS
// A canceller registered in the application handle's shared state answers in
// place of the settlement (callers' tests script one). Only the test build has it.
class ChatRunCanceller {
public:
    virtual ~ChatRunCanceller();
    virtual platform::async::Task<AbortResult> abort_chat_run_target_status(
        std::shared_ptr<platform::shell::AppHandle> app, ChatRunTarget target) = 0;
};
#endif

} // namespace tovalo::chat::runs::cancellation
