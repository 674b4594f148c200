#include "services/device_link_client/lifecycle/ws_connection/startup.hpp"

#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "services/device_link_client/core/protocol/compatibility.hpp"
#include "services/device_link_client/lifecycle/stop_race.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "utils/device/name.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::services::device_link_client::lifecycle::ws_connection::startup {

namespace {

constexpr std::string_view kStartupLogTarget = "app::services::device_link_client::lifecycle::ws_connection::startup";

platform::async::Task<LoadOutcome> load(std::shared_ptr<RelayDeviceLinkClient> client) {
    auto app = client->app();
    if (!app) co_return AppError::internal_error("The application is shutting down");
    auto server_url = client->server_url();
    LOG_INFO(kStartupLogTarget, "Starting DeviceLinkClient connection to {}", server_url);

    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!app->try_state<platform::sql::Pool>() || !settings) {
        LOG_INFO(kStartupLogTarget, "Database pool not available yet; deferring DeviceLinkClient start");
        co_return Deferred{};
    }
    auto device_settings = co_await platform::async::spawn_blocking(
        client->runtime(), [settings] { return settings->get_device_settings(); });
    if (!device_settings) co_return device_settings.error();

    auto device_id =
        co_await platform::async::spawn_blocking(client->runtime(), [app] { return auth::device_id_manager::get_or_create(*app); });
    if (!device_id) co_return AppError::auth_error(fmt::format("Failed to get device ID: {}", device_id.error().to_string()));

    auto tokens = app->try_state<auth::TokenManager>();
    std::optional<std::string> token;
    if (tokens) token = co_await tokens->get();
    if (!token) co_return AppError::auth_error("No authentication token available");

    if (auto compatible = co_await core::protocol::compatibility::check_desktop_compatibility(
            server_url, std::chrono::duration_cast<std::chrono::milliseconds>(client->timings().compatibility));
        !compatible) {
        co_return compatible.error();
    }
    if (auto registered = co_await client->register_device(*device_id, *token); !registered) {
        co_return registered.error();
    }
    co_return ConnectionStart{std::move(server_url), std::move(*device_id), std::move(*token),
                              device_settings->allow_remote_access};
}

platform::async::Task<ConnectOutcome> connect(std::shared_ptr<RelayDeviceLinkClient> client,
                                              platform::net::WebSocketRequest request) {
    const auto limit = client->timings().connect;
    // The transport's own limit backs ours up; ours names the loop's wait.
    request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit) + std::chrono::seconds(1);
    auto connected = co_await platform::async::timeout(limit, platform::net::connect_websocket(std::move(request)));
    if (!connected) co_return TimedOut{};
    if (!*connected) co_return std::move(connected->error());
    co_return std::move(**connected);
}

platform::async::Task<RegisterOutcome> send_register(std::shared_ptr<RelayDeviceLinkClient> client,
                                                     platform::net::WebSocketWriter writer, std::string device_id) {
    core::types::RegisterPayload payload;
    payload.device_id = device_id;
    // The first ask runs hostnamectl (once a process): not on a runtime worker.
    payload.device_name = co_await platform::async::spawn_blocking([] { return utils::device::get_device_display_name(); });
    if (auto app = client->app()) {
        if (auto session = tovalo::auth::device_link::session_persistence::load_session(*app)) {
            const std::string stored_id = session->session_id.value_or("");
            const std::string stored_token = session->resume_token.value_or("");
            const auto session_id = utils::text::trim(stored_id);
            const auto resume_token = utils::text::trim(stored_token);
            if (!session_id.empty() && !resume_token.empty()) {
                LOG_INFO(kStartupLogTarget, "Attempting to resume previous session");
                payload.session_id = std::string(session_id);
                payload.resume_token = std::string(resume_token);
            }
        }
    }
    auto text = core::types::encode_message(core::types::message::Register{std::move(payload)});
    if (!text) {
        co_return AppError::serialization_error(
            fmt::format("Failed to serialize register message: {}", text.error().detail()));
    }
    auto sent = co_await writer.send_text(std::move(*text), client->timings().sender.frame_write_deadline);
    if (!sent) {
        co_return AppError::network_error(fmt::format("Failed to send register message: {}", sent.error().message));
    }
    LOG_INFO(kStartupLogTarget, "Sent registration message for device: {}", device_id);
    co_return Registered{};
}

using AcknowledgementReceiver = platform::async::OneshotReceiver<core::types::ServerMessage>;
using AcknowledgementAnswer = std::expected<core::types::ServerMessage, platform::async::Closed>;

// Shares the receiver: a time limit whose caller is stopped returns at once
// and leaves this branch to end on its own, and after a limit the receiver
// is still there to take an acknowledgement that was claimed first.
platform::async::Task<AcknowledgementAnswer> receive_shared(std::shared_ptr<AcknowledgementReceiver> acknowledged) {
    co_return co_await acknowledged->receive();
}

AcknowledgementOutcome outcome_of(AcknowledgementAnswer answer) {
    if (!answer) return AcknowledgementLost{};
    return Acknowledged{std::move(*answer)};
}

