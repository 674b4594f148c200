/*
 * Keeps the leases that say which app sessions a remote client is interested in, as granted by
 * server updates. apply_server_update validates an update, turns its wall-clock expiry into a
 * monotonic deadline and stores or removes the session's lease; the lookups drop expired leases
 * and return the capability of what is left. State is reached through the guard from lock_state,
 * which holds the mutex while it lives. Updates are ordered by revision within one relay instance,
 * and a new instance starts from empty state.
 */
#include "services/timeline_relay_interest/registry.hpp"

#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::services::timeline_relay_interest::registry {

namespace {

constexpr std::string_view kRegistryLogTarget = "app::services::timeline_relay_interest::registry";

// The base session a lease is kept under; empty for a blank id.
std::string_view lease_key(std::string_view session_id) {
    // Trimmed again after the base id is taken, so that blanks left at its ends do not make a
    // different key.
    return utils::text::trim(utils::sessions::base_session_id(utils::text::trim(session_id)));
}

} // namespace

void TimelineRelayInterestState::remove_expired(MonoTime now) {
    // A lease is already over at its exact deadline, not just after it.
    std::erase_if(leases, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

void TimelineRelayInterestState::reset() {
    relay_instance_id.reset();
    // Forgotten along with the instance, so the next update is accepted whatever its revision.
    latest_revision.reset();
    leases.clear();
}

TimelineRelayInterestRegistry::TimelineRelayInterestRegistry(std::shared_ptr<platform::async::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::async::SystemClock::shared()) {}

TimelineRelayInterestRegistry::Guard TimelineRelayInterestRegistry::lock_state() {
    return Guard{std::unique_lock(mutex_), state_};
}

MonoTime TimelineRelayInterestRegistry::monotonic_now() const { return clock_->monotonic_now(); }

std::optional<TimelineRelayInterestCapability> TimelineRelayInterestRegistry::current_session_capability_at(
    std::string_view session_id, MonoTime instant) {
    const auto key = lease_key(session_id);
    if (key.empty()) return std::nullopt;
    auto guard = lock_state();
    // Covers every session and not just the one asked for, so an instant ahead of the clock would
    // drop leases that are still running.
    guard.state.remove_expired(instant);
    const auto lease = guard.state.leases.find(std::string(key));
    if (lease == guard.state.leases.end()) return std::nullopt;
    return TimelineRelayInterestCapability{lease->second.relay_instance_id, lease->second.authorization_generation};
}

std::optional<TimelineRelayInterestCapability> TimelineRelayInterestRegistry::current_session_capability(
    std::string_view session_id) {
    return current_session_capability_at(session_id, monotonic_now());
}

// Takes the lock itself; apply_server_update therefore calls it only before taking its own guard.
void TimelineRelayInterestRegistry::clear_all() { lock_state().state.reset(); }

validation::Checked<void> TimelineRelayInterestRegistry::apply_server_update(const nlohmann::json& update) {
    // Both clocks are read together at the start, so the time left on one can be added to the
    // other.
    const auto wall = clock_->wall_now();
    const auto mono = clock_->monotonic_now();

    const auto validated = validation::validate_server_update(update);
    // An update that cannot be read denies everything: all leases go, not only those of one
    // session.
    if (!validated) {
        clear_all();
        return std::unexpected(validated.error());
    }

    // Still empty below means "deny", for an inactive update as well as for a lease that has
    // already run out.
    std::optional<MonoTime> deadline;
    if (validated->active) {
        const auto expires_at = *validated->expires_at;
        const auto remaining = std::chrono::duration_cast<MonoTime::duration>(expires_at - wall);
        // The second test catches a remainder shorter than one monotonic tick, which the cast cuts
        // to zero.
        if (expires_at <= wall || remaining <= MonoTime::duration::zero()) {
            LOG_WARN(kRegistryLogTarget, "Timeline relay interest lease is expired against the local wall clock; denying it");
        } else {
            // With 30 s left the lease ends 30 s from now on the monotonic clock, or sooner if the
            // cap is lower; later changes to the wall clock do not move it.
            const auto lease = std::min<MonoTime::duration>(remaining, kMaxLocalLease);
            // Written as a subtraction because `mono + lease` could itself overflow.
            if (mono > MonoTime::max() - lease) {
                clear_all();
                return std::unexpected(validation::TimelineRelayInterestError{"expiresAt"});
            }
            deadline = mono + lease;
        }
    }

    auto guard = lock_state();
    auto& state = guard.state;
    state.remove_expired(mono);
    if (!state.relay_instance_id || *state.relay_instance_id != validated->relay_instance_id) {
        state.reset();
        state.relay_instance_id = validated->relay_instance_id;
    }
    // Repeated or late updates are ignored but still succeed: after revision 7, a 6 or another 7
    // changes nothing and an 8 applies.
    if (state.latest_revision && validated->revision <= *state.latest_revision) return {};
    // Recorded for denials too, so that an older grant arriving late cannot bring the lease back.
    state.latest_revision = validated->revision;
    if (!deadline) {
        state.leases.erase(validated->app_session_id);
    } else {
        state.leases.insert_or_assign(validated->app_session_id,
                                      ActiveTimelineRelayInterest{validated->relay_instance_id,
                                                                  *validated->authorization_generation, *deadline});
    }
    return {};
}

// Overwrites both members if the payload already has them; anything but an object is left
// untouched and gives false.
bool add_to_timeline_payload(const TimelineRelayInterestCapability& capability, nlohmann::json& payload) {
    if (!payload.is_object()) return false;
    payload[std::string(kRelayInstanceIdMember)] = utils::ids::format_uuid(capability.relay_instance_id);
    payload[std::string(kAuthorizationGenerationMember)] = capability.authorization_generation;
    return true;
}

} // namespace tovalo::services::timeline_relay_interest::registry
