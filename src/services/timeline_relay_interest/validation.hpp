// The check of a server timeline-interest update: the relay's grant (or
// withdrawal) of mobile interest in one app session's live timeline. The first
// failing rule names its field; nothing else of the cause is kept.
#pragma once

#include "utils/ids/uuid.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::timeline_relay_interest::validation {

struct TimelineRelayInterestError {
    // One of "payload", "revision", "appSessionId", "relayInstanceId",
    // "expiresAt", "authorizationGeneration".
    std::string_view field;
    // "invalid server timeline-interest update field: {field}"
    std::string to_string() const;
    bool operator==(const TimelineRelayInterestError&) const = default;
};

struct ServerTimelineInterestUpdate {
    std::string app_session_id;  // the trimmed base session id
    bool active = false;
    std::optional<std::chrono::system_clock::time_point> expires_at;  // exactly when active
    std::uint64_t revision = 0;                                        // at least 1
    utils::ids::Uuid relay_instance_id{};
    std::optional<std::uint64_t> authorization_generation;  // exactly when active, at least 1
};

template <class T>
using Checked = std::expected<T, TimelineRelayInterestError>;

// Reads an object of exactly "appSessionId", "active", "expiresAt",
// "revision", "relayInstanceId" and "authorizationGeneration" (no other form)
// and applies the rules in order.
Checked<ServerTimelineInterestUpdate> validate_server_update(const nlohmann::json& payload);

// `text` trimmed when that leaves 1 to `max_bytes` bytes.
Checked<std::string> required_text(std::string_view text, std::string_view field, std::size_t max_bytes);

// An RFC 3339 date-time with an offset, not before 1970, to the millisecond
// (finer digits dropped); fails naming "expiresAt".
Checked<std::chrono::system_clock::time_point> parse_server_expiration(std::string_view text);

} // namespace tovalo::services::timeline_relay_interest::validation
