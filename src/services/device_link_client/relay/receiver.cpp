/*
 * Runs one relay WebSocket's read loop as a task and does the work that follows registration. Text
 * frames are decoded and routed to the acknowledgement step, the relay event filter or the
 * client's server message handler, and an error from that routing ends the loop. The generation
 * number ties the work to one transport: readiness is asked for by generation, so work left from a
 * replaced transport stops itself. An acknowledgement goes through a one-shot channel, and
 * announce_registration later takes it up and starts the session snapshot, which is loaded,
 * measured and queued in its own task.
 */
#include "services/device_link_client/relay/receiver.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/session.hpp"
#include "services/device_link_client/core/protocol/normalization.hpp"
#include "services/device_link_client/lifecycle/transport/connection_status.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "utils/serialization/json_case.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <type_traits>
#include <variant>

namespace tovalo::services::device_link_client::relay::receiver {

namespace {

constexpr std::string_view kTransportLoopLogTarget = "app::services::device_link_client::relay::receiver::transport_loop";
constexpr std::string_view kReceiverLogTarget = "app::services::device_link_client::relay::receiver";
constexpr std::string_view kRelayEventLogTarget =
    "app::services::device_link_client::relay::server_message_handler::snapshot_and_rpc";
constexpr std::string_view kSnapshotLogTarget =
    "app::services::device_link_client::relay::server_message_handler::incoming_messages";

// Compared with a strict less-than, so a gap of 10,000 ms is still silent and one of 10,001 ms
// warns.
constexpr std::uint64_t kInvalidFrameWarningGapMs = 10'001;
// The wall time in milliseconds of the last invalid-frame warning.
std::atomic<std::uint64_t> last_warn_ms{0};

namespace frame = core::types::frame;
using ws_sender::DeviceLinkControlSender;

// Everything one receiver task needs, held in that task's own frame. The shared pointers keep the
// client, the app handle and the claim alive for as long as the task runs.
struct Receiver {
    std::shared_ptr<RelayDeviceLinkClient> client;
    std::shared_ptr<platform::shell::AppHandle> app;
    DeviceLinkControlSender control_sender;
    std::shared_ptr<RegistrationClaim> claim;
    // Until the first acknowledgement.
    std::optional<platform::async::OneshotSender<core::types::ServerMessage>> acknowledged;
    // Passed with the readiness and activity calls so that the client can tell this transport from
    // an earlier or later one.
    std::uint64_t generation = 0;
};

std::uint64_t wall_ms(const RelayDeviceLinkClient& client) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.clock()->wall_now().time_since_epoch()).count();
    // A clock set before the epoch gives a negative count, which would turn into a huge value when
    // cast to unsigned; it becomes 0 instead.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void emit_or_log(platform::shell::AppHandle& app, std::string_view event, const nlohmann::json& payload,
                 std::string_view failure_format_event) {
    if (auto emitted = app.emit(event, payload); !emitted) {
        LOG_ERROR(kRelayEventLogTarget, "Failed to emit {} event: {}", failure_format_event, emitted.error().to_string());
    }
}

