// The messages a live Claude run reads from its steering channel while a
// turn runs. The run owns the receiving end; whoever finds the run in RUNS
// sends through `SteeringChannel`.
#pragma once

#include "platform/async/channel.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

namespace tovalo::agents::claude::run {

// Withdraw the pending steering message with this client user message id:
// true when the host cancelled it, false when it was not pending any more, or
// the error text. The run drops `reply` unanswered when it ends.
struct TakeBackSteer {
    std::string client_user_message_id;
    platform::async::OneshotSender<std::expected<bool, std::string>> reply;
};

using Steer = std::variant<TakeBackSteer>;

inline constexpr std::size_t kSteeringChannelCapacity = 32;

struct SteeringChannel {
    platform::async::Sender<Steer> sender;
};

} // namespace tovalo::agents::claude::run
