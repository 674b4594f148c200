/*
 * Keeps one state per scope key and moves it from running to completed or retryable. A claim
 * creates the running entry, or retakes a retryable one, and hands out an owner; that owner later
 * ends the entry through finish or, from its destructor, through abandon. Both match the owner id
 * first, take the waiters out under the lock and release them after it. Expired entries are
 * dropped when a claim or a store comes by, since no timer does it.
 */
#include "remote_api/router/idempotency/registry.hpp"

#include "remote_api/router/idempotency/idempotency.hpp"
#include "remote_api/router/outcome.hpp"

#include <algorithm>

namespace tovalo::remote_api::router::idempotency::registry {

namespace {

// Works for each state because all three have a member named fingerprint.
const std::string& fingerprint_of(const auto& state) {
    return std::visit([](const auto& s) -> const std::string& { return s.fingerprint; }, state);
}

} // namespace

IdempotencyOwner::IdempotencyOwner(IdempotencyOwner&& other) noexcept
    : registry_(std::move(other.registry_)),
      scope_key_(std::move(other.scope_key_)),
      owner_id_(other.owner_id_),
      finished_(other.finished_) {
    // The moved-from owner counts as finished, so its destructor does not abandon the claim that
    // the new owner now holds.
    other.finished_ = true;
}

IdempotencyOwner::~IdempotencyOwner() {
    if (!finished_ && registry_) registry_->abandon(scope_key_, owner_id_);
}

void IdempotencyOwner::finish(const RpcResponse& response) && {
    if (finished_ || !registry_) return;
    registry_->finish(scope_key_, owner_id_, response);
    // Set only after the registry call returns: if that call throws, the destructor still tries to
    // abandon the claim.
    finished_ = true;
}

std::shared_ptr<IdempotencyRegistry> IdempotencyRegistry::create(std::shared_ptr<platform::async::Clock> clock) {
    // The constructor is private, which rules out make_shared. The shared_ptr is required, because
    // claims call shared_from_this to keep the registry alive for their owner.
    return std::shared_ptr<IdempotencyRegistry>(new IdempotencyRegistry(std::move(clock)));
}

IdempotencyClaim IdempotencyRegistry::claim_idempotency_key(const std::string& scope_key,
                                                            const std::string& fingerprint,
                                                            std::string_view correlation_id) {
    std::unique_lock lock(mutex_);
    // Pruning comes before the lookup, so an expired entry can neither replay its response nor
    // cause a conflict.
    prune_expired_idempotency_entries(map_, clock_->monotonic_now());
    const auto it = map_.find(scope_key);
    if (it != map_.end()) {
        // The fingerprint is compared before the state, so other params are refused whether the
        // entry is running, retryable or completed.
        if (fingerprint_of(it->second) != fingerprint) return ClaimConflict{idempotency_payload_conflict(correlation_id)};
        if (auto* running = std::get_if<Running>(&it->second)) {
            if (running->waiters.size() >= kMaxWaitersPerEntry) {
                // The error below is also logged, which need not happen under the lock. The entry
                // must not be touched after this point.
                lock.unlock();
                return ClaimCapacity{
                    idempotency_capacity_error(correlation_id, "Too many callers are waiting for this mutation")};
            }
            auto [sender, receiver] = platform::async::oneshot<RpcResponse>();
            // The sender stays in the entry until finish answers it or abandon drops it; the
            // caller awaits the other end.
            running->waiters.push_back(std::move(sender));
            return ClaimWait{std::move(receiver)};
        }
        if (auto* completed = std::get_if<Completed>(&it->second)) {
            // A replay leaves the expiry as it was, so repeated requests do not prolong the
            // retention.
            return ClaimReplay{response_with_correlation(completed->response, correlation_id)};
        }
        // Retryable: the next identical request owns it, whatever runs elsewhere.
        const auto owner_id = next_owner_id_.fetch_add(1);
        it->second = Running{fingerprint, {}, owner_id};
        return IdempotencyOwner(shared_from_this(), scope_key, owner_id);
    }
    const auto running = std::ranges::count_if(map_, [](const auto& entry) {
        return std::holds_alternative<Running>(entry.second);
    });
    // With 64 running entries a new key is refused. Retained entries do not count, and a retryable
    // entry retaken above does not pass this check.
    if (static_cast<std::size_t>(running) >= kMaxRunningEntries) {
        lock.unlock();
        return ClaimCapacity{idempotency_capacity_error(correlation_id, "Too many RPC mutations are currently running")};
    }
    const auto owner_id = next_owner_id_.fetch_add(1);
    map_.emplace(scope_key, Running{fingerprint, {}, owner_id});
    return IdempotencyOwner(shared_from_this(), scope_key, owner_id);
}

void IdempotencyRegistry::finish(const std::string& scope_key, std::uint64_t owner_id, const RpcResponse& response) {
    std::vector<platform::async::OneshotSender<RpcResponse>> waiters;
    {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(scope_key);
        auto* running = it == map_.end() ? nullptr : std::get_if<Running>(&it->second);
        // Ids come from a growing counter, so an owner whose entry has since been claimed by
        // another cannot end that newer run.
        if (!running || running->owner_id != owner_id) return;
        // Moved out first, because the erase destroys the entry and with it the fingerprint and
        // waiters still needed.
        Running removed = std::move(*running);
        map_.erase(it);
        waiters = std::move(removed.waiters);
        const auto now = clock_->monotonic_now();
        // A retryable response is not kept, only its fingerprint, so the next identical request
        // runs the work again. The callers already waiting still receive this response.
        if (outcome::classify_response_outcome(response) == outcome::ResponseOutcome::Retryable) {
            store_retryable_request(map_, scope_key, std::move(removed.fingerprint), now);
        } else {
            // Room is made before the insert, so the new entry does not push the retained count
            // over its limit.
            make_room_for_retained_idempotency_entry(map_, now);
            map_.insert_or_assign(scope_key, Completed{response, std::move(removed.fingerprint), now + kRetention});
        }
    }
    for (auto& waiter : waiters) waiter.send(response);
}

void IdempotencyRegistry::abandon(const std::string& scope_key, std::uint64_t owner_id) {
    std::vector<platform::async::OneshotSender<RpcResponse>> waiters;
    {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(scope_key);
        auto* running = it == map_.end() ? nullptr : std::get_if<Running>(&it->second);
        if (!running || running->owner_id != owner_id) return;
        waiters = std::move(running->waiters);
        // The fingerprint outlives the run, so the same key with other params is still refused
        // after an abandoned attempt.
        std::string fingerprint = std::move(running->fingerprint);
        map_.erase(it);
        store_retryable_request(map_, scope_key, std::move(fingerprint), clock_->monotonic_now());
    }
    // Dropped outside the lock: each waiter sees its channel closed and claims again.
    waiters.clear();
}

void IdempotencyRegistry::store_retryable_request(Map& map, const std::string& scope_key, std::string fingerprint,
                                                  Instant now) {
    make_room_for_retained_idempotency_entry(map, now);
    map.insert_or_assign(scope_key, Retryable{std::move(fingerprint), now + kRetention});
}

void IdempotencyRegistry::make_room_for_retained_idempotency_entry(Map& map, Instant now) {
    prune_expired_idempotency_entries(map, now);
    // Null marks a running entry, which has no expiry and is therefore neither counted nor evicted
    // here.
    const auto expiry_of = [](const State& state) -> const Instant* {
        if (const auto* r = std::get_if<Retryable>(&state)) return &r->expiry;
        if (const auto* c = std::get_if<Completed>(&state)) return &c->expiry;
        return nullptr;
    };
    for (;;) {
        std::size_t retained = 0;
        auto earliest = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const Instant* expiry = expiry_of(it->second);
            if (!expiry) continue;
            ++retained;
            // Retention is the same for all entries, so the earliest expiry belongs to the one
            // stored longest ago.
            if (earliest == map.end() || *expiry < *expiry_of(earliest->second)) earliest = it;
        }
        // One slot must be free on return: at 512 retained entries one is erased, and 511 leave
        // room for the insert that follows. Past this line the count is above zero, so earliest
        // points at an entry.
        if (retained < kMaxRetainedEntries) return;
        map.erase(earliest);
    }
}

void IdempotencyRegistry::prune_expired_idempotency_entries(Map& map, Instant now) {
    std::erase_if(map, [now](const auto& entry) {
        return std::visit(
            [now](const auto& state) {
                // Running has no expiry member, hence the compile-time branch. The bound is
                // inclusive: an entry stored at second 0 is gone at second 172800.
                if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Running>) return false;
                else return state.expiry <= now;
            },
            entry.second);
    });
}

std::size_t IdempotencyRegistry::running_entries() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(map_, [](const auto& e) { return std::holds_alternative<Running>(e.second); }));
}

// Nothing is pruned here, so entries past their expiry count until the next claim or store removes
// them.
std::size_t IdempotencyRegistry::retained_entries() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(map_, [](const auto& e) { return !std::holds_alternative<Running>(e.second); }));
}

} // namespace tovalo::remote_api::router::idempotency::registry
