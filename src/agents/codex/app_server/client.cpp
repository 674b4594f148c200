#include "agents/codex/app_server/client.hpp"

#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

CodexAppServerClient::~CodexAppServerClient() = default;

platform::async::Task<Result<void>> CodexAppServerClient::resolve_approval(CodexAppServerApprovalResolution) {
    co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
}

platform::async::Task<Result<nlohmann::json>> CodexAppServerClient::read_account_rate_limits() {
    co_return co_await request("account/rateLimits/read", nlohmann::json());
}

} // namespace tovalo::agents::codex::app_server
