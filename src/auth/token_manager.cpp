#include "auth/token_manager.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

namespace tovalo::auth {

namespace {
constexpr std::string_view kLogTarget = "app::auth::token_manager";
}

std::shared_ptr<TokenManager> TokenManager::create() {
    std::shared_ptr<TokenManager> manager(new TokenManager());
    LOG_INFO(kLogTarget, "TokenManager initialized");
    return manager;
}

platform::async::Task<std::optional<std::string>> TokenManager::get() {
    auto guard = co_await mutex_.lock_for(kGetTimeout);
    if (!guard) {
        LOG_ERROR(kLogTarget, "Timeout getting token from TokenManager");
        co_return std::nullopt;
    }
    co_return token_;
}

platform::async::Task<void> TokenManager::set(std::optional<std::string> token) {
    auto guard = co_await mutex_.lock();
    token_ = std::move(token);
}

} // namespace tovalo::auth
