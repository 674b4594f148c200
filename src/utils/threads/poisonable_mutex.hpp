// A value behind a blocking mutex that remembers a holder which ended by an
// exception (a panic) while holding it: the value may be half changed, so
// every later lock reports the mutex as poisoned and the caller decides
// whether to go on without it or to fail.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::utils::threads {

template <class T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    PoisonableMutex() = default;
    explicit PoisonableMutex(T value) : value_(std::move(value)) {}

    // Nothing when a holder failed while holding it, now or earlier.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    // The value whatever its state, for callers that go on with a poisoned one.
    Guard lock_ignoring_poison() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

} // namespace tovalo::utils::threads
