// The two decisions the relay connection loop takes when an attempt or a
// live connection ends with an error, and what the interface is told of
// them ("device-link-status"): whether the error stops reconnecting for
// good (authentication, compatibility, a desktop the server forgot), and
// otherwise how long to wait, a jittered delay that grows with the attempt.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>

namespace tovalo::platform::async {
class Clock;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::lifecycle::transport::connection_status {

inline constexpr std::string_view kDeviceLinkStatusEvent = "device-link-status";

// Emits "device-link-status" with `payload` (which carries `status`); a
// failed emit is logged as "Failed to emit {status} device-link-status: {}".
void emit_status(platform::shell::AppHandle& app, std::string_view status, const nlohmann::json& payload);

// True for AuthError, CompatibilityError and DeviceForgotten, once their
// status has been announced (a forgotten desktop also releases the
// keep-awake hold of remote access); false, with nothing said, otherwise.
bool stop_for_terminal_error(platform::shell::AppHandle& app, const AppError& error);

// Announces the error and the coming reconnection; the delay to wait, from
// 100 ms to retry_ceiling(attempt), drawn from the wall clock's reading
// (`clock`, the system's when none) and the process id.
std::chrono::milliseconds announce_retry(platform::shell::AppHandle& app, const AppError& error, std::uint32_t attempt,
                                         const platform::async::Clock* clock = nullptr);

// 500 ms doubled min(attempt, 6) times, at most 30 s.
std::chrono::milliseconds retry_ceiling(std::uint32_t attempt);
// 100 ms + seed modulo (ceiling - 99 ms): any whole millisecond from 100 to the ceiling.
std::chrono::milliseconds retry_delay(std::uint64_t seed, std::uint32_t attempt);

} // namespace tovalo::services::device_link_client::lifecycle::transport::connection_status
