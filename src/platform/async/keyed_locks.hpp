// A registry of one lock per key that owns none of them: the map keeps weak
// references, every user keeps a strong one, so a key's lock lives exactly as
// long as somebody holds it or waits for it. Dead entries are pruned on every
// lookup, before it; the registry's mutex is never held across a wait.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::platform::async {

template <class Key, class Lock, class Compare = std::less<Key>>
class KeyedLocks {
public:
    using Factory = std::function<std::shared_ptr<Lock>()>;

    explicit KeyedLocks(Factory make = [] { return std::make_shared<Lock>(); }) : make_(std::move(make)) {}

    // The live lock of `key`, or a new one registered under it.
    std::shared_ptr<Lock> get(const Key& key) {
        std::lock_guard guard(mutex_);
        prune_locked();
        if (!entries_.empty()) {
            if (auto it = entries_.find(key); it != entries_.end()) {
                if (auto live = it->second.lock()) return live;
            }
        }
        auto created = make_();
        entries_.insert_or_assign(key, std::weak_ptr<Lock>(created));
        return created;
    }

    // Drops `key`'s entry at once when nobody holds its lock any more (a
    // holder's last release); an entry somebody still shares stays.
    void forget_if_unused(const Key& key) {
        std::lock_guard guard(mutex_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.expired()) entries_.erase(it);
    }

    // Entries in the map, dead ones included until the next lookup prunes them.
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }

    // How many hold or wait for `key`'s lock; 0 when it has no live lock.
    std::size_t users(const Key& key) const {
        std::lock_guard guard(mutex_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second.use_count());
    }

    // Whether `key` has an entry, dead or alive: a released lock keeps its
    // entry until the next lookup of any key.
    bool contains(const Key& key) const {
        std::lock_guard guard(mutex_);
        return entries_.find(key) != entries_.end();
    }

private:
    void prune_locked() {
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    }

    mutable std::mutex mutex_;
    std::map<Key, std::weak_ptr<Lock>, Compare> entries_;
    Factory make_;
};

} // namespace tovalo::platform::async
