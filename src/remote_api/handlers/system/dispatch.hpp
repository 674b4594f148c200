// The "system" namespace of the remote API: the methods that concern no one
// session, run or file. A mobile client checks that the desktop answers, reads
// and changes the reply style and the personal vocabulary, asks for the voice
// transcription instructions and the desktop's colour theme, reads usage and
// usage limits, and lists and switches the agents' accounts. Each handler
// calls the same service as the desktop interface's own command; only the
// answer's shape is the remote API's.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/types.hpp"
#include "runtime/chat_agent.hpp"

#include <expected>
#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::system {

inline constexpr std::string_view kAgentAccountsChangedEvent = "agent-accounts-changed";

// The namespace's rows of the remote methods' table (remote_methods.hpp):
// whole names, exactly; any other name answers -32601 "Method not found:
// {method}". Methods without a params record ignore the request's params.
platform::async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app);

// ---- settings and direct answers ----

// {"ok": true, "service": "desktop-relay", "timestampMs", "capabilities"}.
nlohmann::json handle_ping();
platform::async::Task<DispatchResult> handle_get_reply_style(std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<DispatchResult> handle_update_reply_style(std::shared_ptr<platform::shell::AppHandle> app,
                                                                RpcRequest request);
platform::async::Task<DispatchResult> handle_get_voice_vocabulary(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  RpcRequest request);
platform::async::Task<DispatchResult> handle_update_voice_vocabulary(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     RpcRequest request);
platform::async::Task<DispatchResult> handle_voice_transcription_context(
    std::shared_ptr<platform::shell::AppHandle> app, RpcRequest request);

// ---- usage ----

// "codex" or "claude" exactly (neither trimmed nor case-folded).
std::expected<runtime::ChatAgent, RpcError> usage_history_agent(nlohmann::json params);
platform::async::Task<DispatchResult> handle_agent_usage_history(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 RpcRequest request);
platform::async::Task<DispatchResult> handle_codex_usage_limits(std::shared_ptr<platform::shell::AppHandle> app);

// ---- accounts ----

// {"accounts": [...]}: the default account first, then the added ones.
platform::async::Task<DispatchResult> handle_claude_accounts(std::shared_ptr<platform::shell::AppHandle> app);
// {"profiles": [...]}: every profile that is not "unavailable", oldest first.
platform::async::Task<DispatchResult> handle_codex_auth_profiles(std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<DispatchResult> handle_activate_claude_account(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     RpcRequest request);
platform::async::Task<DispatchResult> handle_activate_codex_auth_profile(
    std::shared_ptr<platform::shell::AppHandle> app, RpcRequest request);

// Emits "agent-accounts-changed" {"agent"} to every window and in-process
// listener, once, and not to the relay. A refused emit is only logged.
void announce_agent_accounts_changed(platform::shell::AppHandle& app, runtime::ChatAgent agent);

} // namespace tovalo::remote_api::handlers::system