// Filters one relayed event before the interface sees it. Drops are logged or silent but never
// returned as errors, so a bad event does not end the transport. The caller has already checked
// that the connection is ready.
void handle_relay_event(Receiver& r, frame::RelayEvent event) {
    const auto trimmed = utils::text::trim(event.payload.event_type);
    if (trimmed.empty()) {
        LOG_WARN(kRelayEventLogTarget, "Dropping relay event with empty eventType");
        return;
    }
    auto normalized = core::protocol::normalization::normalize_relay_event(std::string(trimmed), event.payload.payload);
    // An event that normalization yields nothing for is dropped here without a log line.
    if (!normalized) return;
    // A reference into normalized, so normalized must not be moved from while type is in use; the
    // payload is copied below for that reason.
    const auto& type = normalized->event_type;
    if (type == "chat:timeline-interest-updated") {
        // Interest updates are consumed here, whether applied or rejected, and are not re-emitted
        // to the interface.
        if (auto applied = r.client->apply_timeline_interest_update(normalized->payload); !applied) {
            LOG_WARN(kRelayEventLogTarget, "Rejected server timeline-interest update: {}", applied.error().to_string());
        } else {
            LOG_DEBUG(kRelayEventLogTarget, "Applied server timeline-interest update");
        }
        return;
    }
    if (type == "active-session-changed") {
        LOG_DEBUG(kRelayEventLogTarget, "Ignoring remote active-session-changed event; desktop selection is local");
        return;
    }
    // The check runs on the normalized payload, and one snake_case key drops the whole event
    // rather than being renamed.
    if (const auto path = utils::serialization::find_snake_case_key_from_path(normalized->payload)) {
        LOG_ERROR(kRelayEventLogTarget, "Dropping relay event with snake_case key at {} (eventType={})", *path, type);
        return;
    }
    const nlohmann::json wrapped{{"type", type}, {"payload", normalized->payload}, {"relayOrigin", "remote"}};
    if (auto emitted = r.app->emit("device-link-event", wrapped); !emitted) {
        LOG_ERROR(kRelayEventLogTarget, "Failed to relay event: {}", emitted.error().to_string());
        return;
    }
    // A "run:" event goes out twice: wrapped under "device-link-event", then with its bare payload
    // under its own type. The second emit is reached only if the first succeeded.
    if (type.starts_with("run:")) emit_or_log(*r.app, type, normalized->payload, type);
}

// Settles a registration in a fixed order: claim it, mark the connection ready, store credentials,
// then hand the message over. An acknowledgement that arrives after the first one was handed over
// skips the claim and the hand-over but still marks the connection ready and persists.
Result<void> complete_registration_acknowledgement(Receiver& r, core::types::ServerMessage message) {
    // A loop that gave up first is tearing this transport down: the
    // acknowledgement marks nothing ready and stores no credentials.
    if (r.acknowledged && !r.claim->claim_acknowledged()) {
        LOG_INFO(kReceiverLogTarget, "Registration acknowledgement came after the connection loop gave up on it; ignored");
        // Success rather than an error, so the read loop goes on until something else ends it.
        return {};
    }
    // Has to come before the two steps below: a stale generation then stores no credentials, and
    // whoever receives the acknowledgement finds the connection already marked ready, which the
    // event and snapshot checks depend on.
    if (!r.client->mark_connection_ready(r.generation, r.control_sender)) {
        return Err(AppError::network_error("Registration acknowledgement belongs to a stale transport"));
    }
    // Reads the message while it is still whole; the send below moves it away.
    r.client->persist_registration_credentials(message);
    if (r.acknowledged) {
        (void)r.acknowledged->send(std::move(message));
        // An empty acknowledged is what marks registration as done: from here on an undecodable
        // frame is only warned about.
        r.acknowledged.reset();
    }
    return {};
}

// An error returned from here ends the receive loop and becomes the task's result, so only
// conditions that should cost the transport are returned. Everything else is logged and answered
// with success.
Result<void> handle_text(Receiver& r, const std::string& text) {
    auto decoded = core::types::decode_incoming_frame(text);
    if (!decoded) {
        // While the first acknowledgement is awaited, an unreadable frame might have been that
        // acknowledgement, so it fails the registration. Afterwards the same frame is dropped with
        // a rate-limited warning.
        if (r.acknowledged) {
            return Err(AppError::network_error(fmt::format("Invalid registration acknowledgement at line {}, column {}",
                                                           decoded.error().line, decoded.error().column)));
        }
        warn_invalid_text_frame(decoded.error().line, decoded.error().column, wall_ms(*r.client));
        return {};
    }
    auto& incoming = *decoded;
    if (std::holds_alternative<frame::Registered>(incoming) || std::holds_alternative<frame::Resumed>(incoming)) {
        return complete_registration_acknowledgement(r, *core::types::to_server_message(std::move(incoming)));
    }
    if (auto* event = std::get_if<frame::RelayEvent>(&incoming)) {
        if (!r.client->connection_is_ready(r.generation)) {
            return Err(AppError::network_error("Server sent event before registration acknowledgement"));
        }
        handle_relay_event(r, std::move(*event));
        return {};
    }
    // Of the remaining frame kinds only rpc.request needs a ready connection; the others go to the
    // handler even before the acknowledgement.
    if (std::holds_alternative<frame::RpcRequest>(incoming) && !r.client->connection_is_ready(r.generation)) {
        return Err(AppError::network_error("Server sent rpc.request before registration acknowledgement"));
    }
    // Only the error matters here. The value inside a successful result is ignored, unlike in
    // announce_registration, which needs it to be true.
    auto handled = r.client->handle_server_message(r.app, r.control_sender,
                                                   *core::types::to_server_message(std::move(incoming)));
    if (!handled) return Err(std::move(handled.error()));
    return {};
}

