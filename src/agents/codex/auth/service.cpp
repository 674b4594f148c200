#include "agents/codex/auth/service.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::auth {

CodexAuthService::~CodexAuthService() = default;

namespace {
AppError no_codex_profile_selected() { return AppError::validation_error(std::string(kSelectCodexProfileMessage)); }
} // namespace

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> CodexAuthService::resolve_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle>) {
    co_return Err(no_codex_profile_selected());
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
CodexAuthService::resolve_agent_chat_codex_runtime_for_session(std::shared_ptr<platform::shell::AppHandle>,
                                                               std::optional<std::string>) {
    co_return Err(no_codex_profile_selected());
}

platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(AppError::not_implemented("Codex sign-in profiles are not available yet."));
    auto answer = co_await service->active_codex_auth_profile_id(std::move(app));
    co_return answer;
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(no_codex_profile_selected());
    auto runtime = co_await service->resolve_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> session_id) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(no_codex_profile_selected());
    auto runtime = co_await service->resolve_agent_chat_codex_runtime_for_session(std::move(app), std::move(session_id));
    co_return runtime;
}

// ---- the runtime of a stored profile, and the one of reads tied to none ----

namespace {
AppError profile_runtimes_unavailable() { return AppError::not_implemented(std::string(kProfileRuntimesUnavailable)); }
} // namespace

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> CodexAuthService::for_profile(
    std::shared_ptr<platform::shell::AppHandle>, ProfileId) {
    co_return Err(profile_runtimes_unavailable());
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
CodexAuthService::resolve_storage_neutral_agent_chat_codex_runtime(std::shared_ptr<platform::shell::AppHandle>) {
    co_return Err(profile_runtimes_unavailable());
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> for_profile(
    std::shared_ptr<platform::shell::AppHandle> app, ProfileId profile_id) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(profile_runtimes_unavailable());
    auto runtime = co_await service->for_profile(std::move(app), std::move(profile_id));
    co_return runtime;
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(profile_runtimes_unavailable());
    auto runtime = co_await service->resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
CodexAuthService::resolve_and_freeze_agent_chat_codex_runtime_for_send(std::shared_ptr<platform::shell::AppHandle>,
                                                                       std::optional<std::string>) {
    co_return Err(AppError::not_implemented(std::string(kCodexSendRuntimeUnavailable)));
}

platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_and_freeze_agent_chat_codex_runtime_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> profile_id) {
    auto service = app->try_state<CodexAuthService>();
    if (!service) co_return Err(AppError::not_implemented(std::string(kCodexSendRuntimeUnavailable)));
    auto runtime =
        co_await service->resolve_and_freeze_agent_chat_codex_runtime_for_send(std::move(app), std::move(profile_id));
    co_return runtime;
}

} // namespace tovalo::agents::codex::auth
