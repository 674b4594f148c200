// Locks by text key that live only while someone holds a handle: the registry
// keeps weak references and drops dead ones on every lookup, so it holds at
// most the locks in use. The map's own mutex is held only for the lookup,
// never across a wait on the lock it returns.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovalo::platform::async {

template <class Lock>
class WeakLockRegistry {
public:
    // The live lock of `key`, or a new one stored in place of a dead entry.
    std::shared_ptr<Lock> get(std::string_view key) {
        std::lock_guard guard(mutex_);
        prune_locked();
        auto& slot = entries_[std::string(key)];
        if (auto live = slot.lock()) return live;
        auto created = std::make_shared<Lock>();
        slot = created;
        return created;
    }

    // Entries still stored (dead ones included until the next lookup prunes them).
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }

private:
    void prune_locked() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expired()) it = entries_.erase(it);
            else ++it;
        }
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Lock>> entries_;
};

} // namespace tovalo::platform::async