// Reads until the socket fails, the server closes or a text frame is refused. Only the refused
// frame yields an error; the other two endings return success. Both references point into
// receiver_task's frame, which stays alive while it awaits this.
platform::async::Task<Result<void>> receive(Receiver& r, platform::net::WebSocketReader& reader) {
    using Kind = platform::net::WebSocketIncoming::Kind;
    for (;;) {
        auto next = co_await reader.read();
        if (!next) {
            LOG_ERROR(kTransportLoopLogTarget, "WebSocket error: {}", next.error().to_string());
            co_return Result<void>{};
        }
        // Done for every frame read, before its kind is looked at, so pings and binary frames
        // count as activity as well.
        r.client->mark_transport_activity(r.generation);
        switch (next->kind) {
            case Kind::Text:
                if (auto handled = handle_text(r, next->data); !handled) {
                    // The frame's own reading error carries no log line of its own.
                    if (handled.error().detail().find("Invalid registration acknowledgement") != 0)
                        LOG_ERROR(kTransportLoopLogTarget, "Failed to handle server text frame: {}",
                                  handled.error().to_string());
                    co_return handled;
                }
                break;
            case Kind::Binary:
                LOG_DEBUG(kTransportLoopLogTarget, "Received binary WebSocket message");
                break;
            case Kind::Ping:
                LOG_DEBUG(kTransportLoopLogTarget, "Received ping, sending pong");
                // Queued without awaiting, so answering a ping does not hold up reading. A refused
                // pong is logged and the loop continues.
                if (auto queued = r.control_sender.try_send(core::types::message::Pong{}); !queued) {
                    LOG_ERROR(kTransportLoopLogTarget, "Failed to send pong: {}", ws_sender::to_string(queued.error()));
                }
                break;
            case Kind::Pong:
                LOG_DEBUG(kTransportLoopLogTarget, "Received pong");
                break;
            case Kind::Close: {
                LOG_INFO(kTransportLoopLogTarget, "WebSocket connection closed by server");
                const nlohmann::json status{{"status", "disconnected"}};
                // Sent only for a close frame; a read error above ends the loop without this
                // status. A failed emit does not change the outcome.
                if (auto emitted = r.app->emit(lifecycle::transport::connection_status::kDeviceLinkStatusEvent, status);
                    !emitted) {
                    LOG_WARN(kTransportLoopLogTarget, "Failed to emit disconnected device-link-status: {}",
                             emitted.error().to_string());
                }
                co_return Result<void>{};
            }
        }
    }
}

// Takes its arguments by value so that the coroutine frame owns them across suspensions. The
// outcome is shared with the spawner, which can read it once the task has ended.
platform::async::Task<void> receiver_task(Receiver r, platform::net::WebSocketReader reader,
                                          std::shared_ptr<ReceiverOutcome> outcome) {
    try {
        auto result = co_await receive(r, reader);
        outcome->result = std::move(result);
    } catch (const std::exception& e) {
        // Cancellation is rethrown before anything is recorded, so an aborted task leaves both
        // outcome fields empty, while any other exception fills failure.
        if (platform::async::is_cancellation(e)) throw;
        outcome->failure = e.what();
    } catch (...) {
        outcome->failure = "unknown exception";
    }
    LOG_DEBUG(kTransportLoopLogTarget, "WebSocket receiver task terminated");
}

