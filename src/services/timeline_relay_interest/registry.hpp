// The relay server's timeline interest leases: while a mobile client follows
// an app session's live timeline, the server grants (and keeps renewing) a
// short lease for it; live timeline events of that session travel to the relay
// only under a lease that is still current. One registry is shared by the
// device link client and the outbound queues of its connections.
#pragma once

#include "platform/async/clock.hpp"
#include "services/timeline_relay_interest/capability.hpp"
#include "services/timeline_relay_interest/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovalo::services::timeline_relay_interest::registry {

using MonoTime = std::chrono::steady_clock::time_point;

// However far ahead the server's expiry lies, a lease lasts at most this long
// here: the server has to keep renewing it.
inline constexpr std::chrono::seconds kMaxLocalLease{60};

// The members every relayed timeline payload carries: the capability it was
// captured under.
inline constexpr std::string_view kRelayInstanceIdMember = "timelineInterestRelayInstanceId";
inline constexpr std::string_view kAuthorizationGenerationMember = "timelineInterestAuthorizationGeneration";

struct ActiveTimelineRelayInterest {
    utils::ids::Uuid relay_instance_id{};
    std::uint64_t authorization_generation = 0;
    MonoTime expires_at{};  // valid while the monotonic clock reads less
};

struct TimelineRelayInterestState {
    // The highest revision accepted from `relay_instance_id`; one sequence for all sessions.
    std::optional<std::uint64_t> latest_revision;
    // By base app session id.
    std::unordered_map<std::string, ActiveTimelineRelayInterest> leases;
    std::optional<utils::ids::Uuid> relay_instance_id;

    // Drops the leases that are no longer valid at `now`.
    void remove_expired(MonoTime now);
    void reset();
};

class TimelineRelayInterestRegistry {
public:
    // Null: the system clock.
    explicit TimelineRelayInterestRegistry(std::shared_ptr<platform::async::Clock> clock = nullptr);
    TimelineRelayInterestRegistry(const TimelineRelayInterestRegistry&) = delete;
    TimelineRelayInterestRegistry& operator=(const TimelineRelayInterestRegistry&) = delete;

    struct Guard {
        std::unique_lock<std::mutex> lock;
        TimelineRelayInterestState& state;
    };
    // Held only for a few reads and writes, never across a wait, and never
    // while a queue's state lock is taken.
    Guard lock_state();

    // The capability of the lease that `session_id` (trimmed, then its base
    // session) holds at `instant`; none for a blank id or without a lease.
    std::optional<TimelineRelayInterestCapability> current_session_capability_at(std::string_view session_id,
                                                                                MonoTime instant);
    // The same at the clock's current reading.
    std::optional<TimelineRelayInterestCapability> current_session_capability(std::string_view session_id);

    // Forgets every lease, the relay instance and the latest revision.
    void clear_all();

    // Applies one server update (the JSON value the relay sent). An invalid
    // update, or one whose deadline cannot be represented, clears every lease
    // and names the field. An update from another relay instance first forgets
    // everything of the previous one; an update whose revision is not above
    // the latest one changes nothing; an expiry not after the local wall clock
    // withdraws the session's lease.
    validation::Checked<void> apply_server_update(const nlohmann::json& update);

    MonoTime monotonic_now() const;
    const std::shared_ptr<platform::async::Clock>& clock() const { return clock_; }

private:
    std::shared_ptr<platform::async::Clock> clock_;
    std::mutex mutex_;
    TimelineRelayInterestState state_;
};

// Writes the capability into a timeline payload object (replacing members of
// the same names); false, and nothing changed, when `payload` is no object.
bool add_to_timeline_payload(const TimelineRelayInterestCapability& capability, nlohmann::json& payload);

} // namespace tovalo::services::timeline_relay_interest::registry
