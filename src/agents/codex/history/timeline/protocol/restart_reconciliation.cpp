/*
 * Tracks, per base session, which restart overlay repairs may run and whether their results still
 * count. A reader takes the session's boundary and observes a source token, which yields a lease.
 * That lease and a target go to begin, which hands out a repair generation, and the generation
 * must still match when the repair checks its ownership or completes. Clearing a session drops its
 * state, so older leases and generations stop matching. All of it shares one process-wide state,
 * where the state lock is taken before the sessions lock and each map's own mutex comes last.
 */
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "utils/sessions/identifiers.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

using platform::async::Task;

namespace {

// Both fields that equality compares go into the hash, so equal targets land in the same bucket.
// The shifts of the first hash make the two ids count differently, so swapping them normally gives
// another value.
struct RestartTimelineTargetHash {
    std::size_t operator()(const TimelineTarget& t) const noexcept {
        const std::size_t a = std::hash<std::string>{}(t.base_session_id);
        const std::size_t b = std::hash<std::string>{}(t.timeline_target_id);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Builds on the pair's hash and mixes in the token, since the same pair under two tokens is two
// separate keys here.
struct RestartRepairingTargetHash {
    std::size_t operator()(const RepairingTimelineTarget& t) const noexcept {
        const std::size_t a = RestartTimelineTargetHash{}(t.target());
        const std::size_t b = std::hash<std::string>{}(t.history_source_token);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// A map that is safe to touch from any thread on its own; compound steps
// over several maps are made atomic by the state lock.
template <class Key, class Value, class Hash>
class RestartLockedMap {
public:
    // Returns a copy, so the result stays usable after the mutex is released and the entry is
    // changed or erased by another thread.
    std::optional<Value> get(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void insert_or_assign(Key key, Value value) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::move(key), std::move(value));
    }
    // Inserts only when absent; false when the key was there.
    bool insert_if_absent(Key key, Value value) {
        std::lock_guard lock(mutex_);
        return entries_.try_emplace(std::move(key), std::move(value)).second;
    }
    // Compares and erases under one lock, so of two callers holding the same value only one gets
    // true. Completing a repair uses that answer as its proof of ownership.
    bool erase_if_equal(const Key& key, const Value& value) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second == value)) return false;
        entries_.erase(it);
        return true;
    }
    // The predicate runs with the mutex held, and std::mutex is not recursive, so a predicate must
    // not call back into the same map.
    template <class Pred>
    void erase_if(Pred pred) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return pred(entry.first, entry.second); });
    }
    // Drops whatever iteration yields first until at most `limit` remain.
    void evict_to(std::size_t limit) {
        std::lock_guard lock(mutex_);
        while (entries_.size() > limit) entries_.erase(entries_.begin());
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<Key, Value, Hash> entries_;
};

// The generation tells one life of a session's state from the next, and active_leases counts the
// leases that keep this life going. The entry goes away when the count reaches zero or when the
// session is cleared.
struct RestartOverlayRepairSessionState {
    std::uint64_t generation = 0;
    std::uint64_t active_leases = 0;
};

// Created on first use and never destroyed: leases and guards may be
// dropped by tasks that outlive static destruction.
struct RestartReconciliationState {
    // Makes steps over several maps atomic. Code that needs both locks takes this one first and
    // sessions_lock second; the reverse order could deadlock against begin or clear.
    std::mutex state_lock;
    std::mutex sessions_lock;
    std::unordered_map<std::string, RestartOverlayRepairSessionState> sessions;
    // Starts at 1 because generation 0 marks a lease that holds nothing.
    std::atomic<std::uint64_t> next_session_generation{1};
    std::atomic<std::uint64_t> next_repair_generation{1};
    RestartLockedMap<TimelineTarget, std::string, RestartTimelineTargetHash> observed;
    RestartLockedMap<RepairingTimelineTarget, std::uint64_t, RestartRepairingTargetHash> repairing;
    // Holds the token a pair was last repaired for. A pair has at most one mark, unlike repairing,
    // whose key includes the token.
    RestartLockedMap<TimelineTarget, std::string, RestartTimelineTargetHash> repaired;
    platform::async::KeyedLocks<std::string, platform::async::AsyncMutex> boundaries;
    std::shared_ptr<platform::async::Semaphore> permits =
        std::make_shared<platform::async::Semaphore>(kRestartOverlayRepairPermitCount);
};

