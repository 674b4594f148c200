// The in-memory idempotency registry: per scope key, the running mutation with
// its waiting callers, or the retained outcome (retryable or completed) for 48
// hours. One mutex guards the map; it is held only for map work, never while
// waiting, and waiters are answered after it is released. Held as shared state
// of the application handle, so a test builds its own over a ManualClock.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "remote_api/types.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tovalo::remote_api::router::idempotency::registry {

inline constexpr std::size_t kMaxWaitersPerEntry = 32;
inline constexpr std::size_t kMaxRunningEntries = 64;
inline constexpr std::size_t kMaxRetainedEntries = 512;
inline constexpr std::chrono::seconds kRetention{172800};

class IdempotencyRegistry;

// Held by the task that runs a mutation. finish() records the outcome and
// answers the waiters; destroying it unfinished abandons the claim (the entry
// turns retryable and each waiter claims again).
class IdempotencyOwner {
public:
    IdempotencyOwner(IdempotencyOwner&& other) noexcept;
    IdempotencyOwner& operator=(IdempotencyOwner&&) = delete;
    ~IdempotencyOwner();

    void finish(const RpcResponse& response) &&;

    const std::string& scope_key() const { return scope_key_; }
    std::uint64_t owner_id() const { return owner_id_; }

private:
    friend class IdempotencyRegistry;
    IdempotencyOwner(std::shared_ptr<IdempotencyRegistry> registry, std::string scope_key, std::uint64_t owner_id)
        : registry_(std::move(registry)), scope_key_(std::move(scope_key)), owner_id_(owner_id) {}
    std::shared_ptr<IdempotencyRegistry> registry_;
    std::string scope_key_;
    std::uint64_t owner_id_ = 0;
    bool finished_ = false;
};

struct ClaimWait {
    platform::async::OneshotReceiver<RpcResponse> receiver;
};
struct ClaimReplay {
    RpcResponse response;  // already carries the caller's correlation id
};
struct ClaimConflict {
    RpcResponse response;
};
struct ClaimCapacity {
    RpcResponse response;
};
using IdempotencyClaim = std::variant<IdempotencyOwner, ClaimWait, ClaimReplay, ClaimConflict, ClaimCapacity>;

class IdempotencyRegistry : public std::enable_shared_from_this<IdempotencyRegistry> {
public:
    static std::shared_ptr<IdempotencyRegistry> create(std::shared_ptr<platform::async::Clock> clock);

    IdempotencyClaim claim_idempotency_key(const std::string& scope_key, const std::string& fingerprint,
                                           std::string_view correlation_id);

    std::size_t running_entries() const;
    std::size_t retained_entries() const;

private:
    friend class IdempotencyOwner;
    using Instant = platform::async::Clock::MonoTime;
    struct Running {
        std::string fingerprint;
        std::vector<platform::async::OneshotSender<RpcResponse>> waiters;
        std::uint64_t owner_id = 0;
    };
    struct Retryable {
        std::string fingerprint;
        Instant expiry;
    };
    struct Completed {
        RpcResponse response;
        std::string fingerprint;
        Instant expiry;
    };
    using State = std::variant<Running, Retryable, Completed>;
    using Map = std::unordered_map<std::string, State>;

    explicit IdempotencyRegistry(std::shared_ptr<platform::async::Clock> clock) : clock_(std::move(clock)) {}

    void finish(const std::string& scope_key, std::uint64_t owner_id, const RpcResponse& response);
    void abandon(const std::string& scope_key, std::uint64_t owner_id);

    // Under the lock.
    void store_retryable_request(Map& map, const std::string& scope_key, std::string fingerprint, Instant now);
    void make_room_for_retained_idempotency_entry(Map& map, Instant now);
    static void prune_expired_idempotency_entries(Map& map, Instant now);

    std::shared_ptr<platform::async::Clock> clock_;
    mutable std::mutex mutex_;
    Map map_;
    std::atomic<std::uint64_t> next_owner_id_{1};
};

} // namespace tovalo::remote_api::router::idempotency::registry
