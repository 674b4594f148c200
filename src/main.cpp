/*
 * Hands the command line, the desktop shell's run function and the remote API's dispatchers to
 * program_main, whose return value becomes the process exit code.
 */
#include "app/program.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"

#include <span>

int main(int argc, char** argv) {
    tovalo::app::RunOptions options;
    options.run_shell = &tovalo::platform::shell::run_desktop_shell;
    options.remote_dispatchers = tovalo::remote_api::handlers::program_namespace_dispatchers();
    return tovalo::app::program_main(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                                     std::move(options));
}
