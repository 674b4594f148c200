#include "services/device_link_client/lifecycle/transport/connection_status.hpp"

#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/mobile/availability_power.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

namespace tovalo::services::device_link_client::lifecycle::transport::connection_status {

namespace {

constexpr std::string_view kStatusLogTarget = "app::services::device_link_client::lifecycle::transport::connection_status";

constexpr std::string_view kAuthFailedMessage =
    "Device link suspended due to authentication issue. Will resume after token refresh.";
constexpr std::string_view kForgottenMessage =
    "This computer was removed from mobile access. Re-enable mobile access on this computer to connect again.";

// Nanoseconds since the epoch (0 before it) XOR the process id. The clock's
// 64-bit nanoseconds hold every wall time until 2262, so they always fit.
std::uint64_t jitter_seed(const platform::async::Clock& clock) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
    return (nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0) ^ static_cast<std::uint64_t>(::getpid());
}

} // namespace

void emit_status(platform::shell::AppHandle& app, std::string_view status, const nlohmann::json& payload) {
    if (auto emitted = app.emit(kDeviceLinkStatusEvent, payload); !emitted) {
        LOG_WARN(kStatusLogTarget, "Failed to emit {} device-link-status: {}", status, emitted.error().to_string());
    }
}

bool stop_for_terminal_error(platform::shell::AppHandle& app, const AppError& error) {
    std::string_view status;
    std::string message;
    switch (error.kind()) {
        case ErrorKind::AuthError:
            LOG_WARN(kStatusLogTarget, "Device link authentication failed; retries stop until token refresh: {}",
                     error.to_string());
            status = "auth_failed";
            message = kAuthFailedMessage;
            break;
        case ErrorKind::CompatibilityError:
            LOG_WARN(kStatusLogTarget, "Device link compatibility check failed; retries stop: {}", error.to_string());
            status = "incompatible";
            message = error.to_string();
            break;
        case ErrorKind::DeviceForgotten:
            LOG_WARN(kStatusLogTarget, "This desktop was removed from mobile access: {}", error.to_string());
            if (auto power = app.try_state<mobile::MobileAvailabilityPower>()) power->disable_for_remote_access();
            status = "forgotten";
            message = kForgottenMessage;
            break;
        default:
            return false;
    }
    emit_status(app, status, nlohmann::json{{"message", message}, {"status", status}});
    return true;
}

std::chrono::milliseconds retry_ceiling(std::uint32_t attempt) {
    const auto doublings = std::min<std::uint32_t>(attempt, 6);
    return std::min(std::chrono::milliseconds(500LL << doublings), std::chrono::milliseconds(30'000));
}

std::chrono::milliseconds retry_delay(std::uint64_t seed, std::uint32_t attempt) {
    const auto span = static_cast<std::uint64_t>(retry_ceiling(attempt).count()) - 99;
    return std::chrono::milliseconds(100 + static_cast<std::int64_t>(seed % span));
}

std::chrono::milliseconds announce_retry(platform::shell::AppHandle& app, const AppError& error, std::uint32_t attempt,
                                         const platform::async::Clock* clock) {
    const std::string shown = error.to_string();
    LOG_ERROR(kStatusLogTarget, "Device link client error: {}", shown);
    emit_status(app, "error", nlohmann::json{{"message", shown}, {"status", "error"}});
    const auto& wall = clock ? *clock : *platform::async::SystemClock::shared();
    const auto delay = retry_delay(jitter_seed(wall), attempt);
    emit_status(app, "reconnecting",
                nlohmann::json{{"attempt", attempt},
                               {"backoffMs", static_cast<std::uint64_t>(delay.count())},
                               {"status", "reconnecting"}});
    LOG_INFO(kStatusLogTarget, "Reconnect device link in {} ms (attempt {})", delay.count(), attempt);
    return delay;
}

} // namespace tovalo::services::device_link_client::lifecycle::transport::connection_status
