// Shared by the outbound queue and client tests: a lease registry on a manual
// clock with helpers to grant and withdraw leases, and builders of relay
// events of an exact frame size.
#pragma once

#include "platform/async/clock.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "services/timeline_relay_interest/registry.hpp"
#include "utils/dates/formatting.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::testing::relay {

using nlohmann::json;
using services::device_link_client::core::types::EventPayload;
using services::timeline_relay_interest::registry::TimelineRelayInterestRegistry;

inline constexpr const char* kRelayA = "6f1c1a56-3f0b-4a39-9d3e-7a0e2b9c41d5";
inline constexpr const char* kRelayB = "0b5e8a44-2d7c-4f61-8a90-3c1d2e4f5a6b";

inline std::string rfc3339(std::chrono::system_clock::time_point t) {
    return utils::dates::format_rfc3339_millis(
               std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count())
        .value();
}

// A server update; `expires_in` is measured on `clock`'s wall time.
inline json interest_update(const platform::async::Clock& clock, std::string session, bool active,
                            std::uint64_t revision, std::uint64_t generation = 1,
                            std::chrono::milliseconds expires_in = std::chrono::minutes(5),
                            const char* relay = kRelayA) {
    json update{{"appSessionId", std::move(session)},
                {"active", active},
                {"expiresAt", nullptr},
                {"revision", revision},
                {"relayInstanceId", relay},
                {"authorizationGeneration", nullptr}};
    if (active) {
        update["expiresAt"] = rfc3339(clock.wall_now() + expires_in);
        update["authorizationGeneration"] = generation;
    }
    return update;
}

class LeaseFixture {
public:
    LeaseFixture()
        : clock(std::make_shared<platform::async::ManualClock>()),
          registry(std::make_shared<TimelineRelayInterestRegistry>(clock)) {}

    // Grants (or renews) `session`'s lease under the next revision.
    void grant(const std::string& session, std::uint64_t generation = 1, const char* relay = kRelayA) {
        const auto applied =
            registry->apply_server_update(interest_update(*clock, session, true, ++revision, generation,
                                                          std::chrono::minutes(5), relay));
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    }
    void withdraw(const std::string& session) {
        const auto applied = registry->apply_server_update(interest_update(*clock, session, false, ++revision));
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    }

    std::shared_ptr<platform::async::ManualClock> clock;
    std::shared_ptr<TimelineRelayInterestRegistry> registry;
    std::uint64_t revision = 0;
};

// An event whose relay frame is exactly `frame_bytes` long (at least the
// frame of an empty "data" member). Timeline events are measured with the
// members of a relay A, generation 1 lease already written in.
inline EventPayload sized_event(std::string type, json payload, std::uint64_t frame_bytes) {
    if (type == "chat:timeline-updated") {
        payload["timelineInterestRelayInstanceId"] = kRelayA;
        payload["timelineInterestAuthorizationGeneration"] = 1;
    }
    payload["data"] = "";
    const auto base = services::device_link_client::core::types::encode_message(
                          services::device_link_client::core::types::message::Event{EventPayload{type, payload}})
                          .value()
                          .size();
    EXPECT_GE(frame_bytes, base);
    payload["data"] = std::string(frame_bytes - base, 'x');
    return EventPayload{std::move(type), std::move(payload)};
}

// Events carry a "tag" that names them in what comes out of the queue.
inline EventPayload regular_event(const std::string& tag, std::uint64_t frame_bytes = 0,
                                  std::string type = "chat:outbox-updated") {
    json payload{{"tag", tag}};
    if (frame_bytes == 0) return EventPayload{std::move(type), std::move(payload)};
    return sized_event(std::move(type), std::move(payload), frame_bytes);
}

inline json overlay(std::uint64_t epoch, std::uint64_t revision, json blocks = json::array()) {
    return json{{"settlementEpoch", epoch}, {"revision", revision}, {"blocks", std::move(blocks)}};
}

// A best-effort snapshot of `session` (and `thread`, when given), tagged
// "<session>@<epoch>.<revision>".
inline EventPayload snapshot_event(const std::string& session, std::uint64_t epoch, std::uint64_t revision,
                                   std::uint64_t frame_bytes = 0, json blocks = json::array(),
                                   const char* thread = nullptr) {
    json payload{{"appSessionId", session},
                 {"event", "blocks"},
                 {"liveOverlay", overlay(epoch, revision, std::move(blocks))},
                 {"tag", session + "@" + std::to_string(epoch) + "." + std::to_string(revision)}};
    if (thread) payload["threadId"] = thread;
    if (frame_bytes == 0) return EventPayload{"chat:timeline-updated", std::move(payload)};
    return sized_event("chat:timeline-updated", std::move(payload), frame_bytes);
}

inline EventPayload delta_event(const std::string& session, const std::string& tag, std::uint64_t frame_bytes = 0,
                                const char* thread = nullptr) {
    json payload{{"appSessionId", session}, {"event", "row-appended"}, {"tag", tag}};
    if (thread) payload["threadId"] = thread;
    if (frame_bytes == 0) return EventPayload{"chat:timeline-updated", std::move(payload)};
    return sized_event("chat:timeline-updated", std::move(payload), frame_bytes);
}

// A client's next transport taken to Ready (Connecting, then Opening with
// fresh channels, then acknowledged), with what its tasks would hold.
inline services::device_link_client::RelayDeviceLinkClient::OpenedChannelsForTests open_ready_transport(
    services::device_link_client::RelayDeviceLinkClient& client) {
    const auto generation = client.begin_connection();
    auto opened = client.open_channels_for_tests(generation);
    EXPECT_TRUE(opened.has_value());
    EXPECT_TRUE(client.mark_connection_ready(generation, opened->control_sender));
    return std::move(*opened);
}

// The tag of a taken frame's event.
inline std::string tag_of(const std::string& frame_json) {
    const auto frame = json::parse(frame_json);
    return frame.at("payload").at("payload").at("tag").get<std::string>();
}

} // namespace tovalo::testing::relay