// C++ initialises a function-local static once even when several threads arrive together, so every
// caller gets the same state.
RestartReconciliationState& restart_state() {
    static auto* state = new RestartReconciliationState();
    return *state;
}

std::string restart_base_session_id(std::string_view session_id) {
    return std::string(utils::sessions::base_session_id(session_id));
}

// The caller holds the sessions lock.
bool restart_session_is_current_locked(const RestartReconciliationState& s,
                                       const RestartOverlayRepairSessionLease& lease) {
    // A moved-from or released lease has generation 0 and is turned away before the lookup.
    if (lease.generation() == 0) return false;
    auto it = s.sessions.find(lease.base_session_id());
    return it != s.sessions.end() && it->second.generation == lease.generation();
}

// Repairs of the pair under another token lose their key; the caller holds
// the state lock.
void forget_other_token_repairs(RestartReconciliationState& s, const TimelineTarget& pair, std::string_view token) {
    // Erasing the key takes ownership away from a repair that may still be running. If one runs
    // for token "a" and "b" is observed, its later completion finds no entry and returns false, so
    // no mark for "a" is written.
    s.repairing.erase_if([&](const RepairingTimelineTarget& key, std::uint64_t) {
        return key.base_session_id == pair.base_session_id && key.timeline_target_id == pair.timeline_target_id &&
               key.history_source_token != token;
    });
}

} // namespace

// Setting the source's generation to 0 moves the hold instead of doubling it: the source's
// destructor then returns early and the count drops once per observation.
RestartOverlayRepairSessionLease::RestartOverlayRepairSessionLease(RestartOverlayRepairSessionLease&& other) noexcept
    : base_session_id_(std::move(other.base_session_id_)), generation_(std::exchange(other.generation_, 0)) {}

RestartOverlayRepairSessionLease& RestartOverlayRepairSessionLease::operator=(
    RestartOverlayRepairSessionLease&& other) noexcept {
    if (this != &other) {
        // The hold this lease already has must be given back first, while its own id and
        // generation are still there to find the state.
        release();
        base_session_id_ = std::move(other.base_session_id_);
        generation_ = std::exchange(other.generation_, 0);
    }
    return *this;
}

RestartOverlayRepairSessionLease::~RestartOverlayRepairSessionLease() { release(); }

// Takes the sessions lock itself, so a lease must not be dropped by code that already holds that
// lock. The state lock is not needed, because only the session entry changes.
void RestartOverlayRepairSessionLease::release() {
    if (generation_ == 0) return;
    auto& s = restart_state();
    std::lock_guard sessions(s.sessions_lock);
    auto it = s.sessions.find(base_session_id_);
    // A cleared and newly observed session has another generation. If this lease has 1 and the
    // entry now has 2, the count belongs to newer leases and stays as it is.
    if (it != s.sessions.end() && it->second.generation == generation_) {
        if (it->second.active_leases > 0) --it->second.active_leases;
        // The last lease ends this life of the state, and the next observation starts one with a
        // new generation. Marks and observed tokens are left in place, so a finished repair is
        // still remembered.
        if (it->second.active_leases == 0) s.sessions.erase(it);
    }
    generation_ = 0;
}

// Releases the boundary held so far before taking over the other one. The moved-from guard is left
// with a null boundary_, so its own release stops early and does not touch the map.
RestartHistorySourceGuard& RestartHistorySourceGuard::operator=(RestartHistorySourceGuard&& other) noexcept {
    if (this != &other) {
        release();
        base_session_id_ = std::move(other.base_session_id_);
        boundary_ = std::move(other.boundary_);
        held_ = std::move(other.held_);
    }
    return *this;
}

RestartHistorySourceGuard::~RestartHistorySourceGuard() { release(); }

