// The program entry and the one place where the desktop application is put
// together: environment, logging, trace export, the shell context (built on
// its own 8 MiB thread), the shared state, the dispatcher and the hooks, then
// the hand-over to the desktop shell.
#pragma once

#include "error/app_error.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace tovalo::app {

// The logger's filter variable ("warn,app=info,tovalo=info" when unset).
inline constexpr std::string_view kLogFilterEnv = "TOVALO_LOG";
inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024 * 1024;
inline constexpr int kFatalExitStatus = 101;

// Writes `message` on standard error and ends the process with status 101.
[[noreturn]] void fatal_exit(std::string_view message);

// The fixed shell configuration: product, version, identifier, the main
// window, the content security policy, the asset scope and the fetch scope.
Result<platform::shell::ShellContext> build_generated_context();

// Runs `build` on a thread named "tovalo-context" with an 8 MiB stack and
// waits for it. A thread that cannot be created is fatal ("unable to create
// thread with 8MiB stack: {cause}"), and so is a failed build (one line on
// standard error), both with status 101.
platform::shell::ShellContext build_context_on_thread(
    std::function<Result<platform::shell::ShellContext>()> build);

// Registers the process-wide shared state in this order: AppState, the
// TokenManager, the MobileAvailabilityPower, the empty server proxy client
// slot, then the program's services, and last the remote API's namespace
// dispatchers as given (an empty slot answers "Method not found: {}"). A type
// registered twice is fatal (status 101).
void register_shared_state(platform::shell::AppHandle& handle,
                           remote_api::handlers::NamespaceDispatchers remote_dispatchers = {});

// manage() that treats a second registration of one type as fatal.
template <class T>
void manage_once(platform::shell::AppHandle& handle, std::shared_ptr<T> value, std::string_view type_name);
void fatal_already_managed(std::string_view type_name);

template <class T>
void manage_once(platform::shell::AppHandle& handle, std::shared_ptr<T> value, std::string_view type_name) {
    if (!handle.manage<T>(std::move(value))) fatal_already_managed(type_name);
}

// Every command body of the table: the placeholders of subsystems not built
// yet, then each built subsystem's own registration (which replaces them).
void register_commands(ipc::CommandRegistry& registry);

// The dispatcher with every command body of the table.
std::shared_ptr<const ipc::Dispatcher> build_dispatcher();

// Brings the main window to the front when a second launch hands over.
void on_second_instance(const std::shared_ptr<platform::shell::Shell>& shell);

struct RunOptions {
    // The shell context builder; build_generated_context by default.
    std::function<Result<platform::shell::ShellContext>()> build_context;
    // The desktop shell; the program passes run_desktop_shell.
    std::function<int(platform::shell::DesktopShellSetup)> run_shell;
    // Shared-state registration; register_shared_state by default.
    std::function<void(platform::shell::Shell&)> register_state;
    // What the default registration registers as the remote API's namespace
    // dispatchers: the program fills them from the handler library, which
    // links this library and so cannot be named from here.
    remote_api::handlers::NamespaceDispatchers remote_dispatchers;
    // Ends the process's runtime once the shell has stopped: its workers and
    // its blocking pool are joined, and nothing queued or asleep on it runs
    // again. The global runtime's shutdown by default; a test that runs the
    // program inside the tests' process, whose later tests need the runtime,
    // passes its own.
    std::function<void()> end_runtime;
};

// Prepares the environment, logging and trace export, builds the context and
// runs the shell, then ends in one order: the runtime (end_runtime), the
// handle's shared state, the trace export. Returns the shell's exit status;
// once it has returned, no thread of the program's runs.
int run(RunOptions options);

// main(): a webview-engine helper process ends at once with 0 (nothing else
// runs); otherwise the login shell's PATH is taken over and run() is called.
int program_main(std::span<const char* const> args, RunOptions options);

} // namespace tovalo::app
