// The desktop's side of the session bus (tests/fakes/desktop_bus) as a child
// process: a tray watcher, a notification daemon, a settings portal. Lines
// are read while the GTK main loop turns; every wait is bounded; the child is
// ended when this object goes, and the object is gone only once the bus has
// let go of the child's names, so that the next test finds no watcher, daemon
// or portal of this one.
#pragma once

#include "platform/shell/gtk/shell_harness.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovalo::testing::shell {

class DesktopBusFake {
public:
    explicit DesktopBusFake(std::vector<std::string> args);
    ~DesktopBusFake();
    DesktopBusFake(const DesktopBusFake&) = delete;
    DesktopBusFake& operator=(const DesktopBusFake&) = delete;

    // Waits (turning the main loop) for the "ready" line.
    bool ready(std::chrono::milliseconds limit = kShellTestWait);
    void send(const nlohmann::json& command);
    // The first line not taken before whose "event" is `event` and that
    // `match` accepts; lines of that event that it refuses are dropped.
    std::optional<nlohmann::json> next(std::string_view event,
                                       const std::function<bool(const nlohmann::json&)>& match = nullptr,
                                       std::chrono::milliseconds limit = kShellTestWait);
    // Sends `command` until an answer `event` satisfies `match`, or the limit.
    std::optional<nlohmann::json> ask_until(const nlohmann::json& command, std::string_view event,
                                            const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds limit = kShellTestWait);
    std::vector<nlohmann::json> lines() const { return lines_; }

private:
    void read_available();

    std::vector<std::string> names_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> lines_;
    std::vector<bool> consumed_;
};

} // namespace tovalo::testing::shell