void RestartHistorySourceGuard::release() {
    // The lock is given up while boundary_ still keeps the mutex alive. Our reference goes next,
    // since it would otherwise count as a use when the map is asked to forget the entry.
    held_.reset();
    if (!boundary_) return;
    boundary_.reset();
    // The map keeps weak references: the entry is dropped only when no guard
    // and no waiter shares this lock any more.
    restart_state().boundaries.forget_if_unused(base_session_id_);
}

RestartOverlayRepairSessionLease observe_restart_history_source(const RestartHistorySourceGuard&,
                                                                std::string_view session_id,
                                                                std::string_view timeline_target_id,
                                                                std::string_view history_source_token) {
    auto& s = restart_state();
    const std::string base = restart_base_session_id(session_id);
    std::uint64_t generation = 0;
    {
        std::lock_guard state(s.state_lock);
        std::lock_guard sessions(s.sessions_lock);
        // The first observation creates the entry with a new generation, and later ones join it.
        // Two observations in a row give two leases with generation 1, say, and a count of 2.
        auto [it, inserted] = s.sessions.try_emplace(base);
        if (inserted) it->second.generation = s.next_session_generation.fetch_add(1);
        ++it->second.active_leases;
        generation = it->second.generation;
    }
    // Built after both locks are released and declared before the next guard, so if a later step
    // throws, the state lock is free again before the lease's destructor takes the sessions lock.
    RestartOverlayRepairSessionLease lease(base, generation);

    std::lock_guard state(s.state_lock);
    TimelineTarget pair{base, std::string(timeline_target_id)};
    forget_other_token_repairs(s, pair, history_source_token);
    // A mark for the same token survives, so observing an unchanged source again does not make a
    // finished repair start over.
    if (auto mark = s.repaired.get(pair); mark && *mark != history_source_token) s.repaired.erase_if_equal(pair, *mark);
    s.observed.insert_or_assign(pair, std::string(history_source_token));
    s.observed.evict_to(kRestartHistorySourceMapLimit);
    return lease;
}

// The target is used as given, so its base_session_id must already be in base form; otherwise
// clearing the session would not match its key.
RestartOverlayRepairBegin begin_restart_overlay_repair(const RestartOverlayRepairSessionLease& lease,
                                                       RepairingTimelineTarget target, bool force) {
    auto& s = restart_state();
    std::lock_guard state(s.state_lock);
    // Checked under the state lock, which clearing also takes, so the session cannot be cleared
    // between this check and the insert below.
    if (!restart_overlay_repair_session_is_current(lease)) return {};
    const TimelineTarget pair = target.target();
    forget_other_token_repairs(s, pair, target.history_source_token);
    if (auto mark = s.repaired.get(pair)) {
        // With a mark for "a", an unforced begin for "a" stops here. A forced one, or a begin for
        // "b", removes the mark and goes on, so a repair that then fails leaves the pair unmarked
        // and able to start again.
        if (*mark == target.history_source_token && !force) return {};
        s.repaired.erase_if_equal(pair, *mark);
    }
    if (s.repairing.get(target)) return {};
    const std::uint64_t generation = s.next_repair_generation.fetch_add(1);
    // The key is known to be absent, because the lookup above ran under the same state lock.
    s.repairing.insert_if_absent(std::move(target), generation);
    return {true, generation};
}

bool restart_overlay_repair_is_owned(const RestartOverlayRepairSessionLease& lease,
                                     const RepairingTimelineTarget& target, std::uint64_t generation) {
    auto& s = restart_state();
    std::lock_guard state(s.state_lock);
    if (!restart_overlay_repair_session_is_current(lease)) return false;
    // An absent entry compares unequal to every number, so a repair whose key was forgotten gets
    // false here.
    return s.repairing.get(target) == generation;
}

