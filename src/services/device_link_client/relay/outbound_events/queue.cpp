/*
 * Admits events into the bounded queue and hands them out again one at a time. A sender checks the
 * timeline lease, classifies and serializes the event without the lock, then takes the lock,
 * repeats the checks that may have gone stale and lets the state choose the snapshot, delta or
 * regular path. The state keeps the slot order, the pending snapshots and the byte and event
 * counters in step, so a change to one of them needs the matching change to the others. Snapshots
 * give way when room is short, while queued regular events are not evicted for space. The receiver
 * pops under the same lock and closes the queue when it goes away.
 */
#include "services/device_link_client/relay/outbound_events/queue.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "utils/content/hashing.hpp"
#include "utils/numbers/saturating.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace tovalo::services::device_link_client::relay::outbound_events {

namespace {

constexpr std::string_view kQueueLogTarget = "app::services::device_link_client::relay::outbound_events::queue";

using utils::numbers::saturating_add;

// Stops at 0 instead of wrapping: 3 - 5 gives 0. A wrapped byte count would look enormous and
// block admission.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The queue's own bookkeeping contradicts itself: nothing sound can follow.
[[noreturn]] void broken_invariant(std::string_view what) {
    LOG_ERROR(kQueueLogTarget, "{}", what);
    std::terminate();
}

// A non-negative integer no larger than 2^53 - 1, as JavaScript reads it exactly.
std::optional<std::uint64_t> safe_counter(const nlohmann::json& value) {
    // The unsigned case comes first because is_number_integer() is also true for unsigned values.
    // Floating-point numbers match neither branch, so 1.0 is refused although it is whole.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= kMaxSnapshotCounter) return v;
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= kMaxSnapshotCounter) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// A payload that is not an object is ruled out before find(). A true result only picks the
// snapshot path; the overlay is validated afterwards, and an invalid one is an error rather than a
// delta.
bool is_snapshot_candidate(const core::types::EventPayload& event) {
    if (event.event_type != kTimelineUpdatedEvent || !event.payload.is_object()) return false;
    const auto kind = event.payload.find("event");
    return kind != event.payload.end() && kind->is_string() && kind->get_ref<const std::string&>() == "blocks";
}

Admitted<TimelineSnapshotVersion> snapshot_version(const nlohmann::json& payload) {
    const auto overlay = payload.find("liveOverlay");
    // The size test and the three lookups together demand exactly these keys, so an extra fourth
    // key is refused as well as a missing one.
    if (overlay == payload.end() || !overlay->is_object() || overlay->size() != 3 || !overlay->contains("settlementEpoch") ||
        !overlay->contains("revision") || !overlay->contains("blocks")) {
        return std::unexpected(OutboundEventError::invalid_timeline_snapshot("liveOverlay"));
    }
    const auto epoch = safe_counter(overlay->at("settlementEpoch"));
    if (!epoch) return std::unexpected(OutboundEventError::invalid_timeline_snapshot("liveOverlay.settlementEpoch"));
    const auto revision = safe_counter(overlay->at("revision"));
    // Revisions start at 1, while a settlement epoch of 0 is accepted.
    if (!revision || *revision == 0) {
        return std::unexpected(OutboundEventError::invalid_timeline_snapshot("liveOverlay.revision"));
    }
    if (!overlay->at("blocks").is_array()) {
        return std::unexpected(OutboundEventError::invalid_timeline_snapshot("liveOverlay.blocks"));
    }
    // Generic JSON values keep their keys in byte order at every level, so
    // equal overlays give equal digests whatever order their text had.
    return TimelineSnapshotVersion{utils::content::sha256_digest(platform::json::dump(*overlay)), *epoch, *revision};
}

// A snapshot sealed by a delta sits in its slot as a PendingEvent, so it no longer matches and
// cannot be evicted or replaced through its key.
bool is_snapshot_slot_of(const PendingEventSlot& slot, const TimelineEventKey& key) {
    const auto* snapshot = std::get_if<TimelineSnapshotSlot>(&slot);
    return snapshot && snapshot->key == key;
}

} // namespace

