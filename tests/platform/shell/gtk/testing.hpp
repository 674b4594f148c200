// Helpers for the windowed tests of the GTK shell: run a function in a page,
// take a picture of a window, turn the main loop until something happened,
// shorten the main-thread wait and watch a restart. A library of the test
// build only (tovalo_shell_gtk_testing), over the shell's test seams; the
// program users run holds none of it. GTK-free, so tests need no GTK flags.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <utility>
#include <string_view>

namespace tovalo::platform::shell::gtk::testing {

// Calls `body` as an async function in the page of the window `label` (main
// world, top-level frame); `done` receives the result as JSON text, or the
// error. Main thread only.
void call_page_function(Shell& shell, std::string_view label, std::string body,
                        std::function<void(Result<std::string>)> done);

// Calls `body` likewise in the page of a child view of the GTK shell. Main
// thread only.
void call_child_view_function(ChildView& view, std::string body, std::function<void(Result<std::string>)> done);

// Where a child view of the GTK shell is laid out within its window's content,
// in logical units; nothing while it is in no window. Main thread only.
std::optional<ChildViewBounds> child_view_area(const ChildView& view);

// The window's visible content as a PNG file; `done` receives the number of
// distinct colours in the picture. Main thread only.
void snapshot_window_png(Shell& shell, std::string_view label, std::string path,
                         std::function<void(Result<std::size_t>)> done);

// Whether the window `label` has its webview. Main thread only.
bool has_web_view(Shell& shell, std::string_view label);

// The address the window's webview shows now. Main thread only.
std::string current_uri(Shell& shell, std::string_view label);

// The default size the window was created with; {-1, -1} without such a window. Main thread only.
std::pair<int, int> default_size(Shell& shell, std::string_view label);

// Keeps the webview of the window `label` beyond its shell, as WebKit does
// while a navigation or a call into the page is under way, until the function
// returned is dropped. That function asks the view to load `url` (its signals
// then reach a shell that may have ended); it does nothing without such a
// window. Main thread only.
std::function<void(const std::string& url)> keep_web_view(Shell& shell, std::string_view label);

// Runs `fn` on the main thread once the loop is idle.
void run_later(std::function<void()> fn);

// Turns the default main context until `done()` or the limit; returns done().
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// While it lives, calls from other threads wait at most `wait` for the main
// thread (the program's bound is 5 seconds), so a test can outlast it quickly.
class ScopedMainThreadWait {
public:
    explicit ScopedMainThreadWait(std::chrono::milliseconds wait);
    ~ScopedMainThreadWait();
    ScopedMainThreadWait(const ScopedMainThreadWait&) = delete;
    ScopedMainThreadWait& operator=(const ScopedMainThreadWait&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// `observer` runs in a restarting process just before it starts the new one.
void on_restart_spawn(std::function<void()> observer);

// Called at the shell's steps of the start ("startup", "accepted", "remote").
void on_start_step(std::function<void(std::string_view step)> observer);

// Puts `opener` in place of the desktop's URL handler (empty: the desktop's
// again); it sees only URLs the opener's rules let through.
void set_url_opener(std::function<Result<void>(const std::string& url)> opener);
// The open dialogs shown now, and their answer as a user would give it: the
// chosen paths, or nothing for a cancel. Main thread only.
std::size_t open_dialog_count();
void answer_open_dialogs(const std::optional<std::vector<std::string>>& chosen);

// Whether `name` has an owner on the session bus now (any thread).
Result<bool> session_bus_name_has_owner(std::string_view name);
// The unique name of the owner of `name` on the session bus now (any thread).
Result<std::string> session_bus_name_owner(std::string_view name);
// Hands `args` to the application `app_id` at `destination` (a bus name) as a
// second launch does, from a connection of its own, and waits at most
// `limit` for the exit status it answers (any thread).
Result<int> hand_command_line_over(std::string_view destination, std::string_view app_id,
                                   const std::vector<std::string>& args, std::chrono::milliseconds limit);

} // namespace tovalo::platform::shell::gtk::testing
