/*
 * Answers the page's listing of active chat runs straight from the run registry and passes an
 * abort on to its handler.
 */
#include "chat/entrypoints/ipc_commands/run_commands.hpp"

#include "chat/contracts/runs.hpp"
#include "chat/entrypoints/handlers/control/abort_run.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::chat::entrypoints::ipc_commands {

namespace {

ipc::IpcAnswer chat_list_active_runs_command(ipc::CommandContext&) {
    // Made an array from the start: a default nlohmann value is null, so with no active runs the
    // page would get null instead of [].
    auto runs = nlohmann::json::array();
    for (const auto& run : runs::registry::list_active_chat_runs()) runs.push_back(contracts::to_json_value(run));
    return ipc::answer_json(runs);
}

// Refusals reach the page as a bare JSON string.
platform::async::Task<ipc::IpcAnswer> chat_abort_run_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto run_id = CO_ARG_TRY(args.string("runId"));
    // Both ids go to the handler, so the abort names a certain run and not just whatever the
    // session is running.
    auto stopped = co_await handlers::control::abort_run(ctx.shell, std::move(session_id), std::move(run_id));
    if (!stopped) co_return ipc::answer_string_error(stopped.error());
    co_return ipc::answer_json(*stopped);
}

} // namespace

void register_chat_run_commands(ipc::CommandRegistry& registry) {
    // Listing never awaits, so it can run as a direct body; the abort is a coroutine and needs a
    // spawned one.
    MUST(registry.set("chat_list_active_runs_command", ipc::DirectBody(chat_list_active_runs_command)));
    MUST(registry.set("chat_abort_run_command", ipc::SpawnedBody(chat_abort_run_command)));
}

} // namespace tovalo::chat::entrypoints::ipc_commands