std::string OutboundEventError::to_string() const {
    switch (kind) {
        case Kind::SnapshotCapacityFull: return "best-effort snapshot capacity is full";
        case Kind::SnapshotFrameTooLarge:
            return fmt::format("best-effort snapshot frame is {} bytes; maximum is {} bytes", size, maximum);
        case Kind::TransportClosed: return "event transport is closed";
        case Kind::FrameTooLarge: return fmt::format("event frame is {} bytes; maximum is {} bytes", size, maximum);
        case Kind::TimelineEventMissing: return fmt::format("timeline event is missing {}", detail);
        case Kind::InvalidTimelineSnapshot: return fmt::format("timeline snapshot has invalid {}", detail);
        case Kind::ByteCapacityFull: return "event byte capacity is full";
        case Kind::QueueFull: return "event queue is full";
        case Kind::SerializationFailed: return fmt::format("event serialization failed: {}", detail);
        case Kind::ConflictingSnapshotPayloads: return "timeline snapshot revision has conflicting payloads";
        case Kind::TimelineInterestInactive: return "timeline interest is inactive or expired";
    }
    return "event transport is closed";
}

Admitted<TimelineEventKey> TimelineEventKey::from_payload(const nlohmann::json& payload) {
    const auto missing = std::unexpected(OutboundEventError::timeline_event_missing("appSessionId"));
    if (!payload.is_object()) return missing;
    const auto session = payload.find("appSessionId");
    if (session == payload.end() || !session->is_string()) return missing;
    // Blank counts as missing, and the base id is trimmed and tested again because the reduction
    // may leave nothing usable.
    const auto trimmed = utils::text::trim(session->get_ref<const std::string&>());
    if (trimmed.empty()) return missing;
    const auto base = utils::text::trim(utils::sessions::base_session_id(trimmed));
    if (base.empty()) return missing;

    TimelineEventKey key{std::string(base), std::nullopt};
    // A bad thread id is not an error: the event then belongs to the session's timeline without a
    // thread.
    const auto thread = payload.find("threadId");
    if (thread != payload.end() && thread->is_string()) {
        const auto thread_id = utils::text::trim(thread->get_ref<const std::string&>());
        if (!thread_id.empty()) key.thread_id = std::string(thread_id);
    }
    return key;
}

// Equal keys hash alike, as the map requires. A missing thread contributes a fixed value; should
// it collide with a real thread's hash, operator== still tells the keys apart.
std::size_t TimelineEventKeyHash::operator()(const TimelineEventKey& key) const {
    const std::size_t session = std::hash<std::string>{}(key.app_session_id);
    const std::size_t thread = key.thread_id ? std::hash<std::string>{}(*key.thread_id) : 0x9e3779b97f4a7c15ULL;
    return session ^ (thread + 0x9e3779b97f4a7c15ULL + (session << 6) + (session >> 2));
}

// ---- state ----

std::uint64_t OutboundEventState::oversized_snapshot_size() const {
    // Gives 0 when no oversized snapshot is pending, so callers can subtract the result from
    // queued_bytes without a check.
    if (!oversized_snapshot_key) return 0;
    const auto pending = timeline_snapshots.find(*oversized_snapshot_key);
    return pending == timeline_snapshots.end() ? 0 : pending->second.size();
}

Admitted<void> OutboundEventState::admit(const std::optional<TimelineEventKey>& snapshot_key,
                                         const std::optional<TimelineEventKey>& timeline_key, PendingEvent event) {
    // The snapshot key wins if both are set; the sender sets at most one of them.
    if (snapshot_key) return admit_snapshot(*snapshot_key, std::move(event));
    if (timeline_key) return admit_delta(*timeline_key, std::move(event));
    return admit_regular(std::move(event));
}

