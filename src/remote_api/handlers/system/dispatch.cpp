#include "remote_api/handlers/system/dispatch.hpp"

#include "commands/filesystem/html_preview/app_theme.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::system {

platform::async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app) {
    // Whole names, byte for byte: "System.ping" or "system.ping " are no method.
    const std::string method = request.method;
    if (method == "system.ping") co_return handle_ping();
    if (method == "system.claudeAccounts") co_return co_await handle_claude_accounts(std::move(app));
    if (method == "system.codexAuthProfiles") co_return co_await handle_codex_auth_profiles(std::move(app));
    if (method == "system.agentUsageHistory") co_return co_await handle_agent_usage_history(std::move(app), std::move(request));
    if (method == "system.codexUsageLimits") co_return co_await handle_codex_usage_limits(std::move(app));
    if (method == "system.getReplyStyle") co_return co_await handle_get_reply_style(std::move(app));
    if (method == "system.updateReplyStyle") co_return co_await handle_update_reply_style(std::move(app), std::move(request));
    if (method == "system.getVoiceVocabulary") co_return co_await handle_get_voice_vocabulary(std::move(app), std::move(request));
    if (method == "system.updateVoiceVocabulary")
        co_return co_await handle_update_voice_vocabulary(std::move(app), std::move(request));
    if (method == "system.voiceTranscriptionContext")
        co_return co_await handle_voice_transcription_context(std::move(app), std::move(request));
    if (method == "system.appearanceTheme") co_return commands::filesystem::html_preview::app_theme::appearance_theme_result();
    if (method == "system.activateClaudeAccount")
        co_return co_await handle_activate_claude_account(std::move(app), std::move(request));
    if (method == "system.activateCodexAuthProfile")
        co_return co_await handle_activate_codex_auth_profile(std::move(app), std::move(request));
    co_return std::unexpected(RpcError::method_not_found(method));
}

} // namespace tovalo::remote_api::handlers::system
