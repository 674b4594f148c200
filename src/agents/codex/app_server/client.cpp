#include "agents/codex/app_server/client.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::app_server {

CodexAppServerClient::~CodexAppServerClient() = default;

platform::async::Task<Result<void>> CodexAppServerClient::resolve_approval(CodexAppServerApprovalResolution) {
    co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
}

} // namespace tovalo::agents::codex::app_server
