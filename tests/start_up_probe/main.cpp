// The program's start-up as far as it runs without a display, in a process of
// its own, for the tests of one program per data folder:
//   tovalo_start_up_probe <root folder>
// It runs app::run with the program's own shared state, handlers and set-up
// hook on a FakeShell whose folders lie under <root folder> (the data folder
// is <root folder>/data), writes "started <pid>" to standard output once the
// hook has returned, and then reads commands from standard input: "restart"
// marks the data folder lock as the graceful restart does and answers
// "marked". The end of its input ends it with status 0. A start-up that fails
// ends it as it ends the program: its message on standard error, status 101.
#include "app/program.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "support/fake_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <root folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // The critical phase reads the migration rules from the resources.
    const fs::path rules = root / "resources" / "migrations" / "migration_rules.json";
    if (!fs::exists(rules)) {
        fs::create_directories(rules.parent_path());
        std::ofstream(rules) << R"({"migrations": []})";
    }
    auto shell = tovalo::testing::FakeShell::create(root);
    shell->add_window("main");

    tovalo::app::RunOptions options;
    options.run_shell = [shell](tovalo::platform::shell::DesktopShellSetup setup) -> int {
        setup.register_state(*shell);
        shell->install_handlers(setup.handlers);
        if (auto hooked = setup.setup_hook(shell); !hooked) {
            std::fprintf(stderr, "%s\n", hooked.error().to_string().c_str());
            return 101;
        }
        std::printf("started %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "restart") {
                tovalo::app_setup::database::mark_data_folder_locks_restarting();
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