bool complete_restart_overlay_repair(const RestartOverlayRepairSessionLease& lease, RepairingTimelineTarget target,
                                     std::uint64_t generation, bool succeeded) {
    auto& s = restart_state();
    std::lock_guard state(s.state_lock);
    if (!restart_overlay_repair_session_is_current(lease)) return false;
    // Ownership ends on failure too, so a later begin can start the same key again. A stale
    // generation returns before any mark is written.
    if (!s.repairing.erase_if_equal(target, generation)) return false;
    if (succeeded) {
        // The order in which the two arguments are evaluated does not matter: target() copies the
        // two ids and never reads the token being moved.
        s.repaired.insert_or_assign(target.target(), std::move(target.history_source_token));
        // Losing a mark to eviction costs a repeated repair, since begin then finds no mark for
        // that pair.
        s.repaired.evict_to(kRestartHistorySourceMapLimit);
    }
    return true;
}

// Needs no lease, so a repair can clean up after its session was cleared. The generation check
// leaves a newer repair of the same key alone.
void remove_restart_overlay_repair_if_owned(const RepairingTimelineTarget& target, std::uint64_t generation) {
    auto& s = restart_state();
    std::lock_guard state(s.state_lock);
    s.repairing.erase_if_equal(target, generation);
}

bool restart_overlay_repair_session_is_current(const RestartOverlayRepairSessionLease& lease) {
    auto& s = restart_state();
    std::lock_guard sessions(s.sessions_lock);
    return restart_session_is_current_locked(s, lease);
}

// Keeps the state lock throughout, so begin and complete see the session either before or after
// the whole clear. Boundary locks are left alone, because the mutation path calls this while
// holding one.
void clear_restart_overlay_repair_state_for_session(std::string_view session_id) {
    auto& s = restart_state();
    const std::string base = restart_base_session_id(session_id);
    std::lock_guard state(s.state_lock);
    {
        std::lock_guard sessions(s.sessions_lock);
        s.sessions.erase(base);
    }
    s.observed.erase_if([&](const TimelineTarget& key, const std::string&) { return key.base_session_id == base; });
    s.repaired.erase_if([&](const TimelineTarget& key, const std::string&) { return key.base_session_id == base; });
    s.repairing.erase_if(
        [&](const RepairingTimelineTarget& key, std::uint64_t) { return key.base_session_id == base; });
}

std::optional<std::string> observed_restart_history_source(const TimelineTarget& target) {
    // A single read of one map needs only that map's own mutex, not the state lock.
    return restart_state().observed.get(target);
}

// Takes the id by value because the coroutine may suspend, and a view could then outlive the
// caller's string.
Task<RestartHistorySourceGuard> lock_restart_history_source_boundary(std::string session_id) {
    std::string base = restart_base_session_id(session_id);
    // The frame's reference keeps the entry while this waits.
    std::shared_ptr<platform::async::AsyncMutex> boundary = restart_state().boundaries.get(base);
    platform::async::AsyncMutexGuard held = co_await boundary->lock();
    co_return RestartHistorySourceGuard(std::move(base), std::move(boundary), std::move(held));
}

Task<RestartHistorySourceGuard> lock_restart_history_source_mutation_for_session(std::string session_id) {
    auto guard = co_await lock_restart_history_source_boundary(session_id);
    // Clearing waits until the boundary is held, because observations need a guard too and none
    // can slip in for this session. The guard is returned still locked, so the caller can change
    // the source before a reader observes it.
    clear_restart_overlay_repair_state_for_session(session_id);
    co_return guard;
}

std::shared_ptr<platform::async::Semaphore> restart_overlay_repair_permits() { return restart_state().permits; }

#ifdef TOVALO_TEST_SEAMS
RestartReconciliationSizes restart_reconciliation_sizes_for_tests() {
    auto& s = restart_state();
    // Takes both locks in the usual order, so the four sizes belong to one moment as far as
    // compound steps are concerned.
    std::lock_guard state(s.state_lock);
    RestartReconciliationSizes sizes;
    sizes.observed = s.observed.size();
    sizes.repaired = s.repaired.size();
    sizes.repairing = s.repairing.size();
    std::lock_guard sessions(s.sessions_lock);
    sizes.sessions = s.sessions.size();
    return sizes;
}

bool restart_history_source_boundary_registered_for_tests(std::string_view session_id) {
    return restart_state().boundaries.contains(restart_base_session_id(session_id));
}
#endif

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
