/*
 * Answers the interface's request for a session's context usage by awaiting the shared load and
 * turning its outcome into an error, null or JSON answer.
 */
#include "chat/context_usage/commands.hpp"

#include "chat/context_usage/context_usage.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::chat::context_usage {

platform::async::Task<ipc::IpcAnswer> chat_get_context_usage(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto usage = co_await load(ctx.shell, std::move(session_id));
    if (!usage) co_return ipc::answer_serializable(std::move(usage).error());
    // Success with an empty optional: a session without a snapshot is no error.
    if (!*usage) co_return ipc::answer_null();
    co_return ipc::IpcAnswer::resolved_raw(to_json_text(**usage));
}

void register_context_usage_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("chat_get_context_usage", ipc::SpawnedBody(chat_get_context_usage)));
}

} // namespace tovalo::chat::context_usage
