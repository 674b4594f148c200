/*
 * Resolves the Claude paths and passes a single request to a one-shot host, for callers that need
 * one answer and no host to keep open.
 */
#include "agents/claude/transcripts.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::claude {

platform::async::Task<Result<nlohmann::json>> read_transcripts(std::shared_ptr<platform::shell::AppHandle> app,
                                                               nlohmann::json request,
                                                               runtime::process::ClaudeHostOptions options) {
    // Resolved first, so that a failure here returns before a host is started.
    auto paths = runtime::paths::ClaudePaths::resolve(*app);
    if (!paths) co_return Err(std::move(paths).error());
    auto answer = co_await runtime::process::ClaudeHost::one_shot(
        std::move(*paths), runtime::accounts::ClaudeHome::default_home(), std::move(request), options);
    co_return answer;
}

} // namespace tovalo::agents::claude
