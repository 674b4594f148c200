/*
 * Binds the text improvement command to improve_text. The body reads its arguments in a fixed
 * order, session id, text, then mode, and answers with the new text as a JSON string or with the
 * serialized error.
 */
#include "commands/text/commands.hpp"

#include "commands/text/improve_text.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::text {

namespace {

platform::async::Task<ipc::IpcAnswer> improve_text_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto text = CO_ARG_TRY(args.string("text"));
    auto mode_value = CO_ARG_TRY(args.value("mode"));
    auto mode = read_text_improvement_mode(mode_value);
    // An unreadable mode is reported as an error of the "mode" argument, before improve_text runs
    // and looks up the session.
    if (!mode) co_return args.error_for("mode", mode.error().detail()).answer();
    auto improved = co_await improve_text(ctx.shell, std::move(session_id), std::move(text), *mode);
    if (!improved) co_return ipc::answer_serializable(std::move(improved).error());
    co_return ipc::answer_json(nlohmann::json(std::move(*improved)));
}

} // namespace

void register_text_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("improve_text_command", ipc::SpawnedBody(improve_text_command)));
}

} // namespace tovalo::commands::text
