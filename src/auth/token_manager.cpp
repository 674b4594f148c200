#include "auth/token_manager.hpp"

#include "auth/token_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tovalo::auth {

namespace {
constexpr std::string_view kTokenManagerLogTarget = "app::auth::token_manager";
}

TokenManager::TokenManager(std::shared_ptr<platform::keyring::SecretStore> store,
                           std::shared_ptr<platform::async::RwLock> lock)
    : store_(std::move(store)), lock_(std::move(lock)) {}

std::shared_ptr<TokenManager> TokenManager::create(std::shared_ptr<platform::keyring::SecretStore> store,
                                                   std::shared_ptr<platform::async::RwLock> lock) {
    if (!lock) lock = platform::async::RwLock::create();
    std::shared_ptr<TokenManager> manager(new TokenManager(std::move(store), std::move(lock)));
    LOG_INFO(kTokenManagerLogTarget, "TokenManager initialized");
    return manager;
}

platform::async::Task<std::optional<std::string>> TokenManager::get() {
    auto hold = co_await lock_->lock_shared_for(kLockTimeout);
    if (!hold) {
        LOG_ERROR(kTokenManagerLogTarget, "Timeout getting token from TokenManager");
        co_return std::nullopt;
    }
    co_return token_;
}

platform::async::Task<Result<void>> TokenManager::set(std::optional<std::string> token) {
    bool changed = false;
    {
        auto hold = co_await lock_->lock_shared_for(kLockTimeout);
        if (!hold) {
            LOG_ERROR(kTokenManagerLogTarget, "Timeout comparing token in memory cache (5s limit exceeded)");
            co_return Err(AppError::storage_error("Timeout reading token from memory"));
        }
        changed = token_ != token;
    }
    {
        auto hold = co_await lock_->lock_exclusive_for(kLockTimeout);
        if (!hold) {
            LOG_ERROR(kTokenManagerLogTarget, "Timeout setting token in memory cache (5s limit exceeded)");
            co_return Err(AppError::storage_error("Timeout updating token in memory"));
        }
        token_ = token;
        if (token) {
            LOG_DEBUG(kTokenManagerLogTarget, "TokenManager: Token set in memory cache");
        } else {
            LOG_DEBUG(kTokenManagerLogTarget, "TokenManager: Token cleared from memory cache");
        }
    }
    if (!changed) {
        LOG_DEBUG(kTokenManagerLogTarget, "TokenManager: Token unchanged, skipping keyring write");
        co_return Result<void>{};
    }
    const auto started = std::chrono::steady_clock::now();
    auto write = token_persistence::save_token(store_, std::move(token));
    auto written = co_await platform::async::timeout(kStoreTimeout, std::move(write));
    if (!written) {
        LOG_ERROR(kTokenManagerLogTarget, "Timeout persisting token to keyring (10s limit exceeded)");
        co_return Err(AppError::storage_error("Timeout persisting token to keyring"));
    }
    LOG_DEBUG(kTokenManagerLogTarget, "TokenManager: Token persisted to keyring in {}",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    co_return std::move(*written);
}

platform::async::Task<Result<void>> TokenManager::init() {
    LOG_INFO(kTokenManagerLogTarget, "Initializing TokenManager and loading token from keyring");
    auto read = token_persistence::load_token(store_);
    auto loaded = co_await platform::async::timeout(kStoreTimeout, std::move(read));
    if (!loaded) {
        LOG_ERROR(kTokenManagerLogTarget, "Timeout loading token from keyring (10s limit exceeded)");
        co_return Err(AppError::storage_error("Timeout loading token from keyring"));
    }
    if (!*loaded) co_return Err(std::move(*loaded).error());
    if (auto token = std::move(**loaded)) {
        LOG_DEBUG(kTokenManagerLogTarget, "Found stored token in keyring, loading into memory");
        auto hold = co_await lock_->lock_exclusive();
        token_ = std::move(token);
    } else {
        LOG_DEBUG(kTokenManagerLogTarget, "No token found in keyring");
    }
    LOG_DEBUG(kTokenManagerLogTarget, "TokenManager initialized");
    co_return Result<void>{};
}

} // namespace tovalo::auth
