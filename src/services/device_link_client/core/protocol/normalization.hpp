// The gate every relay event passes, in both directions: "run:" events in
// their canonical form only, job-style names never.
#pragma once

#include "services/device_link_client/core/types.hpp"

#include <optional>
#include <string>

namespace tovalo::services::device_link_client::core::protocol::normalization {

// The event unchanged, or nothing when it is dropped (each drop is logged as a warning).
std::optional<types::EventPayload> normalize_relay_event(std::string event_type, nlohmann::json payload);

} // namespace tovalo::services::device_link_client::core::protocol::normalization
