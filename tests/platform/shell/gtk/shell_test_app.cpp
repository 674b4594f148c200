#include "platform/shell/gtk/shell_test_app.hpp"

#include "platform/shell/desktop_shell.hpp"
#include "platform/shell/gtk/testing.hpp"

#if defined(TOVALO_SHELL_TESTS_WITH_APP)
#include "app/program.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "platform/shell/app_handle.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/log/log.hpp"
#include "setup_handlers/shutdown.hpp"
#include "utils/seams/step_hook.hpp"
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tovalo::testing::shell {

namespace fs = std::filesystem;

namespace {

// The test that started this program, from its process id in the
// environment (TOVALO_SHELL_TEST_RUNNER): the program's holds and its wait
// for <state folder>/quit last until that test has ended at the latest,
// however long a loaded machine takes to get there; the test reaps it
// sooner. Run by hand, without one, they last two minutes.
class Runner {
public:
    Runner() {
        if (const char* id = std::getenv("TOVALO_SHELL_TEST_RUNNER"))
            fd_ = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(id), 0));
    }
    ~Runner() {
        if (fd_ >= 0) ::close(fd_);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    bool ended() const {
        if (fd_ < 0) return std::chrono::steady_clock::now() >= fallback_;
        pollfd ended{fd_, POLLIN, 0};
        return ::poll(&ended, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point fallback_ = std::chrono::steady_clock::now() + std::chrono::minutes(2);
};

} // namespace

int run_shell_test_app(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string app_id = argv[2];
    const fs::path state = argv[3];
    const auto runner = std::make_shared<const Runner>();

    // With <state folder>/stop-at naming a step of the start, the program
    // stops itself (SIGSTOP) there, for a test to signal it: "startup" and
    // "accepted" (the shell's steps), "hook" (within the set-up hook, which
    // then waits up to a minute, as for a busy database), "loop" (once the
    // loop runs), "remote" (a launch that found the single-instance name
    // taken, before it hands over) or, with the program's exit handlers,
    // "handed-over" and "stopping-services" (below).
    std::string stop_at;
    if (fs::exists(state / "stop-at")) std::ifstream(state / "stop-at") >> stop_at;
    const auto stop_if = [stop_at](std::string_view step) {
        if (step == stop_at) ::raise(SIGSTOP);
    };
    platform::shell::gtk::testing::on_start_step(stop_if);
#if defined(TOVALO_SHELL_TESTS_WITH_APP)
    // "handed-over": where the exit, certain from there, has handed the
    // single-instance name and the data folder on to the next launch;
    // "stopping-services": where the exit, certain, begins to stop the
    // services (each the first time only).
    // With <state folder>/hold-save the exit's wait for the page's save
    // lasts, as with a page that saves its state, until <state
    // folder>/release-save appears (or the test has ended); "saving <pid>" in
    // the log says that it began.
    std::optional<utils::seams::ScopedStepHookForTests> exit_step;
    const std::string exit_step_name = stop_at == "handed-over"         ? "shutdown: handed over to the next launch"
                                       : stop_at == "stopping-services" ? "shutdown: stopping the services"
                                                                        : "";
    const bool hold_save = fs::exists(state / "hold-save");
    if (!exit_step_name.empty() || hold_save) {
        exit_step.emplace([exit_step_name, hold_save, state, runner,
                           stopped = std::make_shared<std::atomic<bool>>(false)](std::string_view step) {
            if (step == exit_step_name && !stopped->exchange(true)) ::raise(SIGSTOP);
            if (!hold_save || step != "shutdown: waiting for the page's save") return;
            std::ofstream(state / "log", std::ios::app) << "saving " << ::getpid() << "\n";
            while (!runner->ended() && !fs::exists(state / "release-save"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
#endif

    platform::shell::DesktopShellSetup setup;
    setup.context.identifier = app_id;
    setup.context.windows.push_back(platform::shell::WindowConfig{});
    setup.setup_hook = [state, stop_at, stop_if,
                        runner](const std::shared_ptr<platform::shell::Shell>& shell) -> Result<void> {
#if defined(TOVALO_SHELL_TESTS_WITH_APP)
        // With <state folder>/data-lock: the program's lock of its data
        // folder (<state folder>/data) is taken first, as the program's start does.
        if (fs::exists(state / "data-lock")) {
            fs::create_directories(state / "data");
            if (auto held = app_setup::database::hold_data_folder_lock(state / "data"); !held) return held;
        }
        // The close handler finds the program's shell as the program's set-up leaves it.
        if (fs::exists(state / "app-shutdown")) platform::shell::set_global_app_handle(shell);
#endif
        {
            std::ofstream log(state / "log", std::ios::app);
            log << "started " << ::getpid() << "\n";
        }
        stop_if("hook");
        if (stop_at == "hook") {
            while (!runner->ended() && !fs::exists(state / "release"))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Once the loop runs: the hook has returned and the signals are watched.
        platform::shell::gtk::testing::run_later([state, stop_if] {
            {
                std::ofstream log(state / "log", std::ios::app);
                log << "running " << ::getpid() << "\n";
            }
            stop_if("loop");
        });
        std::weak_ptr<platform::shell::Shell> weak = shell;
        if (!fs::exists(state / "no-restart") && !fs::exists(state / "restarted")) {
            std::ofstream(state / "restarted") << ::getpid() << "\n";
            shell->request_restart();
            return {};
        }
        // <state folder>/leave, taken by one program: it leaves as it says,
        // by the main window's close ("close"), a quit ("quit") or a restart
        // ("restart"), or it gives up the single-instance name and stays
        // ("give-up", written as "gave-up <pid>" to the log); <state
        // folder>/quit: every program quits.
        // The test writes <state folder>/leave whole (under another name,
        // then moved into place), so that what is taken is all it says.
        std::thread([weak, state, runner] {
            const fs::path taken = state / ("leave." + std::to_string(::getpid()));
            while (!runner->ended() && !fs::exists(state / "quit")) {
                std::error_code missing;
                fs::rename(state / "leave", taken, missing);
                if (!missing) {
                    std::string how;
                    std::ifstream(taken) >> how;
                    auto s = weak.lock();
                    if (!s) break;
                    if (how == "close") {
                        if (auto main = s->get_window(platform::shell::kMainWindowLabel)) (void)main->close();
                    } else if (how == "restart") {
                        s->request_restart();
                    } else if (how == "give-up") {
                        s->give_up_single_instance_name();
                        std::ofstream(state / "log", std::ios::app) << "gave-up " << ::getpid() << "\n";
                    } else {
                        s->request_exit(0);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (auto s = weak.lock()) s->request_exit(0);
        }).detach();
        return {};
    };
    // With <state folder>/signals: every exit request is written to the log
    // ("exit-request <code>|none"), one without a code (a termination signal)
    // is prevented, and with "forced" in that file a repeated signal is
    // written as "forced <signal>" and then ends the program.
    if (fs::exists(state / "signals")) {
        std::string mode;
        std::ifstream(state / "signals") >> mode;
        setup.handlers.on_exit_requested = [state](const std::shared_ptr<platform::shell::Shell>&,
                                                   platform::shell::ExitRequest& request) {
            std::ofstream log(state / "log", std::ios::app);
            log << "exit-request " << (request.code() ? std::to_string(*request.code()) : std::string("none")) << "\n";
            if (!request.code()) request.prevent();
        };
        if (mode == "forced") {
            setup.handlers.on_forced_exit_requested = [state](const std::shared_ptr<platform::shell::Shell>& shell,
                                                              int signal) {
                {
                    std::ofstream log(state / "log", std::ios::app);
                    log << "forced " << signal << "\n";
                }
                shell->request_exit(0);
            };
        }
    }
#if defined(TOVALO_SHELL_TESTS_WITH_APP)
    // With <state folder>/app-shutdown: the program's own command table and
    // exit handlers, the program's log levels, and every IPC call of the
    // pages written to the log ("ipc <command>") before it is dispatched.
    if (fs::exists(state / "app-shutdown")) {
        platform::log::set_filter(platform::log::kDefaultFilter);
        auto dispatch = ipc::Dispatcher::handler(app::build_dispatcher());
        setup.handlers.on_ipc_call = [state, dispatch](const std::shared_ptr<platform::shell::Shell>& shell,
                                                       platform::shell::IpcCall call) {
            {
                std::ofstream log(state / "log", std::ios::app);
                log << "ipc " << call.command << "\n";
            }
            dispatch(shell, std::move(call));
        };
        setup.handlers.on_close_requested = &setup_handlers::shutdown::handle_close_requested;
        setup.handlers.on_exit_requested = &setup_handlers::shutdown::handle_exit_requested;
        setup.handlers.on_forced_exit_requested = &setup_handlers::shutdown::handle_forced_exit_requested;
    }
#endif
    // What the bus says of the name at the moment the new process is started.
    platform::shell::gtk::testing::on_restart_spawn([state, app_id] {
        auto owned = platform::shell::gtk::testing::session_bus_name_has_owner(app_id);
        std::ofstream log(state / "log", std::ios::app);
        log << "spawning " << ::getpid() << " name-owned=" << (owned ? (*owned ? "yes" : "no") : "unknown")
            << "\n";
    });
    const int status = platform::shell::run_desktop_shell(std::move(setup));
    {
        std::ofstream log(state / "log", std::ios::app);
        log << "ended " << ::getpid() << " " << status << "\n";
    }
    std::fflush(stderr);
    // The watcher thread may still hold the shell; leave without unwinding it.
    std::_Exit(status);
}

} // namespace tovalo::testing::shell