// Works in order: compare versions, make room, record the authority, then store. The authority is
// written only once room is certain, so a snapshot refused for capacity does not count as the
// newest version and may be offered again.
Admitted<void> OutboundEventState::admit_snapshot(const TimelineEventKey& key, PendingEvent event) {
    if (!event.snapshot) broken_invariant("timeline queue admission requires a validated snapshot");
    if (!event.scope) broken_invariant("timeline snapshot admission requires an interest capability");
    const auto version = *event.snapshot;
    const auto capability = event.scope->capability;

    auto authority = snapshot_authorities.find(key);
    // Versions are comparable only under one lease. After a change of capability the old authority
    // is dropped, so a new lease may begin with a lower epoch or revision.
    if (authority != snapshot_authorities.end() && !(authority->second.capability == capability)) {
        snapshot_authorities.erase(authority);
        authority = snapshot_authorities.end();
    }
    if (authority != snapshot_authorities.end()) {
        const auto& known = authority->second;
        // Pairs compare epoch first, then revision: (4, 9) is older than (5, 1). An older snapshot
        // is dropped and reported as success, since a newer one has already been admitted.
        const auto ours = std::pair(version.settlement_epoch, version.revision);
        const auto theirs = std::pair(known.settlement_epoch, known.revision);
        if (ours < theirs) return {};
        if (ours == theirs) {
            if (version.payload_digest != known.payload_digest) {
                return std::unexpected(OutboundEventError::conflicting_snapshot_payloads());
            }
            // The same version with the same digest is a repeat: nothing to do while it is
            // pending, but if it has already left the queue it goes on and is queued again.
            if (timeline_snapshots.contains(key)) return {};
        }
    }

    const std::uint64_t size = event.size();
    // At most one pending snapshot may exceed the byte budget, because a single key tracks it. A
    // second one from another timeline displaces the first; one for the same key replaces it
    // further down.
    if (size > kQueueByteBudget && oversized_snapshot_key && !(*oversized_snapshot_key == key)) {
        const auto previous = *oversized_snapshot_key;
        remove_timeline_snapshot(previous);
    }
    // Replacing a pending snapshot adds no entry, so only a new key needs a free place. With 64
    // pending, the one nearest the front goes, even if it is the oversized one.
    while (!timeline_snapshots.contains(key) && timeline_snapshots.size() >= kMaxPendingSnapshots) {
        if (!evict_oldest_timeline_snapshot(nullptr, false)) {
            return std::unexpected(OutboundEventError::snapshot_capacity_full());
        }
    }
    // An oversized snapshot skips the budget. A normal one pushes out other snapshots from the
    // front, sparing the oversized one, whose bytes do not count here and whose removal would gain
    // nothing.
    if (size <= kQueueByteBudget) {
        while (!normal_timeline_snapshot_fits(key, size)) {
            if (!evict_oldest_timeline_snapshot(&key, true)) {
                // Regular events alone leave too little room. The key's older pending snapshot
                // goes too, rather than being sent in place of the refused newer one.
                remove_timeline_snapshot(key);
                return std::unexpected(OutboundEventError::snapshot_capacity_full());
            }
        }
    }
    if (!snapshot_authorities.contains(key)) {
        while (snapshot_authorities.size() >= kMaxSnapshotAuthorities) {
            // Only an authority without a pending snapshot may go, since a pending one still needs
            // its version for comparison. The map has no order, so which idle entry goes is
            // arbitrary; its timeline then accepts any version next time.
            const auto idle = std::ranges::find_if(snapshot_authorities, [this](const auto& entry) {
                return !timeline_snapshots.contains(entry.first);
            });
            if (idle == snapshot_authorities.end()) {
                return std::unexpected(OutboundEventError::snapshot_capacity_full());
            }
            snapshot_authorities.erase(idle);
        }
    }
    snapshot_authorities.insert_or_assign(
        key, TimelineSnapshotAuthority{version.payload_digest, version.settlement_epoch, version.revision, capability});

    // The newer version takes over the existing slot and so keeps its place in line. The old bytes
    // leave the count before the new ones are added, and the oversized mark is cleared because the
    // replacement may be small: 5 MiB replaced by 1 MiB is a normal snapshot again.
    if (auto pending = timeline_snapshots.find(key); pending != timeline_snapshots.end()) {
        queued_bytes = saturating_sub(queued_bytes, pending->second.size());
        if (oversized_snapshot_key && *oversized_snapshot_key == key) oversized_snapshot_key.reset();
        pending->second = std::move(event);
    } else {
        // Map entry and slot are created together; sealing and removal rely on each pending key
        // having exactly one slot.
        timeline_snapshots.emplace(key, std::move(event));
        slots.emplace_back(TimelineSnapshotSlot{key});
    }
    queued_bytes = saturating_add(queued_bytes, size);
    if (size > kQueueByteBudget) oversized_snapshot_key = key;
    return {};
}

