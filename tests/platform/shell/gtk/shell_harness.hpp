// Runs the real GTK shell in the test process: a fresh application id per
// run (so runs never find each other on the session bus), a scripted command
// table standing in for the dispatcher, and a driver that runs on the main
// thread once the main window exists. Every wait is bounded.
#pragma once

#include "platform/shell/desktop_shell.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing::shell {

// How long a windowed test waits for something that should happen: long
// enough for a machine loaded many times over (a page's first load then takes
// tens of seconds); a passing wait ends as soon as its condition holds.
inline constexpr std::chrono::seconds kShellTestWait{60};

using platform::shell::IpcCall;
using platform::shell::Shell;

struct RecordedCall {
    std::string command;
    std::string window_label;
    std::optional<std::string> json_body;
    std::optional<std::vector<std::uint8_t>> raw_body;
    platform::shell::IpcHeaders headers;
};

class ShellHarness {
public:
    using Command = std::function<void(const std::shared_ptr<Shell>& shell, IpcCall& call)>;

    ShellHarness();

    platform::shell::DesktopShellSetup setup;
    std::map<std::string, Command> commands;

    // Runs the shell until the driver returned and the exit went through;
    // returns the exit status.
    int run(std::function<void(Shell& shell)> driver);

    std::vector<RecordedCall> calls() const;
    bool saw_command(std::string_view command) const;
    std::optional<RecordedCall> first_call(std::string_view command) const;

    // Calls an async function in a page and waits for its JSON result.
    std::optional<std::string> page_call(Shell& shell, std::string_view label, std::string body,
                                         std::chrono::milliseconds limit = kShellTestWait);
    // Turns the main loop until `done()` or the limit.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kShellTestWait);
    // Turns the main loop for a while.
    static void settle(std::chrono::milliseconds time);

private:
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
};

// Where tests leave pictures: the build folder of the tests, else /tmp.
std::string output_dir();

// Whether the window of that label exists and is shown.
bool window_visible(platform::shell::Shell& shell, std::string_view label);
// Whether the main window exists and is shown.
inline bool main_visible(platform::shell::Shell& shell) { return window_visible(shell, "main"); }

} // namespace tovalo::testing::shell
