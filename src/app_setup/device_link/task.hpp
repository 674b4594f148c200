// The one connection task of the device link: the start decision, its
// replacement and its end. The state lives once per application handle (one
// per process in the program), created on first use and never destroyed.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::device_link {

// A transport quiet for longer than this is stale and restarted.
inline constexpr std::chrono::milliseconds kStaleTransportLimit{45'000};

struct DeviceLinkTaskState;

// The handle's state, created on first use.
std::shared_ptr<DeviceLinkTaskState> device_link_task_state(platform::shell::AppHandle& app);

// The generation of a new start, or nothing when the link is up with the same
// server and a fresh transport (logged). Synchronous and short.
std::optional<std::uint64_t> prepare_connection_start(platform::shell::AppHandle& app, const std::string& server_url);

// Awaits the end of the current task (its transport was disconnected) and
// starts the task of `generation`, unless a newer decision exists.
platform::async::Task<void> replace_connection_task(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string server_url, std::uint64_t generation,
                                                    std::uint64_t transport_generation);

// The body of a connection task: the relay client's connection loop.
platform::async::Task<Result<void>> restart_client(std::string server_url,
                                                   std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::uint64_t transport_generation);

// Marks the task of `generation` as finished; a newer decision is left alone.
void finish_connection_task(platform::shell::AppHandle& app, std::uint64_t generation);

// For tests and diagnostics.
bool connection_task_running(platform::shell::AppHandle& app);
std::uint64_t connection_task_generation(platform::shell::AppHandle& app);

} // namespace tovalo::app_setup::device_link
