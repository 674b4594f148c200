// A Codex sign-in service for tests whose every session, and the active
// profile, work under one given runtime.
#pragma once

#include "agents/codex/auth/service.hpp"
#include "platform/async/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::auth::testing {

class FixedRuntimeAuth final : public CodexAuthService {
public:
    using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
    explicit FixedRuntimeAuth(owned_runtime::AppOwnedCodexRuntime runtime) : runtime_(std::move(runtime)) {}
    platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr) override {
        co_return std::optional<std::string>(runtime_.storage_profile_id);
    }
    platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        AppPtr, std::optional<std::string>) override {
        co_return runtime_;
    }

private:
    owned_runtime::AppOwnedCodexRuntime runtime_;
};

} // namespace tovalo::agents::codex::auth::testing
