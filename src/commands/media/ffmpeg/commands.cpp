/*
 * Takes the path argument from the page's request, awaits the in-place remux and answers null on
 * success or the bare error text on failure.
 */
#include "commands/media/ffmpeg/commands.hpp"

#include "commands/media/ffmpeg/remux_sources.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::media::ffmpeg {

namespace {

platform::async::Task<platform::shell::IpcAnswer> remux_video_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    // The path goes on unchecked here; the awaited function makes the checks.
    auto remuxed = co_await remux_app_owned_video(ctx.shell, std::move(path));
    if (!remuxed) co_return ipc::answer_string_error(remuxed.error());
    co_return ipc::answer_null();
}

} // namespace

void register_remux_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("remux_video_command", ipc::SpawnedBody(remux_video_command)));
}

} // namespace tovalo::commands::media::ffmpeg
