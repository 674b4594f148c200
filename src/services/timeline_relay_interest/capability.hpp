// The proof of a remote client's timeline interest in one app session: the
// relay instance that granted the lease and the server's authorization
// generation. Relayed timeline events are tied to the capability they were
// captured under.
#pragma once

#include "utils/ids/uuid.hpp"

#include <cstdint>

namespace tovalo::services::timeline_relay_interest {

struct TimelineRelayInterestCapability {
    utils::ids::Uuid relay_instance_id{};
    std::uint64_t authorization_generation = 0;
    bool operator==(const TimelineRelayInterestCapability&) const = default;
};

} // namespace tovalo::services::timeline_relay_interest
