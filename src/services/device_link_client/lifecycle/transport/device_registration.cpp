#include "services/device_link_client/lifecycle/transport/device_registration.hpp"

#include "auth/header_utils.hpp"
#include "db_utils/error_log_writer.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/user_records.hpp"
#include "services/mobile/availability_power.hpp"
#include "utils/device/name.hpp"
#include "utils/text/characters.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::lifecycle::transport::device_registration {

namespace {

constexpr std::string_view kRegistrationLogTarget =
    "app::services::device_link_client::lifecycle::transport::device_registration";
// How much of an unexpected answer's body the log keeps (the error keeps all of it).
constexpr std::size_t kLoggedBodyChars = 512;

bool remote_access_is_enabled(const db_utils::SettingsRepository* settings) {
    if (!settings) return false;
    auto device = settings->get_device_settings();
    return device && device->allow_remote_access;
}

nlohmann::json registration_capabilities(const db_utils::SettingsRepository* settings) {
    nlohmann::json capabilities{{"maxConcurrentJobs", 5},  {"priorityLevel", 5},   {"supportsMerge", true},
                                {"supportsResearch", true}, {"supportsTasks", true}, {"supportsVoice", true}};
    if (settings) {
        // Copied as stored, an empty text included.
        if (auto directory = settings->get_setting(kActiveProjectDirectoryKey); directory && *directory)
            capabilities["activeProjectDirectory"] = **directory;
    }
    return capabilities;
}

Result<platform::net::HttpRequest> registration_request(const platform::shell::AppHandle& app,
                                                        std::string_view server_url, std::string_view app_token,
                                                        const nlohmann::json& body) {
    auto request = platform::net::HttpRequest::post(fmt::format("{}{}", server_url, kRegisterPath));
    request.header("X-Client-Type", "desktop")
        .header("Content-Type", "application/json")
        .secret_header("Authorization", fmt::format("Bearer {}", app_token));
    TRY(auth::header_utils::apply_device_binding_headers(request, app));
    request.body = platform::json::dump(body);
    return request;
}

Result<platform::net::HttpRequest> prepare_blocking(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string server_url, std::string app_token) {
    const auto body = registration_body(*app);
    return registration_request(*app, server_url, app_token, body);
}

platform::async::Task<Result<platform::net::HttpRequest>> prepare_on_pool(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string server_url, std::string app_token) {
    return platform::async::spawn_blocking(
        [app = std::move(app), server_url = std::move(server_url), app_token = std::move(app_token)] {
            return prepare_blocking(app, server_url, app_token);
        });
}

platform::async::Task<Result<void>> handle_on_pool(std::shared_ptr<platform::shell::AppHandle> app,
                                                   platform::net::HttpResponse response) {
    return platform::async::spawn_blocking([app = std::move(app), response = std::move(response)] {
        return handle_registration_response(*app, response);
    });
}

} // namespace

nlohmann::json registration_body(const platform::shell::AppHandle& app) {
    const auto settings = app.try_state<db_utils::SettingsRepository>();
    return nlohmann::json{{"appVersion", std::string(db_utils::kAppVersion)},
                          {"capabilities", registration_capabilities(settings.get())},
                          {"deviceName", utils::device::get_device_display_name()},
                          {"deviceType", "desktop"},
                          {"platform", "linux"},
                          {"platformVersion", "linux"},
                          {"relayEligible", remote_access_is_enabled(settings.get())}};
}

void disable_remote_access_after_forget(const platform::shell::AppHandle& app) {
    if (const auto settings = app.try_state<db_utils::SettingsRepository>()) {
        if (auto disabled = settings->update_device_settings(runtime::DeviceSettings{false}); !disabled) {
            LOG_WARN(kRegistrationLogTarget, "Failed to disable remote access after desktop was forgotten: {}",
                     disabled.error().to_string());
        }
        if (auto marked = settings->set_device_forgotten_by_server(true); !marked) {
            LOG_WARN(kRegistrationLogTarget, "Failed to persist forgotten desktop marker: {}", marked.error().to_string());
        }
    }
    if (auto power = app.try_state<mobile::MobileAvailabilityPower>()) power->disable_for_remote_access();
}

Result<void> handle_registration_response(const platform::shell::AppHandle& app,
                                          const platform::net::HttpResponse& response) {
    const long status = response.status;
    if ((status >= 200 && status < 300) || status == 409) {
        LOG_INFO(kRegistrationLogTarget, "Device registered successfully (status: {})", platform::net::status_text(status));
        return {};
    }
    if (status == 401 || status == 403) {
        LOG_WARN(kRegistrationLogTarget, "Device registration authentication failed with status {}",
                 platform::net::status_text(status));
        return Err(AppError::auth_error(std::string(kAuthFailedText)));
    }
    // The body as text; bytes that are not UTF-8 are replaced, as a lenient reader would.
    const std::string body = platform::text::from_utf8_lossy(std::string_view(response.body));
    if (status == 410) {
        disable_remote_access_after_forget(app);
        return Err(AppError::device_forgotten(body.find(kForgottenMarker) != std::string::npos
                                                  ? std::string(kForgottenMarker)
                                                  : body));
    }
    LOG_ERROR(kRegistrationLogTarget, "Register failed: status={} body={}", platform::net::status_text(status),
              utils::text::first_chars(body, kLoggedBodyChars));
    return Err(AppError::network_error(
        fmt::format("Device registration failed with status {}: {}", platform::net::status_text(status), body)));
}

platform::async::Task<Result<void>> register_device(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string server_url, std::string device_id,
                                                    std::string app_token, RegistrationTimeouts timeouts) {
    LOG_INFO(kRegistrationLogTarget, "Registering device {} with server {}", device_id, server_url);
    auto request = co_await prepare_on_pool(app, server_url, std::move(app_token));
    if (!request) co_return Err(request.error());

    // Bounded, unlike a client without limits: a server that accepts and
    // never answers must not hold the connection loop for good.
    auto client = platform::net::HttpClient::create(
        platform::net::HttpClient::Options{.connect_timeout = timeouts.connect, .request_timeout = timeouts.request});
    if (!client) co_return Err(client.error());
    auto outcome = co_await (*client)->send_classified_async(std::move(*request));
    if (!outcome.result) {
        if (outcome.failure == platform::net::TransportFailure::Timeout) {
            co_return Err(AppError::network_error(
                fmt::format("Device registration request timed out after {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(timeouts.request).count())));
        }
        co_return Err(AppError::network_error(
            fmt::format("Device registration request failed: {}", outcome.result.error().detail())));
    }
    co_return co_await handle_on_pool(std::move(app), std::move(*outcome.result));
}

} // namespace tovalo::services::device_link_client::lifecycle::transport::device_registration
