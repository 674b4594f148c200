/*
 * Each store operation takes the mutex and goes through enter(), which counts the call, parks it
 * while its operation is blocked and then returns the scripted failure, if one is set; only after
 * that are the entries touched. put(), value() and size() skip enter(), so they are neither
 * counted, blocked nor failed. One condition variable serves both directions: blocked calls wait
 * on it for release(), and wait_blocked() waits on it for calls to arrive.
 */
#include "support/fake_secret_store.hpp"

namespace tovalo::testing {

using platform::keyring::StoreError;
using platform::keyring::StoreResult;

std::optional<StoreError> FakeSecretStore::enter(Op op, std::unique_lock<std::mutex>& lock) {
    ++calls_[op];
    if (blocking_[op]) {
        // Waiting for this number to change, not for the block flag to clear, lets a call go even
        // if the test blocks the operation again before this thread wakes: a call parked at 0
        // leaves once release() makes it 1, while a later call notes 1 and waits for 2.
        const auto generation = releases_;
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return releases_ != generation; });
        --blocked_;
    }
    // Looked up after the wait, so a failure set while the call was blocked still applies to it.
    if (auto it = failures_.find(op); it != failures_.end()) return StoreError{StoreError::Kind::Failure, it->second};
    return std::nullopt;
}

// Succeeds whether or not the entry exists; a missing one shows only in read() and remove().
StoreResult<void> FakeSecretStore::open_entry(std::string_view, std::string_view) {
    std::unique_lock lock(mutex_);
    if (auto failed = enter(Op::OpenEntry, lock)) return std::unexpected(*failed);
    return {};
}

StoreResult<std::string> FakeSecretStore::read(std::string_view service, std::string_view account) {
    std::unique_lock lock(mutex_);
    if (auto failed = enter(Op::Read, lock)) return std::unexpected(*failed);
    auto it = entries_.find(Key(service, account));
    if (it == entries_.end()) return std::unexpected(StoreError{StoreError::Kind::NoEntry, "no entry"});
    return it->second;
}

StoreResult<void> FakeSecretStore::write(std::string_view service, std::string_view account, std::string_view value) {
    std::unique_lock lock(mutex_);
    if (auto failed = enter(Op::Write, lock)) return std::unexpected(*failed);
    entries_[Key(service, account)] = std::string(value);
    return {};
}

StoreResult<void> FakeSecretStore::remove(std::string_view service, std::string_view account) {
    std::unique_lock lock(mutex_);
    if (auto failed = enter(Op::Remove, lock)) return std::unexpected(*failed);
    if (entries_.erase(Key(service, account)) == 0) {
        return std::unexpected(StoreError{StoreError::Kind::NoEntry, "no entry"});
    }
    return {};
}

void FakeSecretStore::put(std::string_view service, std::string_view account, std::string value) {
    std::lock_guard g(mutex_);
    entries_[Key(service, account)] = std::move(value);
}

std::optional<std::string> FakeSecretStore::value(std::string_view service, std::string_view account) const {
    std::lock_guard g(mutex_);
    auto it = entries_.find(Key(service, account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeSecretStore::size() const {
    std::lock_guard g(mutex_);
    return entries_.size();
}

void FakeSecretStore::fail(Op op, std::optional<std::string> message) {
    std::lock_guard g(mutex_);
    if (message) {
        failures_[op] = std::move(*message);
    } else {
        failures_.erase(op);
    }
}

void FakeSecretStore::block(Op op) {
    std::lock_guard g(mutex_);
    blocking_[op] = true;
}

void FakeSecretStore::release() {
    {
        std::lock_guard g(mutex_);
        // Lifts the block from every operation, not just one; scripted failures stay in place.
        blocking_.clear();
        ++releases_;
    }
    changed_.notify_all();
}

std::size_t FakeSecretStore::calls(Op op) const {
    std::lock_guard g(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::size_t FakeSecretStore::blocked() const {
    std::lock_guard g(mutex_);
    return blocked_;
}

bool FakeSecretStore::wait_blocked(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return blocked_ >= n; });
}

} // namespace tovalo::testing
