// An in-memory secret store for tests, scripted per operation: an entry can
// be missing, hold any bytes (not UTF-8 included), and each operation can be
// made to fail or to block its calling thread until the test releases it.
// Time-outs of callers follow the runtime's clock, so a test blocks the store
// and moves a ManualClock past the bound.
#pragma once

#include "platform/keyring/secret_store.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovalo::testing {

class FakeSecretStore final : public platform::keyring::SecretStore {
public:
    enum class Op { OpenEntry, Read, Write, Remove };

    platform::keyring::StoreResult<void> open_entry(std::string_view service, std::string_view account) override;
    platform::keyring::StoreResult<std::string> read(std::string_view service, std::string_view account) override;
    platform::keyring::StoreResult<void> write(std::string_view service, std::string_view account,
                                               std::string_view value) override;
    platform::keyring::StoreResult<void> remove(std::string_view service, std::string_view account) override;

    // The stored entries, set and seen directly.
    void put(std::string_view service, std::string_view account, std::string value);
    std::optional<std::string> value(std::string_view service, std::string_view account) const;
    std::size_t size() const;

    // Every later call of `op` fails with Failure(message); nullopt heals it.
    void fail(Op op, std::optional<std::string> message);
    // Every later call of `op` blocks until release(); a blocked call then
    // goes on as usual.
    void block(Op op);
    void release();
    // Calls of `op` so far, and those blocked right now.
    std::size_t calls(Op op) const;
    std::size_t blocked() const;
    // Waits (real time, bounded) until `n` calls are blocked.
    bool wait_blocked(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

private:
    using Key = std::pair<std::string, std::string>;
    // Counts the call, blocks or fails it as scripted; the lock stays held.
    std::optional<platform::keyring::StoreError> enter(Op op, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Key, std::string> entries_;
    std::map<Op, std::string> failures_;
    std::map<Op, bool> blocking_;
    std::map<Op, std::size_t> calls_;
    std::size_t blocked_ = 0;
    std::uint64_t releases_ = 0;
};

} // namespace tovalo::testing
