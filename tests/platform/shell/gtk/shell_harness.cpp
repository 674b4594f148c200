/*
 * Starts a shell for one test, records the IPC calls its pages make, and gives control to the
 * test's driver once the set-up hook has returned. A test fills `setup` and `commands` first;
 * `run` then wraps the IPC handler and the set-up hook and blocks until the shell has exited.
 * Inside the driver, `page_call`, `wait_for` and `settle` turn the main loop themselves, so pages
 * keep being served while the test waits. The recorded calls are the state shared between handler
 * and driver, and a mutex guards them.
 */
#include "platform/shell/gtk/shell_harness.hpp"

#include "platform/shell/gtk/testing.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace tovalo::testing::shell {

namespace gtk_testing = platform::shell::gtk::testing;

namespace {
std::atomic<int> g_run_counter{0};
} // namespace

// An empty variable counts as unset, so the result is never an empty path.
std::string output_dir() {
    const char* dir = std::getenv("TOVALO_SHELL_TEST_OUTPUT");
    return dir && *dir ? dir : "/tmp";
}

// False covers three cases: no such window, a failed visibility query, and a hidden window.
bool window_visible(platform::shell::Shell& shell, std::string_view label) {
    auto window = shell.get_window(label);
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
}

ShellHarness::ShellHarness() {
    // The process id separates test programs running side by side, the counter the runs within
    // one: process 4711 gets ids ending in p4711.r0, then p4711.r1.
    setup.context.identifier = fmt::format("app.tovalo.shelltest.p{}.r{}", ::getpid(), g_run_counter++);
    setup.context.windows.push_back(platform::shell::WindowConfig{});

    // Stand-ins for the dispatcher's table.
    commands["reveal_main_window_command"] = [](const std::shared_ptr<Shell>& shell, IpcCall& call) {
        // Any other window gets the same null answer, but nothing is shown.
        if (call.window_label == platform::shell::kMainWindowLabel) {
            if (auto main = shell->get_window(call.window_label)) (void)main->show();
        }
        call.responder.resolve(nullptr);
    };
    commands["echo_command"] = [](const std::shared_ptr<Shell>&, IpcCall& call) {
        // A call whose body is not JSON is answered with null instead of failing.
        const auto* body = std::get_if<platform::shell::IpcJsonBody>(&call.body);
        call.responder.resolve_raw(body ? body->json : "null");
    };
    commands["fail_command"] = [](const std::shared_ptr<Shell>&, IpcCall& call) {
        call.responder.reject(nlohmann::json{{"code", "TEST_ERROR"}, {"message", "It failed."}, {"details", nullptr}});
    };
    commands["raw_command"] = [](const std::shared_ptr<Shell>&, IpcCall& call) {
        const auto* raw = std::get_if<platform::shell::IpcRawBody>(&call.body);
        if (!raw) {
            call.responder.reject_message("raw body expected");
            return;
        }
        // The bytes travel as a JSON array of numbers, and a missing header becomes an empty
        // string.
        nlohmann::json out{{"size", raw->bytes.size()},
                           {"bytes", raw->bytes},
                           {"path", std::string(call.header("X-File-Path").value_or(""))}};
        call.responder.resolve(out);
    };
    // Answers from another thread, as the runtime's tasks do.
    commands["later_command"] = [](const std::shared_ptr<Shell>&, IpcCall& call) {
        // The responder is copied into the thread because `call` is only a reference, and the
        // thread answers after this handler has returned.
        std::thread([responder = call.responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            responder.resolve("answered later");
        }).detach();
    };
    // Keeps no responder: the shell must still answer the page.
    commands["drop_command"] = [](const std::shared_ptr<Shell>&, IpcCall&) {};
}

// Meant for one use per harness: a second run would take the first wrapper as its downstream and
// record each call twice.
int ShellHarness::run(std::function<void(Shell& shell)> driver) {
    // A dispatcher installed by the test gets every call after it was recorded.
    auto downstream = setup.handlers.on_ipc_call;
    setup.handlers.on_ipc_call = [this, downstream](const std::shared_ptr<Shell>& shell, IpcCall call) {
        // The record is taken before dispatch, because the call is moved away below.
        RecordedCall record;
        record.command = call.command;
        record.window_label = call.window_label;
        if (const auto* json = std::get_if<platform::shell::IpcJsonBody>(&call.body)) record.json_body = json->json;
        if (const auto* raw = std::get_if<platform::shell::IpcRawBody>(&call.body)) record.raw_body = raw->bytes;
        record.headers = call.headers;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(record);
        }
        // With a downstream handler the `commands` table is not consulted at all.
        if (downstream) {
            downstream(shell, std::move(call));
            return;
        }
        auto it = commands.find(call.command);
        if (it == commands.end()) {
            call.responder.reject_message(fmt::format("Command {} not found", call.command));
            return;
        }
        it->second(shell, call);
    };
    // Both nested lambdas share one driver through this pointer, so copying the hook does not copy
    // the driver's captures.
    auto driver_ptr = std::make_shared<std::function<void(Shell&)>>(std::move(driver));
    // A hook the test set (the program's own) runs first; the driver follows it.
    setup.setup_hook = [driver_ptr, own = std::move(setup.setup_hook)](const std::shared_ptr<Shell>& shell) -> Result<void> {
        if (own) TRY(own(shell));
        // The driver runs after the hook returned, as the program's own code would.
        gtk_testing::run_later([shell, driver_ptr] {
            (*driver_ptr)(*shell);
            // Reached even after a failed ASSERT in the driver, which only returns from the
            // driver, so the shell still exits.
            shell->request_exit(0);
        });
        return {};
    };
    return platform::shell::run_desktop_shell(setup);
}

std::vector<RecordedCall> ShellHarness::calls() const {
    // Returns a copy, so callers can loop over it while further calls are recorded.
    std::lock_guard lock(mutex_);
    return calls_;
}

bool ShellHarness::saw_command(std::string_view command) const { return first_call(command).has_value(); }

std::optional<RecordedCall> ShellHarness::first_call(std::string_view command) const {
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_) {
        if (call.command == command) return call;
    }
    return std::nullopt;
}

std::optional<std::string> ShellHarness::page_call(Shell& shell, std::string_view label, std::string body,
                                                    std::chrono::milliseconds limit) {
    // Shared with the callback, so an answer arriving after the time limit still has a place to be
    // written.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    gtk_testing::call_page_function(shell, label, std::move(body),
                                    [result](Result<std::string> r) { *result = std::move(r); });
    if (!wait_for([&] { return result->has_value(); }, limit)) return std::nullopt;
    // Three outcomes: nullopt on timeout, text starting with "ERROR: " when the call failed,
    // otherwise JSON text, in which a string keeps its quotes.
    if (!**result) return "ERROR: " + (**result).error().to_string();
    return ***result;
}

bool ShellHarness::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return gtk_testing::pump_until(done, limit);
}

void ShellHarness::settle(std::chrono::milliseconds time) {
    // The condition never holds, so the loop turns for the whole time given.
    gtk_testing::pump_until([] { return false; }, time);
}

} // namespace tovalo::testing::shell
