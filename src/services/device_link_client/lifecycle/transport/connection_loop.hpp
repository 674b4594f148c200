// The relay connection loop: one connection session after another until a
// stop, a missing token, a session that ended cleanly or an error that
// retrying cannot mend. A session loads what it needs, opens the relay
// WebSocket, registers, runs its sender, receiver and heartbeat tasks until
// the first of them ends, and tears its transport down; every wait in it
// races the stop signal. Between sessions the loop announces the error and
// the coming retry ("device-link-status") and waits a jittered back-off.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::lifecycle::transport::connection_loop {

// Runs the loop of the registered relay client, stopped by any stop raised
// after `started_under`; INTERNAL_ERROR "DeviceLinkClient state must be
// initialized before starting its transport" without one.
platform::async::Task<Result<void>> run_connection_loop(std::string server_url,
                                                        std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::uint64_t started_under);

// One more attempt, never wrapping.
std::uint32_t next_attempt(std::uint32_t attempt);

} // namespace tovalo::services::device_link_client::lifecycle::transport::connection_loop
