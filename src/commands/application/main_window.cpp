/*
 * Shows and focuses the main window and settles its one-time first reveal. The page's command and
 * a delayed fallback both lead to reveal_main_window, where an atomic flag lets one caller
 * through. That caller also sets a watch value, which releases start-up work waiting in
 * first_reveal. The launch-minimised rule can keep the window hidden on either path. Focusing is
 * independent of the flag and reports its errors, while the reveal only logs them.
 */
#include "commands/application/main_window.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/watch.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/main_thread.hpp"
#include "utils/statics/process_statics.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace tovalo::commands::application {

namespace {
constexpr std::string_view kLogTarget = "app::commands::application";
std::atomic<bool> g_main_window_revealed{false};

// Whether the first reveal has happened, for those who wait for it.
platform::async::WatchSender<bool>& first_reveal_watch() {
    // Leaked on purpose: waiters may outlive static destruction.
    static auto* const sender = new platform::async::WatchSender<bool>(platform::async::watch_channel(false).first);
    return *sender;
}

// The value is checked before waiting, so a reveal that happened before the subscription ends this
// at once. A falsy answer from changed() ends the wait too instead of looping.
platform::async::Task<void> until_revealed(platform::async::WatchReceiver<bool> revealed) {
    while (!revealed.borrow_and_update()) {
        if (!co_await revealed.changed()) co_return;
    }
}

// Gives window failures one kind, with the original text kept; a missing main window does not pass
// through here and stays NOT_FOUND.
Result<void> as_shell_error(Result<void> r) {
    if (!r && r.error().kind() != ErrorKind::ShellError) return Err(AppError::shell_error(r.error().to_string()));
    return r;
}
} // namespace

Result<void> focus_main_window(platform::shell::Shell& shell) {
    auto window = shell.get_window(platform::shell::kMainWindowLabel);
    if (!window) return Err(AppError::not_found_error("The main window is not open."));
    TRY(as_shell_error(window->show()));
    TRY(as_shell_error(window->unminimize()));
    TRY(as_shell_error(window->set_focus()));
    return {};
}

bool launch_minimized_rule_holds() {
    // A copy: the preferences' read lock is released before any window call.
    const auto prefs = utils::statics::bg_prefs_get();
    // Both settings are needed: launch_minimized without background_run_enabled gives false, and
    // the window is shown.
    return prefs && prefs->background_run_enabled && prefs->launch_minimized;
}

void reveal_main_window(platform::shell::Window& window) {
    // exchange returns the old value, so of several simultaneous callers exactly one sees false
    // and goes on. The reveal is used up even if the window then stays hidden or show fails;
    // showing it later is up to focus_main_window.
    if (g_main_window_revealed.exchange(true)) return;
    // Sent before the rule and the show, so waiters are released whatever becomes of the window.
    first_reveal_watch().send(true);
    // Unloaded preferences mean "show".
    if (launch_minimized_rule_holds()) return;
    if (auto shown = window.show(); !shown) {
        LOG_WARN(kLogTarget, "Could not show the main window: {}", shown.error().to_string());
    }
}

namespace {

// Built outside the fallback's coroutine (a lambda written in a coroutine body
// is a g++ 12 pitfall); runs on the UI thread, so the reveal's window call
// does not hold a runtime worker.
std::function<Result<void>()> reveal_call(std::shared_ptr<platform::shell::Window> window) {
    return [window = std::move(window)]() -> Result<void> {
        reveal_main_window(*window);
        return {};
    };
}

} // namespace

ipc::IpcAnswer focus_main_window_command(ipc::CommandContext& ctx) {
    if (auto focused = focus_main_window(*ctx.shell); !focused) return ipc::answer_serializable(focused.error());
    return ipc::answer_null();
}

ipc::IpcAnswer reveal_main_window_command(ipc::CommandContext& ctx) {
    // A request from another window is answered with null as well but does not use up the reveal.
    if (ctx.window_label == platform::shell::kMainWindowLabel) {
        if (auto window = ctx.shell->get_window(ctx.window_label)) reveal_main_window(*window);
    }
    return ipc::answer_null();
}

ipc::IpcAnswer uncover_main_webview_command(ipc::CommandContext&) { return ipc::answer_null(); }

ipc::IpcAnswer get_database_path_command(ipc::CommandContext& ctx) {
    LOG_INFO(kLogTarget, "Getting database file path");
    const auto path = ctx.shell->directories().local_data / "appdata.db";
    return ipc::answer_json(nlohmann::json(path.string()));
}

void spawn_main_window_reveal_fallback(std::shared_ptr<platform::shell::Shell> shell,
                                       platform::async::Runtime* runtime) {
    // The shell is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with the closure when this function returns, long before the sleep
    // ends.
    auto task = [](std::shared_ptr<platform::shell::Shell> shell) -> platform::async::Task<void> {
        co_await platform::async::sleep(kRevealFallbackDelay);
        // This early check spares the lookup and the warning; a page that reveals after it is
        // still handled by the exchange in reveal_main_window.
        if (g_main_window_revealed.load()) co_return;
        if (launch_minimized_rule_holds()) co_return;
        auto window = shell->get_window(platform::shell::kMainWindowLabel);
        if (!window) co_return;
        LOG_WARN(kLogTarget, "The page did not show the main window in time; showing it now");
        auto call = reveal_call(std::move(window));
        auto revealed = co_await platform::shell::on_main_thread(std::move(call));
        if (!revealed) LOG_WARN(kLogTarget, "Could not show the main window: {}", revealed.error().to_string());
    };
    if (runtime) {
        platform::async::spawn(*runtime, task(std::move(shell)));
    } else {
        platform::async::spawn(task(std::move(shell)));
    }
}

// The timeout's result is dropped because start-up goes on either way.
platform::async::Task<void> first_reveal(std::chrono::milliseconds bound) {
    if (launch_minimized_rule_holds()) co_return;
    (void)co_await platform::async::timeout(bound, until_revealed(first_reveal_watch().subscribe()));
}

#ifdef TOVALO_TEST_SEAMS
// Flag and watch value are reset together; with the watch left at true, first_reveal would end
// without waiting.
void reset_main_window_revealed_for_tests() {
    g_main_window_revealed.store(false);
    first_reveal_watch().send(false);
}
#endif

} // namespace tovalo::commands::application
