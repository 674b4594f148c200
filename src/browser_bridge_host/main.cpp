// tovalo-browser-bridge-host: the native messaging host Chrome starts for the
// Tovalo extension, with the caller origin as its first argument.
#include "browser_bridge_host/host.hpp"
#include "platform/log/log.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A closed standard output or socket is a failure to report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard error carries at most the one failure line: nothing else logs.
    tovalo::platform::log::set_filter("off");
    const std::vector<std::string> args(argv, argv + argc);
    namespace host = tovalo::browser_bridge_host;
    return host::run_browser_bridge_host(args, 0, 1, 2, host::host_waits());
}
