// The store of pending sign-in attempts: a concurrent map from an attempt's
// polling id to its record, split into independently locked shards so that
// concurrent callers rarely wait on each other. AppState creates one empty
// store at start and keeps it for the whole run; nothing of it is written to
// disk, so a restart forgets every pending sign-in. No shard lock is held
// across a wait or another operation; readers get copies.
#pragma once

#include "platform/async/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace tovalo::runtime {

// One pending browser sign-in: the secrets only this desktop knows and the
// server it was started against (as AppState held it, untrimmed).
struct Auth0LoginAttempt {
    std::string pkce_verifier;
    std::string csrf_token;
    std::string server_url;
    std::chrono::system_clock::time_point created_at;
    // Set once, by the first begin_exchange; never cleared.
    bool exchange_started = false;
};

class Auth0StateStore {
public:
    static constexpr std::size_t kShardCount = 16;

    // A new, empty store shared by reference counting; `clock` dates the
    // attempts (the system clock when null).
    static std::shared_ptr<Auth0StateStore> create(std::shared_ptr<platform::async::Clock> clock = nullptr);
    explicit Auth0StateStore(std::shared_ptr<platform::async::Clock> clock);

    // Empties the store, then keeps the new attempt: one pending sign-in at a time.
    void store_attempt(std::string polling_id, std::string pkce_verifier, std::string csrf_token,
                       std::string server_url);
    std::optional<Auth0LoginAttempt> get_attempt(const std::string& polling_id) const;
    // True for exactly one call per stored attempt: the one that may exchange its code.
    bool begin_exchange(const std::string& polling_id);
    // Whether an attempt was there.
    bool remove_attempt(const std::string& polling_id);
    // Forgets every attempt (sign-out, another server selected).
    void clear();
    // Keeps the attempts for which `keep` answers true; one shard locked at a time.
    void retain(const std::function<bool(const std::string&, const Auth0LoginAttempt&)>& keep);

    std::chrono::system_clock::time_point now() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Auth0LoginAttempt> map;
    };
    Shard& shard_for(const std::string& id);
    const Shard& shard_for(const std::string& id) const;

    std::shared_ptr<platform::async::Clock> clock_;
    std::size_t hash_key_;
    std::array<Shard, kShardCount> shards_;
};

// Header-only: AppState (in the core library) creates the store.


inline std::shared_ptr<Auth0StateStore> Auth0StateStore::create(std::shared_ptr<platform::async::Clock> clock) {
    return std::make_shared<Auth0StateStore>(std::move(clock));
}

inline Auth0StateStore::Auth0StateStore(std::shared_ptr<platform::async::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::async::SystemClock::shared()),
      // A key per process, so that nobody outside can aim ids at one shard.
      hash_key_(std::random_device{}()) {}

inline Auth0StateStore::Shard& Auth0StateStore::shard_for(const std::string& id) {
    return shards_[(std::hash<std::string>{}(id) ^ hash_key_) % kShardCount];
}
inline const Auth0StateStore::Shard& Auth0StateStore::shard_for(const std::string& id) const {
    return shards_[(std::hash<std::string>{}(id) ^ hash_key_) % kShardCount];
}

inline std::chrono::system_clock::time_point Auth0StateStore::now() const { return clock_->wall_now(); }

inline void Auth0StateStore::store_attempt(std::string polling_id, std::string pkce_verifier, std::string csrf_token,
                                    std::string server_url) {
    clear();
    Auth0LoginAttempt attempt{std::move(pkce_verifier), std::move(csrf_token), std::move(server_url), now(), false};
    auto& shard = shard_for(polling_id);
    std::lock_guard lock(shard.mutex);
    shard.map.insert_or_assign(std::move(polling_id), std::move(attempt));
}

inline std::optional<Auth0LoginAttempt> Auth0StateStore::get_attempt(const std::string& polling_id) const {
    const auto& shard = shard_for(polling_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(polling_id);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
}

inline bool Auth0StateStore::begin_exchange(const std::string& polling_id) {
    auto& shard = shard_for(polling_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(polling_id);
    if (it == shard.map.end() || it->second.exchange_started) return false;
    it->second.exchange_started = true;
    return true;
}

inline bool Auth0StateStore::remove_attempt(const std::string& polling_id) {
    auto& shard = shard_for(polling_id);
    std::lock_guard lock(shard.mutex);
    return shard.map.erase(polling_id) > 0;
}

inline void Auth0StateStore::clear() {
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        shard.map.clear();
    }
}

inline void Auth0StateStore::retain(const std::function<bool(const std::string&, const Auth0LoginAttempt&)>& keep) {
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        std::erase_if(shard.map, [&](const auto& kv) { return !keep(kv.first, kv.second); });
    }
}

inline std::size_t Auth0StateStore::size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.map.size();
    }
    return n;
}

} // namespace tovalo::runtime
