#include "services/device_link_client/relay/server_message_handler/incoming_messages.hpp"

#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/lifecycle/transport/connection_status.hpp"
#include "services/device_link_client/relay/server_message_handler/snapshot_and_rpc.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "utils/device/name.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

namespace tovalo::services::device_link_client {

namespace {

constexpr std::string_view kIncomingLogTarget =
    "app::services::device_link_client::relay::server_message_handler::incoming_messages";

namespace frame = core::types::frame;
using relay::server_message_handler::snapshot_and_rpc::ServerErrorKind;

// An optional value as the log lines show it: Some("…") or None.
std::string optional_for_log(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", error::debug_quote(*value)) : std::string("None");
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void announce_status(platform::shell::AppHandle& app, const char* status, nlohmann::json payload) {
    payload["status"] = status;
    LOG_DEBUG(kIncomingLogTarget, "device-link-status event about to be emitted: {}", status);
    if (auto emitted = app.emit(lifecycle::transport::connection_status::kDeviceLinkStatusEvent, payload); !emitted) {
        LOG_WARN(kIncomingLogTarget, "Failed to emit device link status event: {}", emitted.error().to_string());
    }
}

bool handle_registered(platform::shell::AppHandle& app, const frame::Registered& registered) {
    const bool resume_token_present = registered.resume_token && !registered.resume_token->empty();
    LOG_INFO(kIncomingLogTarget,
             "Successfully registered with device link server; session_id={} relay_instance_id={} "
             "resume_token_present={} expires_at={}",
             optional_for_log(registered.session_id), optional_for_log(registered.relay_instance_id),
             resume_token_present, optional_for_log(registered.expires_at));
    announce_status(app, "registered",
                    nlohmann::json{{"sessionId", text_or_null(registered.session_id)},
                                   {"expiresAt", text_or_null(registered.expires_at)},
                                   {"relayInstanceId", text_or_null(registered.relay_instance_id)}});
    return true;
}

bool handle_resumed(platform::shell::AppHandle& app, const frame::Resumed& resumed) {
    LOG_INFO(kIncomingLogTarget, "Resumed device link session; session_id={} relay_instance_id={} expires_at={}",
             resumed.session_id, optional_for_log(resumed.relay_instance_id), optional_for_log(resumed.expires_at));
    announce_status(app, "resumed",
                    nlohmann::json{{"sessionId", resumed.session_id},
                                   {"expiresAt", text_or_null(resumed.expires_at)},
                                   {"relayInstanceId", text_or_null(resumed.relay_instance_id)}});
    return true;
}

} // namespace

namespace relay::server_message_handler::incoming_messages {

Result<bool> handle_server_error(const platform::shell::AppHandle& app,
                                 const ws_sender::DeviceLinkControlSender& control_sender, const std::string& message,
                                 const std::optional<std::string>& code) {
    const std::string received_code = code.value_or(std::string());
    switch (snapshot_and_rpc::classify_server_error(received_code)) {
        case ServerErrorKind::EventRejected:
            LOG_WARN(kIncomingLogTarget,
                     "Relay rejected a best-effort desktop event; code={}; keeping the connection alive so mobile can "
                     "reconcile through RPC hydration",
                     received_code);
            return false;
        case ServerErrorKind::ResumeInvalid: {
            LOG_WARN(kIncomingLogTarget, "Session resume failed, clearing resume credentials and re-registering");
            tovalo::auth::device_link::session_persistence::clear_session_credentials(app);
            auto device_id = auth::device_id_manager::get_or_create(app);
            if (!device_id) {
                return Err(
                    AppError::auth_error(fmt::format("Failed to get device ID: {}", device_id.error().to_string())));
            }
            core::types::RegisterPayload fresh;
            fresh.device_id = std::move(*device_id);
            fresh.device_name = utils::device::get_device_display_name();
            // The queue reports a refusal on the transport's failure record itself.
            auto sender = control_sender;
            if (auto queued = sender.try_send(core::types::message::Register{std::move(fresh)}); !queued) {
                return Err(AppError::network_error(
                    fmt::format("Failed to send re-register message: {}", ws_sender::to_string(queued.error()))));
            }
            return false;
        }
        case ServerErrorKind::Incompatible:
            LOG_ERROR(kIncomingLogTarget, "Device link compatibility error: {}", message);
            return Err(AppError::compatibility_error(message));
        case ServerErrorKind::Other:
            break;
    }
    LOG_ERROR(kIncomingLogTarget, "Device link server error: {}", message);
    return Err(AppError::network_error(fmt::format("Server error: {}", message)));
}

} // namespace relay::server_message_handler::incoming_messages

Result<bool> RelayDeviceLinkClient::handle_server_message(const std::shared_ptr<platform::shell::AppHandle>& app,
                                                          const DeviceLinkControlSender& control_sender,
                                                          core::types::ServerMessage message) {
    return std::visit(
        [&](auto&& received) -> Result<bool> {
            using T = std::decay_t<decltype(received)>;
            if constexpr (std::is_same_v<T, frame::Registered>) {
                return handle_registered(*app, received);
            } else if constexpr (std::is_same_v<T, frame::Resumed>) {
                return handle_resumed(*app, received);
            } else if constexpr (std::is_same_v<T, frame::Error>) {
                return relay::server_message_handler::incoming_messages::handle_server_error(
                    *app, control_sender, received.message, received.code);
            } else if constexpr (std::is_same_v<T, frame::RpcRequest>) {
                return relay::server_message_handler::snapshot_and_rpc::handle_relay_rpc_request(
                    app, std::move(received.payload), control_sender);
            } else if constexpr (std::is_same_v<T, frame::Ping>) {
                LOG_DEBUG(kIncomingLogTarget, "Received ping from server");
                return false;
            } else {
                static_assert(std::is_same_v<T, frame::Pong>);
                LOG_DEBUG(kIncomingLogTarget, "Received pong from server");
                return false;
            }
        },
        std::move(message));
}

} // namespace tovalo::services::device_link_client
