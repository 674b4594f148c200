#include "agents/claude/runtime/accounts/accounts.hpp"

#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::claude::runtime::accounts {

ClaudeAccounts::~ClaudeAccounts() = default;

platform::async::Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<ClaudeAccounts>();
    if (!service) co_return Err(AppError::not_implemented("Claude accounts are not available yet."));
    auto answer = co_await service->active(std::move(app));
    co_return answer;
}

} // namespace tovalo::agents::claude::runtime::accounts