// Keeps a timeline in order: the pending snapshot is fixed in its slot as a regular event, and the
// delta goes to the back. Room for both is secured before anything is sealed, so a refusal leaves
// the pending snapshot as it was. With 62 regular events both fit, making 64; with 63 the delta is
// refused.
Admitted<void> OutboundEventState::admit_delta(const TimelineEventKey& key, PendingEvent event) {
    if (!timeline_snapshots.contains(key)) return admit_regular(std::move(event));
    // The sealed snapshot and the delta each take a regular slot.
    if (regular_count >= kMaxRegularEvents - 1) return std::unexpected(OutboundEventError::queue_full());
    const std::uint64_t size = event.size();
    // Here the oversized snapshot counts in full and may be evicted. The delta's own snapshot is
    // excluded because it must go out first; if that one alone exceeds the budget, the delta
    // cannot fit and is refused.
    while (saturating_add(queued_bytes, size) > kQueueByteBudget) {
        if (!evict_oldest_timeline_snapshot(&key, false)) {
            return std::unexpected(OutboundEventError::byte_capacity_full());
        }
    }
    auto pending = timeline_snapshots.find(key);
    if (pending == timeline_snapshots.end()) broken_invariant("ordered timeline key was checked before sealing");
    // queued_bytes stays unchanged, since the same frame merely moves from the map into its slot.
    // Only regular_count grows.
    PendingEvent sealed = std::move(pending->second);
    timeline_snapshots.erase(pending);
    if (oversized_snapshot_key && *oversized_snapshot_key == key) oversized_snapshot_key.reset();
    const auto slot = std::ranges::find_if(slots, [&](const PendingEventSlot& s) { return is_snapshot_slot_of(s, key); });
    if (slot == slots.end()) broken_invariant("one timeline key has one queue slot");
    *slot = std::move(sealed);
    regular_count = saturating_add(regular_count, 1);
    // Cannot fail at this point: the checks above left one regular place and enough bytes for the
    // delta.
    return admit_regular(std::move(event));
}

// With a 5 MiB oversized snapshot pending and nothing else, a 1 MiB event sees 0 bytes used and is
// admitted, leaving 6 MiB in queued_bytes.
Admitted<void> OutboundEventState::admit_regular(PendingEvent event) {
    if (regular_count >= kMaxRegularEvents) return std::unexpected(OutboundEventError::queue_full());
    const std::uint64_t size = event.size();
    // The oversized snapshot is counted but never blocks regular events.
    const auto others = [this] { return saturating_sub(queued_bytes, oversized_snapshot_size()); };
    // Evicts snapshots one by one until the event fits or none is left but the oversized one. The
    // test is repeated below because the loop may have ended through the break.
    while (saturating_add(others(), size) > kQueueByteBudget) {
        if (!evict_oldest_timeline_snapshot(nullptr, true)) break;
    }
    if (saturating_add(others(), size) > kQueueByteBudget) {
        return std::unexpected(OutboundEventError::byte_capacity_full());
    }
    queued_bytes = saturating_add(queued_bytes, size);
    regular_count = saturating_add(regular_count, 1);
    slots.emplace_back(std::move(event));
    return {};
}

