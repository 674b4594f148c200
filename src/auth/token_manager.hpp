// The app token in memory, with the secret store behind it. One shared
// instance is registered with the shell at start; every reader asks `get`,
// and every change goes through `set` (called by the sign-in session code
// under its mutation lock), which writes the store only when the value changed.
// Lock waits and store calls are bounded on the runtime's clock; the token is
// never logged.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::async {
class RwLock;
}
namespace tovalo::platform::keyring {
class SecretStore;
}

namespace tovalo::auth {

class TokenManager {
public:
    static constexpr std::chrono::seconds kLockTimeout{5};
    static constexpr std::chrono::seconds kStoreTimeout{10};

    // A new, empty token holder over `store`; logs "TokenManager initialized".
    // `lock` guards the token: tests pass one they hold themselves.
    static std::shared_ptr<TokenManager> create(std::shared_ptr<platform::keyring::SecretStore> store,
                                                std::shared_ptr<platform::async::RwLock> lock = nullptr);

    // The token, or none; none also when the lock is not had within
    // kLockTimeout (logged as "Timeout getting token from TokenManager").
    platform::async::Task<std::optional<std::string>> get();
    // Memory first, then the store when the value changed (a token is
    // written, none deletes the entry). STORAGE_ERROR when a lock wait runs
    // out (nothing changed) or the store write fails or runs out (memory
    // already holds the new value).
    platform::async::Task<Result<void>> set(std::optional<std::string> token);
    // Loads the stored token into memory (a stored value that is not a JWT
    // is ignored); the store is not written back.
    platform::async::Task<Result<void>> init();

    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

private:
    TokenManager(std::shared_ptr<platform::keyring::SecretStore> store, std::shared_ptr<platform::async::RwLock> lock);

    std::shared_ptr<platform::keyring::SecretStore> store_;
    std::shared_ptr<platform::async::RwLock> lock_;
    std::optional<std::string> token_; // read under a shared hold of lock_, written under an exclusive one
};

} // namespace tovalo::auth
