#include "services/device_link_client/lifecycle/ws_connection.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/device_link_client/core/protocol/normalization.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "utils/serialization/json_case.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace tovalo::services::device_link_client::lifecycle::ws_connection {

namespace {

constexpr std::string_view kWsConnectionLogTarget = "app::services::device_link_client::lifecycle::ws_connection";

using relay::outbound_events::OutboundEventError;
using EventErrorKind = relay::outbound_events::OutboundEventError::Kind;

bool forces_reconnect(EventErrorKind kind) {
    return kind == EventErrorKind::FrameTooLarge || kind == EventErrorKind::ByteCapacityFull ||
           kind == EventErrorKind::QueueFull;
}

bool is_blank(std::string_view text) { return utils::text::trim(text).empty(); }

void forward_checked(std::string_view payload_json, const relay::outbound_events::OutboundEventSender& events,
                     relay::ws_sender::ControlTransportFailure& failure) {
    auto parsed = platform::json::parse(payload_json);
    if (!parsed) return;
    const auto& event = *parsed;
    if (!event.is_object()) {
        LOG_WARN(kWsConnectionLogTarget, "Dropping device-link-event: missing or empty event_type");
        return;
    }

    // A remote client's own changes are not echoed back to the relay.
    if (const auto origin = event.find("relayOrigin");
        origin != event.end() && origin->is_string() && origin->get_ref<const std::string&>() == "remote") {
        return;
    }
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string() || is_blank(type->get_ref<const std::string&>())) {
        LOG_WARN(kWsConnectionLogTarget, "Dropping device-link-event: missing or empty event_type");
        return;
    }
    const auto payload = event.find("payload");
    if (payload == event.end()) {
        LOG_WARN(kWsConnectionLogTarget, "Dropping device-link-event: missing payload");
        return;
    }

    auto normalized =
        core::protocol::normalization::normalize_relay_event(type->get<std::string>(), *payload);
    if (!normalized) return;
    if (is_blank(normalized->event_type)) {
        LOG_WARN(kWsConnectionLogTarget, "Dropping device-link-event: missing or empty event_type");
        return;
    }
    try {
        (void)normalized->payload.dump();
    } catch (const nlohmann::json::exception&) {
        LOG_WARN(kWsConnectionLogTarget, "Dropping device-link-event: payload not JSON-encodable");
        return;
    }
    if (const auto path = utils::serialization::find_snake_case_key_from_path(normalized->payload)) {
        LOG_ERROR(kWsConnectionLogTarget, "Dropping device-link-event: snake_case key detected at {}", *path);
        return;
    }

    const auto admitted = events.admit(std::move(*normalized));
    if (admitted) return;
    const auto& refusal = admitted.error();
    // Nobody on the mobile side follows that timeline: nothing to deliver.
    if (refusal.kind == EventErrorKind::TimelineInterestInactive) return;
    LOG_WARN(kWsConnectionLogTarget, "Failed to admit device link event: {}", refusal.to_string());
    if (forces_reconnect(refusal.kind)) {
        failure.report(fmt::format("event admission failed; reconnecting for reconciliation: {}", refusal.to_string()));
    }
}

} // namespace

void forward_desktop_event(std::string_view payload_json, const relay::outbound_events::OutboundEventSender& events,
                           relay::ws_sender::ControlTransportFailure& failure) {
    // The listener runs on the emitter's path: nothing may escape into it.
    try {
        forward_checked(payload_json, events, failure);
    } catch (const std::exception& e) {
        LOG_ERROR(kWsConnectionLogTarget, "Failed to forward device-link-event: {}", e.what());
    } catch (...) {
        LOG_ERROR(kWsConnectionLogTarget, "Failed to forward device-link-event: unknown exception");
    }
}

platform::shell::AppHandle::Listener setup_event_listener(
    relay::outbound_events::OutboundEventSender events,
    std::shared_ptr<relay::ws_sender::ControlTransportFailure> failure) {
    return [events = std::move(events), failure = std::move(failure)](std::string_view payload_json) {
        forward_desktop_event(payload_json, events, *failure);
    };
}

} // namespace tovalo::services::device_link_client::lifecycle::ws_connection

namespace tovalo::services::device_link_client {

bool RelayDeviceLinkClient::replace_event_listener(std::uint64_t generation, OutboundEventSender event_sender,
                                                   std::shared_ptr<relay::ws_sender::ControlTransportFailure> failure) {
    auto app = app_.lock();
    if (!app) return false;
    std::lock_guard lock(event_listener_mutex_);
    // Inside the listener lock, so that two transports cannot both install theirs.
    if (!connection_is_ready(generation)) return false;
    if (event_listener_) app->unlisten(event_listener_->listener_id);
    const auto id = app->listen(std::string(lifecycle::ws_connection::kDeviceLinkEvent),
                                lifecycle::ws_connection::setup_event_listener(std::move(event_sender), std::move(failure)));
    event_listener_ = EventListener{generation, id};
    return true;
}

} // namespace tovalo::services::device_link_client
