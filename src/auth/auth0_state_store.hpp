// The store of pending sign-in attempts: a concurrent map from an attempt's id
// to its record, split into independently locked shards so that concurrent
// callers rarely wait on each other. AppState creates one empty store at start
// and keeps it for the whole run; what goes into it, and when attempts are
// added, looked up, removed or expired, belongs to the sign-in code.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::auth {

// The record of one pending sign-in attempt; defined by the sign-in code.
struct Auth0PendingAttempt;

class Auth0StateStore {
public:
    using Record = std::shared_ptr<Auth0PendingAttempt>;
    static constexpr std::size_t kShardCount = 16;

    // A new, empty store shared by reference counting.
    static std::shared_ptr<Auth0StateStore> create() { return std::make_shared<Auth0StateStore>(); }

    void insert(const std::string& id, Record record) {
        auto& shard = shard_for(id);
        std::lock_guard lock(shard.mutex);
        shard.map.insert_or_assign(id, std::move(record));
    }

    std::optional<Record> get(const std::string& id) const {
        const auto& shard = shard_for(id);
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(id);
        if (it == shard.map.end()) return std::nullopt;
        return it->second;
    }

    std::optional<Record> remove(const std::string& id) {
        auto& shard = shard_for(id);
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(id);
        if (it == shard.map.end()) return std::nullopt;
        Record r = std::move(it->second);
        shard.map.erase(it);
        return r;
    }

    // Keeps the entries for which `keep` answers true; one shard locked at a time.
    void retain(const std::function<bool(const std::string&, const Record&)>& keep) {
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            std::erase_if(shard.map, [&](const auto& kv) { return !keep(kv.first, kv.second); });
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            n += shard.map.size();
        }
        return n;
    }
    bool empty() const { return size() == 0; }

private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Record> map;
    };
    Shard& shard_for(const std::string& id) { return shards_[std::hash<std::string>{}(id) % kShardCount]; }
    const Shard& shard_for(const std::string& id) const { return shards_[std::hash<std::string>{}(id) % kShardCount]; }

    std::array<Shard, kShardCount> shards_;
};

} // namespace tovalo::auth