bool OutboundEventState::evict_oldest_timeline_snapshot(const TimelineEventKey* excluded, bool spare_oversized) {
    for (const auto& slot : slots) {
        const auto* snapshot = std::get_if<TimelineSnapshotSlot>(&slot);
        if (!snapshot) continue;
        if (excluded && snapshot->key == *excluded) continue;
        if (spare_oversized && oversized_snapshot_key && snapshot->key == *oversized_snapshot_key) continue;
        // Copied because the removal erases the slot that holds it. The erase also invalidates the
        // loop's iterators, so the function must return at once.
        const auto key = snapshot->key;
        return remove_timeline_snapshot(key);
    }
    return false;
}

// Takes the snapshot out of the map, the slots, the byte count and the oversized mark together.
// Its authority stays, so later snapshots are still ordered against it. Returns false if the key
// has nothing pending.
bool OutboundEventState::remove_timeline_snapshot(const TimelineEventKey& key) {
    const auto pending = timeline_snapshots.find(key);
    if (pending == timeline_snapshots.end()) return false;
    // `key` may live in a slot about to be erased.
    const TimelineEventKey removed = key;
    queued_bytes = saturating_sub(queued_bytes, pending->second.size());
    timeline_snapshots.erase(pending);
    std::erase_if(slots, [&](const PendingEventSlot& slot) { return is_snapshot_slot_of(slot, removed); });
    if (oversized_snapshot_key && *oversized_snapshot_key == removed) oversized_snapshot_key.reset();
    return true;
}

// Asks whether the snapshot would fit once it has replaced its key's pending one, whose bytes are
// therefore left out.
bool OutboundEventState::normal_timeline_snapshot_fits(const TimelineEventKey& key, std::uint64_t size) const {
    const bool is_oversized = oversized_snapshot_key && *oversized_snapshot_key == key;
    std::uint64_t existing = 0;
    // An oversized predecessor is already subtracted below through oversized_snapshot_size(), so
    // counting it here would take it off twice. With 3 MiB regular and a 5 MiB predecessor, 8 - 5
    // leaves 3, and a 1 MiB replacement exactly fits the 4 MiB budget.
    if (!is_oversized) {
        if (const auto pending = timeline_snapshots.find(key); pending != timeline_snapshots.end()) {
            existing = pending->second.size();
        }
    }
    const auto others = saturating_sub(saturating_sub(queued_bytes, oversized_snapshot_size()), existing);
    return saturating_add(others, size) <= kQueueByteBudget;
}

// Also forgets the authorities, so no version order survives. The open flag lies outside the state
// and is the caller's to change.
void OutboundEventState::clear() {
    slots.clear();
    timeline_snapshots.clear();
    snapshot_authorities.clear();
    regular_count = 0;
    queued_bytes = 0;
    oversized_snapshot_key.reset();
}

// ---- handles ----

