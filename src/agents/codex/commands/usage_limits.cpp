/*
 * Answers the page's request for the Codex usage limits. It reads no arguments, taking just the
 * shell from the context, and sends the limits as ready JSON text or the failure as an error.
 */
#include "agents/codex/commands/usage_limits.hpp"

#include "agents/codex/usage_limits/usage_limits.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tovalo::agents::codex::commands::usage_limits {

platform::async::Task<ipc::IpcAnswer> codex_usage_limits_command(ipc::CommandContext ctx) {
    auto answer = co_await codex::usage_limits::codex_usage_limits(ctx.shell);
    if (!answer) co_return ipc::answer_serializable(std::move(answer).error());
    co_return ipc::IpcAnswer::resolved_raw(chat::contracts::to_json_text(*answer));
}

} // namespace tovalo::agents::codex::commands::usage_limits
