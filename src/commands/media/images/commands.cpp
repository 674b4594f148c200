/*
 * Receives pasted attachments from the page in two forms and passes both to the same storage
 * function. The raw form takes the bytes from the request body and the metadata from headers, the
 * other takes everything from named arguments. Both answer through one helper, so the page gets
 * the same shape of result either way.
 */
#include "commands/media/images/commands.hpp"

#include "commands/media/images/naming.hpp"
#include "commands/media/images/storage/storage.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::media::images {

namespace {

using ipc::CommandContext;
using platform::async::Task;
using platform::shell::IpcAnswer;

IpcAnswer answer_stored_path(Result<std::string> stored) {
    // A failure is answered as a serialised error object, a success as a JSON string holding the
    // stored path.
    if (!stored) return ipc::answer_serializable(std::move(stored).error());
    return ipc::answer_json(nlohmann::json(std::move(*stored)));
}

Task<IpcAnswer> save_pasted_image_raw_command(CommandContext ctx) {
    // The session header is checked before the body is looked at.
    auto session_id = image_request_header(ctx.headers, "x-session-id");
    if (!session_id) co_return ipc::answer_serializable(std::move(session_id).error());
    // These three may be absent. A blank value or one with unusable bytes also arrives as none, so
    // it does not fail the request at this point.
    auto project_directory = optional_image_request_header(ctx.headers, "x-project-directory");
    auto file_name = optional_image_request_header(ctx.headers, "x-file-name");
    auto mime_type = optional_image_request_header(ctx.headers, "x-mime-type");
    // The pointer is null when the body holds another kind of content. Otherwise it points into
    // the context, so the bytes can be moved on without a copy.
    auto* raw = std::get_if<platform::shell::IpcRawBody>(&ctx.body);
    if (!raw) co_return ipc::answer_serializable(AppError::validation_error("Expected raw image body"));
    co_return answer_stored_path(co_await storage::save_pasted_image_bytes(
        ctx.shell, std::move(*session_id), std::move(project_directory), std::move(file_name), std::move(mime_type),
        std::move(raw->bytes)));
}

// The arguments go on exactly as received: unlike the headers, nothing is trimmed.
Task<IpcAnswer> save_pasted_image_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    // A session id of blanks only therefore reaches storage from here, whereas the raw command
    // reports it as a missing header.
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto project_directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    auto file_name = CO_ARG_TRY(args.optional_string("fileName"));
    auto mime_type = CO_ARG_TRY(args.optional_string("mimeType"));
    auto data = CO_ARG_TRY(args.bytes("data"));
    co_return answer_stored_path(co_await storage::save_pasted_image_bytes(
        ctx.shell, std::move(session_id), std::move(project_directory), std::move(file_name), std::move(mime_type),
        std::move(data)));
}

} // namespace

void register_pasted_image_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("save_pasted_image_raw_command", ipc::SpawnedBody(save_pasted_image_raw_command)));
    MUST(registry.set("save_pasted_image_command", ipc::SpawnedBody(save_pasted_image_command)));
}

} // namespace tovalo::commands::media::images