Admitted<void> OutboundEventSender::admit(core::types::EventPayload event) const {
    auto& queue = *queue_;
    // A cheap early exit that spares the serialization; the binding test is the one under the
    // lock.
    if (!queue.open.load()) return std::unexpected(OutboundEventError::transport_closed());

    auto scope = TimelineRelayScope::capture(event, *queue.registry);
    if (!scope) return std::unexpected(scope.error());
    // An event without a scope skips the lease checks. For the others this first check avoids
    // encoding a frame nobody is entitled to.
    if (*scope) {
        const auto current = queue.registry->current_session_capability((*scope)->app_session_id);
        if (!current || !(*current == (*scope)->capability)) {
            return std::unexpected(OutboundEventError::timeline_interest_inactive());
        }
    }

    std::optional<TimelineEventKey> snapshot_key;
    std::optional<TimelineEventKey> timeline_key;
    std::optional<TimelineSnapshotVersion> version;
    if (is_snapshot_candidate(event)) {
        auto key = TimelineEventKey::from_payload(event.payload);
        if (!key) return std::unexpected(key.error());
        auto checked = snapshot_version(event.payload);
        if (!checked) return std::unexpected(checked.error());
        snapshot_key = std::move(*key);
        version = std::move(*checked);
    } else if (event.event_type == kTimelineUpdatedEvent) {
        auto key = TimelineEventKey::from_payload(event.payload);
        if (!key) return std::unexpected(key.error());
        timeline_key = std::move(*key);
    }

    const bool is_snapshot = snapshot_key.has_value();
    // Encoding happens before the lock is taken, so a large frame does not hold up other senders
    // or the receiver. The event is moved away here, which is why its keys and version are
    // extracted first.
    auto frame = core::types::encode_message(core::types::message::Event{std::move(event)});
    if (!frame) return std::unexpected(OutboundEventError::serialization_failed(frame.error().detail()));
    if (frame->size() > kMaxEventFrameBytes) {
        return std::unexpected(is_snapshot ? OutboundEventError::snapshot_frame_too_large(frame->size(), kMaxEventFrameBytes)
                                           : OutboundEventError::frame_too_large(frame->size(), kMaxEventFrameBytes));
    }

    std::lock_guard lock(queue.mutex);
    // The receiver may have closed the queue and the lease may have changed during encoding, so
    // both are tested again. Without the first test, an event could enter a queue already cleared
    // for good.
    if (!queue.open.load()) return std::unexpected(OutboundEventError::transport_closed());
    if (*scope && !(*scope)->has_current_capability(*queue.registry)) {
        return std::unexpected(OutboundEventError::timeline_interest_inactive());
    }
    // Purging before admission keeps events with ended leases from using up places and bytes the
    // new event needs.
    queue.state.purge_unauthorized_timeline_events(*queue.registry);
    const bool is_delta = timeline_key.has_value();
    auto admitted = queue.state.admit(snapshot_key, timeline_key,
                                      PendingEvent{std::move(version), std::move(*frame), std::move(*scope)});
    // Two snapshots with one version but different content leave no way to tell which is right, so
    // they end the channel just as a refused delta does. Other refusals, such as a full queue for
    // a regular event, return their own error and leave the queue open.
    if (!admitted &&
        (is_delta || admitted.error().kind == OutboundEventError::Kind::ConflictingSnapshotPayloads)) {
        // The mobile side would miss part of a timeline: start over on a new connection.
        queue.state.clear();
        queue.open.store(false);
        return std::unexpected(OutboundEventError::transport_closed());
    }
    return admitted;
}

void OutboundEventSender::purge_inactive_timeline_events() const {
    std::lock_guard lock(queue_->mutex);
    queue_->state.purge_unauthorized_timeline_events(*queue_->registry);
}

OutboundEventReceiver& OutboundEventReceiver::operator=(OutboundEventReceiver&& other) noexcept {
    if (this != &other) {
        // Closes the queue held so far before letting go of it; otherwise its senders would go on
        // filling a queue nobody reads.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

OutboundEventReceiver::~OutboundEventReceiver() { close(); }

void OutboundEventReceiver::close() {
    // A moved-from receiver holds no queue, so its destructor does nothing.
    if (!queue_) return;
    // The flag falls before the lock is taken. A sender already inside the lock may still add its
    // event, which the clear below discards; one that enters later sees the flag and gives up.
    queue_->open.store(false);
    std::lock_guard lock(queue_->mutex);
    queue_->state.clear();
}

// Returns nothing when no event may go out. The lock covers just the purge and the pop; the frame
// carries the registry along so that the lease can be checked again when its text is taken.
std::optional<OutboundEventFrame> OutboundEventReceiver::try_take_next() {
    std::optional<PendingEvent> next;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->state.purge_unauthorized_timeline_events(*queue_->registry);
        next = queue_->state.pop_next(*queue_->registry);
    }
    if (!next) return std::nullopt;
    return OutboundEventFrame(std::move(*next), queue_->registry);
}

std::pair<OutboundEventSender, OutboundEventReceiver> outbound_event_channel(
    std::shared_ptr<TimelineRelayInterestRegistry> registry) {
    auto queue = std::make_shared<OutboundEventQueue>(std::move(registry));
    // Both handles share ownership, so the queue lives on for a sender after the receiver is gone,
    // and admit() then reports a closed transport.
    return {OutboundEventSender(queue), OutboundEventReceiver(queue)};
}

} // namespace tovalo::services::device_link_client::relay::outbound_events
