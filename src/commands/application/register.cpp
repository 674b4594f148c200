/*
 * Binds the application commands' wire names to their bodies in the given registry, wrapping each
 * body as direct or spawned.
 */
#include "commands/application/register.hpp"

#include "commands/application/language.hpp"
#include "commands/application/main_window.hpp"
#include "commands/application/window_background.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::application {

void register_application_commands(ipc::CommandRegistry& r) {
    MUST(r.set("focus_main_window_command", ipc::DirectBody(focus_main_window_command)));
    MUST(r.set("get_database_path_command", ipc::DirectBody(get_database_path_command)));
    MUST(r.set("reveal_main_window_command", ipc::DirectBody(reveal_main_window_command)));
    MUST(r.set("uncover_main_webview_command", ipc::DirectBody(uncover_main_webview_command)));
    // This body and the next are registered as spawned; the background colour one is a coroutine
    // that waits for a database write and for the main thread before it answers.
    MUST(r.set("set_app_language", ipc::SpawnedBody(language::set_app_language)));
    MUST(r.set("set_window_background_color_command",
               ipc::SpawnedBody(window_background::set_window_background_color_command)));
}

} // namespace tovalo::commands::application
