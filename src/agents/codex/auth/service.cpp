#include "agents/codex/auth/service.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::auth {

CodexAuthService::~CodexAuthService() = default;

platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(AppError::not_implemented("Codex sign-in profiles are not available yet."));
    auto answer = co_await service->active_codex_auth_profile_id(std::move(app));
    co_return answer;
}

} // namespace tovalo::agents::codex::auth
