// The desktop's registration with the product server before it opens the
// relay WebSocket: what it is, which platform, which capabilities, and
// whether remote access is allowed, posted to "{server}/api/devices/register".
// The server's answer becomes success (2xx, and 409: already registered), an
// authentication error, a forgotten desktop or a network error. A forgotten
// desktop ("the user removed this computer from mobile access") also turns
// remote access off locally, records that the server forgot it and releases
// the keep-awake hold of remote access.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::net {
struct HttpResponse;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::lifecycle::transport::device_registration {

inline constexpr std::string_view kRegisterPath = "/api/devices/register";
inline constexpr std::string_view kActiveProjectDirectoryKey = "global.project_directory";
inline constexpr std::string_view kAuthFailedText =
    "Authentication failed in background service. Device link connection suspended until token refresh.";
inline constexpr std::string_view kForgottenMarker = "desktop_device_forgotten";

// Every request is bounded: connecting, and the whole exchange.
struct RegistrationTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds request{std::chrono::seconds(30)};
};

// Posts the registration of this desktop to `server_url`. `device_id` names
// it in the log line only; `app_token` is the bearer credential (never
// logged). Settings are read and written on the blocking pool.
platform::async::Task<Result<void>> register_device(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string server_url, std::string device_id,
                                                    std::string app_token, RegistrationTimeouts timeouts = {});

// The body, members in ascending key order. Blocking (settings reads):
// without a registered database, or when a read fails, "relayEligible" is
// false and "activeProjectDirectory" left out.
nlohmann::json registration_body(const platform::shell::AppHandle& app);

// The server's answer as the result of the registration. Blocking: a
// forgotten desktop writes two settings.
Result<void> handle_registration_response(const platform::shell::AppHandle& app,
                                          const platform::net::HttpResponse& response);

// "device_allow_remote_access" := "false", "device_forgotten_by_server" :=
// "true" (failures logged), then the keep-awake hold released.
void disable_remote_access_after_forget(const platform::shell::AppHandle& app);

} // namespace tovalo::services::device_link_client::lifecycle::transport::device_registration
