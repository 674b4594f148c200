// The run of the bridge host program: the origin check, then one message at a
// time from Chrome to the desktop's bridge socket and its reply back, until
// Chrome closes the port or the first failure.
#pragma once

#include "browser_bridge_host/ipc_client.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tovalo::browser_bridge_host {

inline constexpr std::string_view kFailureLinePrefix = "Tovalo browser native host failed: ";

// Reads frames from `in_fd`, writes frames to `out_fd` and at most one line
// to `err_fd`. A failure is sent to Chrome as {"error", "type": "tovalo.error"}
// and written to `err_fd`; the run ends with status 0 either way.
int run_browser_bridge_host(std::span<const std::string> args, int in_fd, int out_fd, int err_fd,
                            const HostWaits& waits);

} // namespace tovalo::browser_bridge_host
