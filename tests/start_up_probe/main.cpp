// The program's start-up as far as it runs without a display, in a process of
// its own, for the tests of one program per data folder:
//   tovalo_start_up_probe <root folder>
// It runs app::run with the program's own shared state, handlers and set-up
// hook on a FakeShell whose folders lie under <root folder> (the data folder
// is <root folder>/data), writes "started <pid>" to standard output once the
// hook has returned, and then reads commands from standard input: "restart"
// marks the data folder lock as leaving, as the graceful restart does, and
// "terminate" hands the program's exit handlers a SIGTERM, as the shell does;
// each answers "marked". The end of its input ends it with status 0. A start-up that fails
// ends it as it ends the program: its message on standard error, status 101.
//
// For the tests of a start cut at any moment: with TOVALO_START_UP_PROBE_CUT_AT=N
// the probe kills itself (SIGKILL, as a crash or a kill leaves the files) at
// the Nth call by which SQLite changes a file (write, truncate, unlink, mode);
// with TOVALO_START_UP_PROBE_COUNT_CUTS=1 it writes "cuts <count>" after its
// start line, the number of such calls the start made. With
// TOVALO_START_UP_PROBE_CUT_AT_STEP=<name> it kills itself the same way when
// the start reaches that named step (utils/seams/step_hook.hpp).
#include "app/program.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "support/fake_shell.hpp"
#include "utils/seams/step_hook.hpp"

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

std::atomic<long> g_file_changes{0};
long g_cut_at = 0;

void count_file_change() {
    const long n = ++g_file_changes;
    if (g_cut_at > 0 && n == g_cut_at) ::kill(::getpid(), SIGKILL);
}

// SQLite's own calls, replaced through its VFS; each counts, then runs.
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using TruncateCall = int (*)(int, off_t);
using UnlinkCall = int (*)(const char*);
using FchmodCall = int (*)(int, mode_t);
WriteCall g_write = nullptr;
PwriteCall g_pwrite = nullptr;
PwriteCall g_pwrite64 = nullptr;
TruncateCall g_ftruncate = nullptr;
UnlinkCall g_unlink = nullptr;
FchmodCall g_fchmod = nullptr;

ssize_t counted_write(int fd, const void* data, size_t n) {
    count_file_change();
    return g_write(fd, data, n);
}
ssize_t counted_pwrite(int fd, const void* data, size_t n, off_t at) {
    count_file_change();
    return g_pwrite(fd, data, n, at);
}
ssize_t counted_pwrite64(int fd, const void* data, size_t n, off_t at) {
    count_file_change();
    return g_pwrite64(fd, data, n, at);
}
int counted_ftruncate(int fd, off_t size) {
    count_file_change();
    return g_ftruncate(fd, size);
}
int counted_unlink(const char* path) {
    count_file_change();
    return g_unlink(path);
}
int counted_fchmod(int fd, mode_t mode) {
    count_file_change();
    return g_fchmod(fd, mode);
}

template <class Call>
void replace_call(sqlite3_vfs* vfs, const char* name, Call& original, Call replacement) {
    original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
    if (original == nullptr) return; // not used by this build of SQLite
    if (vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) != SQLITE_OK) {
        std::fprintf(stderr, "could not replace SQLite's %s\n", name);
        std::_Exit(2);
    }
}

void count_sqlite_file_changes() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
        std::fprintf(stderr, "SQLite's VFS does not let its calls be replaced\n");
        std::_Exit(2);
    }
    replace_call(vfs, "write", g_write, &counted_write);
    replace_call(vfs, "pwrite", g_pwrite, &counted_pwrite);
    replace_call(vfs, "pwrite64", g_pwrite64, &counted_pwrite64);
    replace_call(vfs, "ftruncate", g_ftruncate, &counted_ftruncate);
    replace_call(vfs, "unlink", g_unlink, &counted_unlink);
    replace_call(vfs, "fchmod", g_fchmod, &counted_fchmod);
}

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <root folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const char* cut_at = std::getenv("TOVALO_START_UP_PROBE_CUT_AT");
    const char* count_cuts = std::getenv("TOVALO_START_UP_PROBE_COUNT_CUTS");
    if (cut_at != nullptr || count_cuts != nullptr) {
        g_cut_at = cut_at != nullptr ? std::strtol(cut_at, nullptr, 10) : 0;
        count_sqlite_file_changes();
    }
    std::optional<tovalo::utils::seams::ScopedStepHookForTests> cut_at_step;
    if (const char* step = std::getenv("TOVALO_START_UP_PROBE_CUT_AT_STEP")) {
        cut_at_step.emplace([step = std::string(step)](std::string_view reached) {
            if (reached == step) ::kill(::getpid(), SIGKILL);
        });
    }
    // The critical phase reads the migration rules from the resources.
    const fs::path rules = root / "resources" / "migrations" / "migration_rules.json";
    if (!fs::exists(rules)) {
        fs::create_directories(rules.parent_path());
        std::ofstream(rules) << R"({"migrations": []})";
    }
    auto shell = tovalo::testing::FakeShell::create(root);
    shell->add_window("main");

    tovalo::app::RunOptions options;
    options.run_shell = [shell, count_cuts](tovalo::platform::shell::DesktopShellSetup setup) -> int {
        setup.register_state(*shell);
        shell->install_handlers(setup.handlers);
        if (auto hooked = setup.setup_hook(shell); !hooked) {
            std::fprintf(stderr, "%s\n", hooked.error().to_string().c_str());
            return 101;
        }
        std::printf("started %d\n", static_cast<int>(::getpid()));
        if (count_cuts != nullptr) std::printf("cuts %ld\n", g_file_changes.load());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "restart") tovalo::app_setup::database::mark_data_folder_locks_leaving();
            if (line == "terminate") shell->fire_termination_signal(SIGTERM);
            if (line == "restart" || line == "terminate") {
                std::printf("marked\n");
                std::fflush(stdout);
            }
        }
        return 0;
    };
    const int status = tovalo::app::run(std::move(options));
    std::fflush(stdout);
    std::fflush(stderr);
    // The runtime's tasks still hold the shell; leave without unwinding them.
    std::_Exit(status);
}
