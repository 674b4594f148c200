// The requests a live Claude run reads from its steering queue while its turn
// runs. The turn owns the receiving end; whoever finds the run in RUNS sends
// through `ActiveRun::steers`.
#pragma once

#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

namespace tovalo::agents::claude::run {

// A further message to join into the running turn; the turn answers its
// result or the reason it did not take it.
struct Join {
    chat::send::ChatSendRequest request;
    platform::async::OneshotSender<chat::send::ChatSendOutcome> reply;
};

// Withdraw a joined message the turn has not delivered yet: true when the host
// took it back, false when it was not found or not withdrawable, or the error
// text. The turn drops `reply` unanswered when it ends.
struct Withdraw {
    std::string operation_id;
    platform::async::OneshotSender<std::expected<bool, std::string>> reply;
};

// A private worker's progress, shown on the row of its tool call. The value is
// the progress record's JSON form.
struct Progress {
    std::string tool_call_id;
    nlohmann::json progress;
};

using Steer = std::variant<Join, Withdraw, Progress>;

inline constexpr std::size_t kSteeringChannelCapacity = 16;

} // namespace tovalo::agents::claude::run
