// The main window commands that need no other subsystem: bringing the main
// window to the front (also used when a second launch hands over), the first
// reveal, the no-op uncover command and the database path.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <memory>

namespace tovalo::platform::async {
class Runtime;
}

namespace tovalo::commands::application {

// Shows the window "main", restores it when minimised and focuses it, in
// this order; the first failing step ends it with the shell's error.
// NOT_FOUND "The main window is not open." without a main window.
Result<void> focus_main_window(platform::shell::Shell& shell);

// The one-shot first reveal: only the first call shows the window; a failed
// show is logged, never reported.
void reveal_main_window(platform::shell::Window& window);

// Background running with launch minimised: the window stays in the tray.
bool launch_minimized_rule_holds();

// After kRevealFallbackDelay shows the main window unless the page revealed
// it first (or the launch-minimised rule holds); returns at once.
inline constexpr std::chrono::seconds kRevealFallbackDelay{6};
void spawn_main_window_reveal_fallback(std::shared_ptr<platform::shell::Shell> shell,
                                       platform::async::Runtime* runtime = nullptr);

// Ends once the first reveal has happened (the page's first answer is on its
// way), at once when the launch-minimised rule holds (no window is coming), or
// after `bound`. Start-up work that the first window does not need waits for
// it, so that it does not compete with the page for the first answer.
platform::async::Task<void> first_reveal(std::chrono::milliseconds bound);

ipc::IpcAnswer focus_main_window_command(ipc::CommandContext& ctx);
ipc::IpcAnswer reveal_main_window_command(ipc::CommandContext& ctx);
ipc::IpcAnswer uncover_main_webview_command(ipc::CommandContext& ctx);
ipc::IpcAnswer get_database_path_command(ipc::CommandContext& ctx);

// For tests only: forget the first reveal.
void reset_main_window_revealed_for_tests();

} // namespace tovalo::commands::application