// Builds the payload for the most recently updated workspace that has an active session. Every way
// of coming up short, from a missing pool to a failed query or an unknown session, returns a
// successful empty value, so no snapshot is sent and nothing is reported.
Result<std::optional<nlohmann::json>> read_snapshot(const platform::shell::AppHandle& app) {
    auto pool = app.try_state<platform::sql::Pool>();
    if (!pool) return std::optional<nlohmann::json>{};
    auto row = pool->query_optional(
        "SELECT active_session_id\n"
        "FROM project_workspace_state\n"
        "WHERE active_session_id IS NOT NULL\n"
        "  AND TRIM(active_session_id) != ''\n"
        "ORDER BY updated_at DESC\n"
        "LIMIT 1");
    // The first test catches a failed query, the second a query that matched no row.
    if (!row || !*row) return std::optional<nlohmann::json>{};
    auto id = (*row)->optional_text("active_session_id");
    if (!id || !*id) return std::optional<nlohmann::json>{};
    db_utils::SessionRepository sessions(pool);
    auto session = sessions.get_session_by_id(**id);
    if (!session || !*session) return std::optional<nlohmann::json>{};
    nlohmann::json payload{{"sessionId", (*session)->id}, {"session", runtime::to_json_value(**session)}};
    // Task history is optional: without it the snapshot still goes out, only lacking the
    // "taskHistory" field.
    if (auto history = sessions.get_task_history_state((*session)->id)) {
        payload["taskHistory"] = nlohmann::json{{"version", history->version}, {"checksum", history->checksum}};
    }
    return std::optional<nlohmann::json>(std::move(payload));
}

} // namespace

void warn_invalid_text_frame(std::size_t line, std::size_t column, std::uint64_t now_ms) {
    // The subtraction is unsigned. If the clock steps back from 20,000 to 19,000, the difference
    // wraps to a huge number and the frame warns instead of staying silent until the clock catches
    // up.
    if (now_ms - last_warn_ms.load() < kInvalidFrameWarningGapMs) return;
    LOG_WARN(kTransportLoopLogTarget, "DeviceLinkClient: Dropping invalid server text frame at line {}, column {}", line,
             column);
    // Stored only after a warning, so a steady stream of suppressed frames does not prolong the
    // silence.
    last_warn_ms.store(now_ms);
}

#ifdef TOVALO_TEST_SEAMS
void reset_invalid_text_frame_warning_for_tests() { last_warn_ms.store(0); }
#endif

platform::async::TaskHandle<> spawn_receiver_task(std::shared_ptr<RelayDeviceLinkClient> client,
                                                platform::net::WebSocketReader reader,
                                                std::shared_ptr<platform::shell::AppHandle> app,
                                                DeviceLinkControlSender control_sender,
                                                std::shared_ptr<RegistrationClaim> registration_claim,
                                                platform::async::OneshotSender<core::types::ServerMessage> registration_acknowledged,
                                                std::uint64_t generation, std::shared_ptr<ReceiverOutcome> outcome) {
    // Fetched before the next statement moves client away, after which the pointer is null.
    auto& runtime = client->runtime();
    Receiver r{std::move(client),  std::move(app), std::move(control_sender), std::move(registration_claim),
               std::move(registration_acknowledged), generation};
    return platform::async::spawn_with_handle(runtime,
                                              receiver_task(std::move(r), std::move(reader), std::move(outcome)));
}

namespace {

// Holds a shared pointer to the client for the whole send, because send_session_snapshot uses its
// object across suspensions.
platform::async::Task<void> send_snapshot_while_ready(std::shared_ptr<RelayDeviceLinkClient> client,
                                                      std::uint64_t generation, DeviceLinkControlSender control_sender) {
    try {
        // The transport may have been replaced between spawning this task and its first step.
        if (!client->connection_is_ready(generation)) {
            LOG_DEBUG(kReceiverLogTarget, "Skipping stale device link session snapshot");
            co_return;
        }
        co_await client->send_session_snapshot(generation, std::move(control_sender));
    } catch (const std::exception& e) {
        if (platform::async::is_cancellation(e)) throw;
        LOG_ERROR(kReceiverLogTarget, "Device link registration post-ready work failed: {}", e.what());
    } catch (...) {
        LOG_ERROR(kReceiverLogTarget, "Device link registration post-ready work failed: unknown exception");
    }
}

} // namespace

