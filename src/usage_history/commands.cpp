/*
 * Answers the interface's usage history command: it checks the agent argument, awaits history and
 * returns the result as JSON text, or the error in serialized form.
 */
#include "usage_history/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "usage_history/history.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::usage_history {

platform::async::Task<ipc::IpcAnswer> agent_usage_history_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto agent_value = CO_ARG_TRY(args.value("agent"));
    auto agent = runtime::read_chat_agent(agent_value);
    // A value that names no agent is answered as an error of this argument, before any history is
    // read.
    if (!agent) co_return args.error_for("agent", agent.error().detail()).answer();
    auto answer = co_await history(ctx.shell, *agent);
    if (!answer) co_return ipc::answer_serializable(std::move(answer).error());
    co_return ipc::IpcAnswer::resolved_raw(to_json_text(*answer));
}

void register_usage_history_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("agent_usage_history_command", ipc::SpawnedBody(agent_usage_history_command)));
}

} // namespace tovalo::usage_history
