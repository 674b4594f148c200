// The app token in memory. One shared instance is registered with the shell at
// start; sign-in, refresh and the secret-store write-through are added by the
// authentication code.
#pragma once

#include "platform/async/sync.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::auth {

class TokenManager {
public:
    static constexpr std::chrono::seconds kGetTimeout{5};

    // A new, empty token holder; logs "TokenManager initialized".
    static std::shared_ptr<TokenManager> create();

    // The token, or none; none also when the lock is not had within
    // kGetTimeout (logged as "Timeout getting token from TokenManager").
    platform::async::Task<std::optional<std::string>> get();
    platform::async::Task<void> set(std::optional<std::string> token);

    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

private:
    TokenManager() = default;
    platform::async::AsyncMutex mutex_;
    std::optional<std::string> token_;
};

} // namespace tovalo::auth
