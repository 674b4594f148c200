/*
 * Answers the model listing over IPC: the body reads the session id from the command's arguments,
 * asks the model selection for that session's options and sends them back as JSON text, or the
 * error in serialized form.
 */
#include "agents/dispatch/commands.hpp"

#include "agents/dispatch/selection/models.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::dispatch {

namespace {

// The session's model options as a JSON array, in the catalog's order.
platform::async::Task<ipc::IpcAnswer> list_chat_models(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto models = co_await selection::list_models(ctx.shell, std::move(app_session_id));
    if (!models) co_return ipc::answer_serializable(std::move(models).error());
    // Sent as raw text because the models are already JSON here.
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*models));
}

} // namespace

void register_agent_dispatch_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("list_chat_models", ipc::SpawnedBody(list_chat_models)));
}

} // namespace tovalo::agents::dispatch
