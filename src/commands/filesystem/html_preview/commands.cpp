/*
 * Puts the HTML preview and theme services behind IPC commands. Each body opens its arguments,
 * decodes one JSON argument with the reader of the service concerned and then calls that service,
 * so a refused argument changes nothing. Opening a preview is awaited; closing one and publishing
 * a theme finish within the call and answer null.
 */
#include "commands/filesystem/html_preview/commands.hpp"

#include "commands/filesystem/html_preview/app_theme.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::filesystem::html_preview {

namespace {

// The argument `key` read whole by `read`; a refusal names the key and the command.
template <class Read>
auto decode(const ipc::CommandArgs& args, std::string_view key, Read read)
    -> ipc::ArgsResult<typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type> {
    // A missing argument keeps the error of the argument reader, while a value that `read` refuses
    // is reworded with its detail. `read` must return an expected-like type whose error has
    // detail(); the return type above takes its value type from there.
    auto value = args.value(key);
    if (!value) return std::unexpected(std::move(value).error());
    auto decoded = read(*value);
    if (!decoded) return std::unexpected(args.error_for(key, decoded.error().detail()));
    return std::move(*decoded);
}

platform::async::Task<ipc::IpcAnswer> open_html_preview_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto request = CO_ARG_TRY(decode(args, "request", read_open_html_preview_request));
    auto opened = co_await open_html_preview(std::move(request));
    // The error is handed over as an object to serialize, where the Git commands reduce theirs to
    // a message string. Page code that handles both must tell them apart.
    if (!opened) co_return ipc::answer_serializable(std::move(opened).error());
    co_return ipc::IpcAnswer::resolved_raw(to_json_text(*opened));
}

ipc::IpcAnswer close_html_preview_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto request = ARG_TRY(decode(args, "request", read_close_html_preview_request));
    // Nothing the close reports is looked at, so the page gets null for whatever id it sent, once
    // the request itself could be read.
    close_html_preview(request.preview_id);
    return ipc::answer_null();
}

ipc::IpcAnswer publish_document_theme_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto theme = ARG_TRY(decode(args, "theme", theme::read_document_theme));
    // Reached only with a fully decoded theme, so a bad one leaves the theme published before in
    // place.
    theme::publish_document_theme(std::move(theme));
    return ipc::answer_null();
}

ipc::IpcAnswer publish_app_theme_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto theme = ARG_TRY(decode(args, "theme", app_theme::read_app_theme));
    app_theme::publish_app_theme(std::move(theme));
    return ipc::answer_null();
}

} // namespace

// The wrapper must match the body: a coroutine taking the context by value is spawned, while a
// plain function taking it by reference runs directly and must not keep that reference.
void register_html_preview_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("open_html_preview_command", ipc::SpawnedBody(open_html_preview_command)));
    MUST(registry.set("close_html_preview_command", ipc::DirectBody(close_html_preview_command)));
    MUST(registry.set("publish_document_theme_command", ipc::DirectBody(publish_document_theme_command)));
    MUST(registry.set("publish_app_theme_command", ipc::DirectBody(publish_app_theme_command)));
}

} // namespace tovalo::commands::filesystem::html_preview
