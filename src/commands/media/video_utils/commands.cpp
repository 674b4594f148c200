/*
 * Answers the page's request for a video's metadata: the path argument goes to
 * read_video_metadata, and the record comes back as JSON or the failure as plain text.
 */
#include "commands/media/video_utils/commands.hpp"

#include "commands/media/video_utils/metadata.hpp"

#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::media::video_utils {

namespace {

platform::async::Task<platform::shell::IpcAnswer> get_video_metadata_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto metadata = co_await read_video_metadata(std::move(path));
    if (!metadata) co_return ipc::answer_string_error(metadata.error());
    co_return platform::shell::IpcAnswer::resolved_raw(to_json_text(*metadata));
}

} // namespace

void register_video_utils_commands(ipc::CommandRegistry& registry) {
    // The command is called by this name, so renaming it here alone breaks its callers.
    MUST(registry.set("get_video_metadata_command", ipc::SpawnedBody(get_video_metadata_command)));
}

} // namespace tovalo::commands::media::video_utils
