/*
 * Decides which chat stream payloads become events for remote clients. A payload must name a
 * session, the device link client must confirm a capability for that session at the given time,
 * and a payload whose event is blocks must also carry a complete overlay. The first check that
 * fails yields no event, and the caller is not told which one it was.
 */
#include "chat/runs/live_timeline/relay.hpp"

#include "chat/runs/live_timeline/subscriptions.hpp"
#include "services/device_link_client/client.hpp"

#include <cstdint>

namespace tovalo::chat::runs::live_timeline::relay {

namespace {

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1

std::optional<std::uint64_t> safe_integer(const nlohmann::json& value) {
    // Unsigned goes first because is_number_integer is true for unsigned values too, and reading
    // one above the int64 range as signed would turn it negative. A float such as 3.0 fits neither
    // branch and is refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= kMaxSafeInteger) return v;
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= kMaxSafeInteger) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

} // namespace

bool has_well_formed_overlay(const nlohmann::json& payload) {
    auto overlay = payload.find("liveOverlay");
    // Exactly three members, each found by name below, leave no room for an extra key.
    if (overlay == payload.end() || !overlay->is_object() || overlay->size() != 3) return false;
    auto epoch = overlay->find("settlementEpoch");
    auto revision = overlay->find("revision");
    auto blocks = overlay->find("blocks");
    if (epoch == overlay->end() || revision == overlay->end() || blocks == overlay->end()) return false;
    if (!safe_integer(*epoch)) return false;
    auto rev = safe_integer(*revision);
    if (!rev || *rev < 1) return false;
    return blocks->is_array();
}

std::optional<RelayTimelineEvent> relay_timeline_event_payload(const nlohmann::json& payload,
                                                               services::device_link_client::DeviceLinkClient& client,
                                                               std::chrono::steady_clock::time_point now) {
    auto session = subscriptions::non_empty_payload_text(payload, "appSessionId");
    if (!session) return std::nullopt;
    if (!client.current_session_capability_at(*session, now)) return std::nullopt;
    auto event = payload.find("event");
    if (event != payload.end() && event->is_string() && event->get_ref<const std::string&>() == "blocks" &&
        !has_well_formed_overlay(payload)) {
        return std::nullopt;
    }
    return RelayTimelineEvent{kTimelineUpdatedEvent, payload};
}

} // namespace tovalo::chat::runs::live_timeline::relay
