#include "services/device_link_client/lifecycle/transport/connection_loop.hpp"

#include "auth/token_manager.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/lifecycle/heartbeat.hpp"
#include "services/device_link_client/lifecycle/stop_race.hpp"
#include "services/device_link_client/lifecycle/transport/connection_status.hpp"
#include "services/device_link_client/lifecycle/ws_connection/startup.hpp"
#include "services/device_link_client/relay/receiver.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "services/mobile/availability_power.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <limits>

namespace tovalo::services::device_link_client::lifecycle::transport::connection_loop {

namespace {

constexpr std::string_view kLoopLogTarget = "app::services::device_link_client::lifecycle::transport::connection_loop";
constexpr std::string_view kStatusLogTarget =
    "app::services::device_link_client::lifecycle::transport::connection_status";
constexpr std::string_view kTasksLogTarget =
    "app::services::device_link_client::lifecycle::ws_connection_lifecycle::transport_tasks";
constexpr std::string_view kStartupLogTarget = "app::services::device_link_client::lifecycle::ws_connection::startup";

namespace startup = ws_connection::startup;

struct SessionResult {
    Result<void> result;
    bool stable = false;
};

long long whole_seconds(platform::async::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void emit_status(platform::shell::AppHandle& app, std::string_view status, nlohmann::json payload) {
    payload["status"] = status;
    connection_status::emit_status(app, status, payload);
}

enum class Ended { Sender, Receiver, Heartbeat };

platform::async::Task<void> report_end(platform::async::TaskHandle<> task, Ended which,
                                       platform::async::Sender<Ended> out) {
    (void)co_await task.join();
    (void)co_await out.send(which);
}

// The first of the three tasks to end.
platform::async::Task<Ended> first_to_end(platform::async::Runtime& runtime, DeviceLinkTransportTasks tasks) {
    auto [sender, receiver] = platform::async::channel<Ended>(3);
    stop_race::detail::AbortOnExit a(platform::async::spawn_with_handle(runtime, report_end(tasks.sender, Ended::Sender, sender)));
    stop_race::detail::AbortOnExit b(
        platform::async::spawn_with_handle(runtime, report_end(tasks.receiver, Ended::Receiver, sender)));
    stop_race::detail::AbortOnExit c(
        platform::async::spawn_with_handle(runtime, report_end(tasks.heartbeat, Ended::Heartbeat, std::move(sender))));
    auto first = co_await receiver.recv();
    co_return first.value_or(Ended::Sender);
}

platform::async::Task<SessionResult> run_session(std::shared_ptr<RelayDeviceLinkClient> client,
                                                 std::shared_ptr<platform::shell::AppHandle> app,
                                                 std::uint64_t started_under) {
    const auto& timings = client->timings();
    auto loaded = co_await startup::load_enabled_connection(client, started_under);
    if (auto* error = std::get_if<AppError>(&loaded)) co_return SessionResult{Err(std::move(*error))};
    auto* start = std::get_if<startup::ConnectionStart>(&loaded);
    if (!start) co_return SessionResult{};
    if (!start->allow_remote_access) {
        LOG_INFO(kStartupLogTarget, "Remote access is disabled; enable it in Settings to connect via relay");
        co_return SessionResult{};
    }

    const auto generation = client->begin_connection();
    auto request = client->build_ws_request(start->server_url, start->device_id, start->token);
    if (!request) {
        co_await client->clear_connection_state(generation);
        co_return SessionResult{Err(std::move(request.error()))};
    }

    auto connected = co_await startup::connect_websocket(client, std::move(*request), started_under);
    if (!std::holds_alternative<platform::net::WebSocketConnection>(connected)) {
        co_await client->clear_connection_state(generation);
        if (std::holds_alternative<startup::TimedOut>(connected)) {
            co_return SessionResult{Err(AppError::network_error(
                fmt::format("WebSocket connection timed out after {} seconds", whole_seconds(timings.connect))))};
        }
        if (auto* error = std::get_if<AppError>(&connected)) {
            co_return SessionResult{
                Err(AppError::network_error(fmt::format("WebSocket connection failed: {}", error->detail())))};
        }
        co_return SessionResult{};
    }
    auto socket = std::move(std::get<platform::net::WebSocketConnection>(connected));
    client->report_low_bandwidth_mode();

    auto channels = client->open_channels(generation);
    if (!channels) {
        co_await client->clear_connection_state(generation);
        co_return SessionResult{Err(std::move(channels.error()))};
    }

    auto registered = co_await startup::register_connected_transport(client, socket.writer, start->device_id, started_under);
    if (!std::holds_alternative<startup::Registered>(registered)) {
        co_await client->clear_connection_state(generation);
        if (auto* error = std::get_if<AppError>(&registered)) co_return SessionResult{Err(std::move(*error))};
        co_return SessionResult{};
    }

    auto receiver_outcome = std::make_shared<relay::receiver::ReceiverOutcome>();
    DeviceLinkTransportTasks tasks;
    tasks.sender = relay::ws_sender::spawn_sender_task(
        client->runtime(), std::move(socket.writer), std::move(channels->control_receiver), channels->control_failure,
        std::move(channels->frame_receiver), std::move(channels->event_receiver), timings.sender);
    tasks.receiver = relay::receiver::spawn_receiver_task(
        client, std::move(socket.reader), app, channels->control_sender, channels->registration_claim,
        std::move(channels->registration_ack_sender), generation, receiver_outcome);

    auto acknowledged = co_await startup::finish_registration(client, channels->registration_claim,
                                                              std::move(channels->registration_ack_receiver), started_under);
    auto* acknowledgement = std::get_if<startup::Acknowledged>(&acknowledged);
    if (!acknowledgement) {
        co_await tasks.abort_and_wait();
        co_await client->clear_connection_state(generation);
        if (std::holds_alternative<startup::TimedOut>(acknowledged)) {
            co_return SessionResult{Err(AppError::network_error(fmt::format(
                "Registration acknowledgement timed out after {} seconds", whole_seconds(timings.acknowledgement))))};
        }
        if (std::holds_alternative<startup::AcknowledgementLost>(acknowledged)) {
            co_return SessionResult{Err(AppError::network_error("WebSocket closed before registration acknowledgement"))};
        }
        co_return SessionResult{};
    }

    const auto registered_at = client->clock()->monotonic_now();
    if (!client->replace_event_listener(generation, channels->event_sender, channels->control_failure)) {
        co_await tasks.abort_and_wait();
        co_await client->clear_connection_state(generation);
        co_return SessionResult{
            Err(AppError::network_error("A newer device link connection replaced this registered transport"))};
    }
    // Announced here, once the transport is kept, and before the heartbeat
    // starts: whatever the heartbeat announces (remote access turned off)
    // comes after "registered", never before it.
    relay::receiver::announce_registration(app, channels->control_sender, client, generation,
                                           std::move(acknowledgement->acknowledgement));
    tasks.heartbeat = heartbeat::spawn_heartbeat_task(client, app, channels->control_sender, generation);

    auto ended = co_await stop_race::unless_stopped<Ended>(*client, started_under,
                                                           first_to_end(client->runtime(), tasks));
    if (!ended) {
        co_await tasks.abort_and_wait();
        co_await client->clear_connection_state(generation);
        co_return SessionResult{};
    }

    Result<void> receiver_result;
    switch (*ended) {
        case Ended::Sender:
            LOG_WARN(kTasksLogTarget, "WebSocket sender task completed");
            tasks.sender = {};
            break;
        case Ended::Heartbeat:
            LOG_WARN(kTasksLogTarget, "Heartbeat task completed");
            tasks.heartbeat = {};
            break;
        case Ended::Receiver: {
            LOG_WARN(kTasksLogTarget, "WebSocket receiver task completed");
            const auto joined = co_await tasks.receiver.join();
            tasks.receiver = {};
            if (receiver_outcome->result) {
                receiver_result = std::move(*receiver_outcome->result);
            } else {
                const auto why = receiver_outcome->failure.value_or(joined ? std::string("task cancelled") : joined.error());
                LOG_WARN(kTasksLogTarget, "WebSocket receiver task join error: {}", why);
            }
            break;
        }
    }
    co_await tasks.abort_and_wait();
    co_await client->clear_connection_state(generation);
    client->record_disconnect();
    SessionResult out;
    out.stable = client->clock()->monotonic_now() - registered_at >= timings.stable_session;
    if (!receiver_result) {
        out.result = std::move(receiver_result);
        co_return out;
    }
    if (co_await client->is_device_visible()) {
        out.result = Err(AppError::network_error("Device link tasks completed, reconnecting"));
        co_return out;
    }
    client->emit_remote_access_disabled();
    co_return out;
}

// An exception that escapes a session ends it as an internal error, which the
// loop retries like any other.
platform::async::Task<SessionResult> guarded_session(std::shared_ptr<RelayDeviceLinkClient> client,
                                                     std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::uint64_t started_under) {
    std::string failure;
    try {
        co_return co_await run_session(std::move(client), std::move(app), started_under);
    } catch (const std::exception& e) {
        if (platform::async::is_cancellation(e)) throw;
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    co_return SessionResult{Err(AppError::internal_error(fmt::format("Device link session failed: {}", failure)))};
}

} // namespace

std::uint32_t next_attempt(std::uint32_t attempt) {
    return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

platform::async::Task<Result<void>> run_connection_loop(std::string server_url,
                                                        std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::uint64_t started_under) {
    LOG_INFO(kLoopLogTarget, "Starting device link client for server: {}", server_url);
    auto client = std::dynamic_pointer_cast<RelayDeviceLinkClient>(app->try_state<DeviceLinkClient>());
    if (!client) {
        co_return Err(AppError::internal_error("DeviceLinkClient state must be initialized before starting its transport"));
    }
    client->set_server_url(std::move(server_url));
    const auto stop = client->transport_stop(started_under);
    std::uint32_t attempt = 0;
    for (;;) {
        if (stop.is_requested()) break;
        std::optional<std::string> token;
        if (auto tokens = app->try_state<auth::TokenManager>()) token = co_await tokens->get();
        if (!token) {
            LOG_INFO(kLoopLogTarget, "DeviceLinkClient: no auth token available, stopping reconnection loop");
            emit_status(*app, "disconnected", nlohmann::json{{"message", "No authentication token available"}});
            break;
        }

        auto session = co_await guarded_session(client, app, started_under);
        if (stop.is_requested()) break;
        if (session.result) {
            LOG_INFO(kStatusLogTarget, "Device link client completed normally");
            if (co_await client->is_device_visible()) {
                emit_status(*app, "connected", nlohmann::json::object());
            } else {
                if (auto power = app->try_state<mobile::MobileAvailabilityPower>()) power->disable_for_remote_access();
                emit_status(*app, "disabled", nlohmann::json{{"message", "Remote access is disabled"}});
            }
            break;
        }
        if (session.stable) attempt = 0;
        if (connection_status::stop_for_terminal_error(*app, session.result.error())) break;
        const auto delay = connection_status::announce_retry(*app, session.result.error(), attempt, client->clock().get());
        attempt = next_attempt(attempt);
        if (!co_await stop_race::sleep_unless_stopped(*client, started_under, delay)) break;
    }
    co_return Result<void>{};
}

} // namespace tovalo::services::device_link_client::lifecycle::transport::connection_loop