platform::async::Task<AcknowledgementOutcome> await_acknowledgement(std::shared_ptr<RelayDeviceLinkClient> client,
                                                                    std::shared_ptr<RegistrationClaim> claim,
                                                                    std::shared_ptr<AcknowledgementReceiver> acknowledged) {
    auto answer = co_await platform::async::timeout(client->timings().acknowledgement, receive_shared(acknowledged));
    if (answer) co_return outcome_of(std::move(*answer));
    if (claim->claim_given_up()) co_return TimedOut{};
    // The receiver claimed it first and hands it over without waiting for
    // anything, or ends (and closes the one-shot) at once.
    co_return outcome_of(co_await acknowledged->receive());
}

} // namespace

platform::async::Task<LoadOutcome> load_enabled_connection(std::shared_ptr<RelayDeviceLinkClient> client,
                                                           std::uint64_t started_under) {
    auto& owner = *client;
    auto loaded = co_await stop_race::unless_stopped<LoadOutcome>(owner, started_under, load(std::move(client)));
    if (!loaded) co_return Stopped{};
    co_return std::move(*loaded);
}

platform::async::Task<ConnectOutcome> connect_websocket(std::shared_ptr<RelayDeviceLinkClient> client,
                                                        platform::net::WebSocketRequest request,
                                                        std::uint64_t started_under) {
    auto& owner = *client;
    auto connected =
        co_await stop_race::unless_stopped<ConnectOutcome>(owner, started_under, connect(std::move(client), std::move(request)));
    if (!connected) co_return Stopped{};
    co_return std::move(*connected);
}

platform::async::Task<RegisterOutcome> register_connected_transport(std::shared_ptr<RelayDeviceLinkClient> client,
                                                                    platform::net::WebSocketWriter writer,
                                                                    std::string device_id,
                                                                    std::uint64_t started_under) {
    auto& owner = *client;
    auto sent = co_await stop_race::unless_stopped<RegisterOutcome>(
        owner, started_under, send_register(std::move(client), std::move(writer), std::move(device_id)));
    if (!sent) co_return Stopped{};
    co_return std::move(*sent);
}

platform::async::Task<AcknowledgementOutcome> finish_registration(
    std::shared_ptr<RelayDeviceLinkClient> client, std::shared_ptr<RegistrationClaim> claim,
    platform::async::OneshotReceiver<core::types::ServerMessage> acknowledged, std::uint64_t started_under) {
    auto& owner = *client;
    auto shared = std::make_shared<AcknowledgementReceiver>(std::move(acknowledged));
    auto answer = co_await stop_race::unless_stopped<AcknowledgementOutcome>(
        owner, started_under, await_acknowledgement(std::move(client), claim, std::move(shared)));
    if (answer) co_return std::move(*answer);
    (void)claim->claim_given_up();
    co_return Stopped{};
}

} // namespace tovalo::services::device_link_client::lifecycle::ws_connection::startup

namespace tovalo::services::device_link_client {

namespace {

constexpr std::string_view kClientLogTarget = "app::services::device_link_client::lifecycle::ws_connection";

bool valid_header_value(std::string_view value) {
    for (const unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string websocket_url(std::string_view server_url) {
    std::string url(server_url);
    if (url.starts_with("https://")) {
        url.replace(0, 5, "wss");
    } else if (url.starts_with("http://")) {
        url.replace(0, 4, "ws");
    }
    return url + "/ws/device-link";
}

} // namespace

Result<platform::net::WebSocketRequest> RelayDeviceLinkClient::build_ws_request(std::string_view server_url,
                                                                                 std::string_view device_id,
                                                                                 std::string_view token) const {
    platform::net::WebSocketRequest request;
    request.url = websocket_url(server_url);
    LOG_INFO(kClientLogTarget, "Connecting to WebSocket at: {}", request.url);
    if (!request.url.starts_with("ws://") && !request.url.starts_with("wss://")) {
        return Err(AppError::network_error(
            fmt::format("Failed to build WebSocket request: URL scheme is not supported: {}", request.url)));
    }
    constexpr std::string_view kInvalid = "failed to parse header value";
    const auto bearer = fmt::format("Bearer {}", token);
    if (!valid_header_value(bearer))
        return Err(AppError::network_error(fmt::format("Invalid Authorization header: {}", kInvalid)));
    if (!valid_header_value(device_id))
        return Err(AppError::network_error(fmt::format("Invalid Device ID header: {}", kInvalid)));
    request.headers.emplace_back("Authorization", bearer);
    request.headers.emplace_back("X-Device-ID", std::string(device_id));
    request.headers.emplace_back("X-Token-Binding", std::string(device_id));
    request.headers.emplace_back("X-Client-Type", "desktop");
    return request;
}

void RelayDeviceLinkClient::report_low_bandwidth_mode() {
    const auto recent = prune_recent_disconnects();
    if (recent >= 2) LOG_INFO(kClientLogTarget, "Low-bandwidth reconnect mode enabled (recent_disconnects={})", recent);
}

} // namespace tovalo::services::device_link_client