// Handles the acknowledgement at once in the caller's thread of control, and starts the snapshot
// only if that succeeded. Failures and exceptions are logged and end the work without reaching the
// caller.
void announce_registration(std::shared_ptr<platform::shell::AppHandle> app, DeviceLinkControlSender control_sender,
                           std::shared_ptr<RelayDeviceLinkClient> client, std::uint64_t generation,
                           core::types::ServerMessage acknowledgement) {
    try {
        auto handled = client->handle_server_message(app, control_sender, std::move(acknowledgement));
        if (!handled) {
            LOG_ERROR(kReceiverLogTarget, "Device link registration post-ready work failed: {}",
                      handled.error().to_string());
            return;
        }
        // Handled without error but not as an acknowledgement, so there is no registration to
        // follow with a snapshot.
        if (!*handled) {
            LOG_WARN(kReceiverLogTarget, "Registration post-ready handler returned without acknowledgement");
            return;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(kReceiverLogTarget, "Device link registration post-ready work failed: {}", e.what());
        return;
    } catch (...) {
        LOG_ERROR(kReceiverLogTarget, "Device link registration post-ready work failed: unknown exception");
        return;
    }
    auto& runtime = client->runtime();
    // The client pointer is copied into the task because it is needed again below, where the
    // handle is passed to the client.
    auto snapshot = platform::async::spawn_with_handle(
        runtime, send_snapshot_while_ready(client, generation, std::move(control_sender)));
    (void)client->track_relay_rpc_task(std::move(snapshot));
}

} // namespace tovalo::services::device_link_client::relay::receiver

namespace tovalo::services::device_link_client {

// Returns nothing if the app handle has already gone, and treats a read error the same as having
// no session.
std::optional<nlohmann::json> RelayDeviceLinkClient::build_session_snapshot() const {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    auto snapshot = relay::receiver::read_snapshot(*app);
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

// Loads, encodes, measures and queues the snapshot, giving up quietly at each step that fails.
// Nothing is retried here.
platform::async::Task<void> RelayDeviceLinkClient::send_session_snapshot(std::uint64_t generation,
                                                                         DeviceLinkControlSender control_sender) {
    using relay::receiver::kMaxSessionSnapshotBytes;
    constexpr std::string_view kLog = relay::receiver::kSnapshotLogTarget;
    // The database work runs off the async path. The lambda captures this, so the client must
    // outlive the wait; the calling task's shared pointer sees to that.
    auto snapshot = co_await platform::async::spawn_blocking(runtime(), [this] { return build_session_snapshot(); });
    if (!snapshot) co_return;
    // Asked again because the transport may have changed while the database was being read.
    if (!connection_is_ready(generation)) {
        LOG_DEBUG(kLog, "Skipping stale device link session snapshot after database load");
        co_return;
    }
    core::types::DeviceLinkMessage event =
        core::types::message::Event{core::types::EventPayload{"session-snapshot", std::move(*snapshot)}};
    auto encoded = core::types::encode_message(event);
    if (!encoded) {
        LOG_WARN(kLog,
                 "Skipping unserializable device link session snapshot for generation {}; mobile can reconcile through "
                 "RPC hydration",
                 generation);
        co_return;
    }
    // The limit is 33,554,432 minus 16,384, or 33,538,048 bytes. An event of exactly that size
    // passes, and one byte more is skipped.
    if (encoded->size() > kMaxSessionSnapshotBytes) {
        LOG_WARN(kLog,
                 "Skipping oversized device link session snapshot for generation {}; envelope_bytes={} max_bytes={}; "
                 "mobile can reconcile through RPC hydration",
                 generation, encoded->size(), kMaxSessionSnapshotBytes);
        co_return;
    }
    // The text just measured is the frame's: the queue counts it and the sender writes it.
    auto queued = co_await control_sender.send_timeout(std::move(event), timings_.snapshot_admission,
                                                       std::move(*encoded));
    if (!queued) {
        LOG_WARN(kLog, "Session snapshot admission failed for device link generation {}; reconnecting: {}", generation,
                 relay::ws_sender::to_string(queued.error()));
    }
}

} // namespace tovalo::services::device_link_client
