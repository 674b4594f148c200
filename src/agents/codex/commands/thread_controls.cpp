/*
 * Reads a change to the settings of a session's Codex thread from the page and hands it to the
 * session code, which decides what is applied.
 */
#include "agents/codex/commands/thread_controls.hpp"

#include "agents/codex/session/thread_controls.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::commands::thread_controls {

platform::async::Task<ipc::IpcAnswer> codex_update_thread_settings_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    // These three may each be missing. They are passed on as given, so the rule on which of them
    // belong together is not enforced in this body.
    auto model = CO_ARG_TRY(args.optional_string("model"));
    auto reasoning_effort = CO_ARG_TRY(args.optional_string("reasoningEffort"));
    auto access_mode = CO_ARG_TRY(args.optional_string("accessMode"));
    auto updated = co_await session::thread_controls::update_thread_settings(
        ctx.shell, std::move(app_session_id), std::move(model), std::move(reasoning_effort), std::move(access_mode));
    if (!updated) co_return ipc::answer_serializable(std::move(updated).error());
    co_return ipc::answer_json(nlohmann::json(*updated));
}

} // namespace tovalo::agents::codex::commands::thread_controls
