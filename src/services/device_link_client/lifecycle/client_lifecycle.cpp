#include "services/device_link_client/relay_client.hpp"

#include "auth/device_link/session_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/core/protocol/normalization.hpp"
#include "services/device_link_client/lifecycle/transport/connection_status.hpp"
#include "utils/serialization/json_case.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::services::device_link_client {

namespace {

constexpr std::string_view kLifecycleLogTarget = "app::services::device_link_client::lifecycle::client_lifecycle";
constexpr auto kDisconnectHistory = std::chrono::seconds(120);

using core::connection_state::ConnectionPhase;
using core::connection_state::ConnectionPhaseKind;
using relay::outbound_events::OutboundEventError;
using Kind = relay::outbound_events::OutboundEventError::Kind;

// Keeps what is at most 120 seconds old at `now` (an instant after `now` counts as new).
void prune_disconnects(std::vector<std::chrono::steady_clock::time_point>& instants,
                       std::chrono::steady_clock::time_point now) {
    std::erase_if(instants, [now](auto instant) { return instant < now && now - instant > kDisconnectHistory; });
}

bool is_ready(const DeviceLinkConnectionState& state) {
    return state.phase.kind == ConnectionPhaseKind::Ready && state.ready_control_sender && state.event_sender;
}

bool idle_longer_than(const DeviceLinkConnectionState& state, std::chrono::steady_clock::time_point now,
                      platform::async::Duration max_idle) {
    return state.last_activity && now > *state.last_activity && now - *state.last_activity > max_idle;
}

// Without the remote API's entry (the program hands it in through its
// factory) a relay request still gets its answer: a failed request.
platform::async::Task<remote_api::RpcResponse> answer_without_remote_api(remote_api::RpcRequest request,
                                                                         std::shared_ptr<platform::shell::AppHandle>,
                                                                         const remote_api::UserContext&) {
    co_return remote_api::RpcResponse::failure(
        std::move(request.correlation_id),
        remote_api::RpcError{-32603, std::string(remote_api::kRequestFailedMessage), std::nullopt});
}

RelayDeviceLinkClientOptions options_with_clock(std::shared_ptr<platform::async::Clock> clock) {
    RelayDeviceLinkClientOptions options;
    options.clock = std::move(clock);
    return options;
}

} // namespace

RelayDeviceLinkClient::RelayDeviceLinkClient(std::shared_ptr<platform::shell::AppHandle> app, std::string server_url,
                                             std::shared_ptr<platform::async::Clock> clock)
    : RelayDeviceLinkClient(std::move(app), std::move(server_url), options_with_clock(std::move(clock))) {}

RelayDeviceLinkClient::RelayDeviceLinkClient(std::shared_ptr<platform::shell::AppHandle> app, std::string server_url,
                                             RelayDeviceLinkClientOptions options)
    : app_(app),
      clock_(options.clock ? std::move(options.clock) : platform::async::SystemClock::shared()),
      runtime_(options.runtime),
      timings_(options.timings),
      remote_dispatch_(options.remote_dispatch ? std::move(options.remote_dispatch)
                                               : RemoteCommandDispatch(answer_without_remote_api)),
      timeline_interest_(std::make_shared<TimelineRelayInterestRegistry>(clock_)),
      // Nobody listens yet; loops subscribe when they start.
      stop_signal_(platform::async::watch_channel<std::uint64_t>(0).first),
      server_url_(std::move(server_url)) {}

void RelayDeviceLinkClient::set_server_url(std::string server_url) {
    std::lock_guard lock(server_url_mutex_);
    if (server_url_ == server_url) return;
    LOG_INFO(kLifecycleLogTarget, "Updating DeviceLinkClient server URL to {}", server_url);
    server_url_ = std::move(server_url);
}

std::string RelayDeviceLinkClient::server_url() const {
    std::lock_guard lock(server_url_mutex_);
    return server_url_;
}

RelayDeviceLinkClient::ConnectionGuard RelayDeviceLinkClient::lock_connection() {
    return ConnectionGuard{std::unique_lock(connection_mutex_), connection_};
}

std::uint64_t RelayDeviceLinkClient::begin_connection() {
    timeline_interest_->clear_all();
    std::lock_guard lock(connection_mutex_);
    auto& state = connection_;
    if (state.generation_counter != std::numeric_limits<std::uint64_t>::max()) ++state.generation_counter;
    const auto generation = state.generation_counter;
    core::connection_state::disconnect_connection(state);
    state.phase = ConnectionPhase::connecting(generation);
    return generation;
}

bool RelayDeviceLinkClient::connection_is_ready(std::uint64_t generation) const {
    std::lock_guard lock(connection_mutex_);
    return is_ready(connection_) && connection_.phase.generation == generation;
}

bool RelayDeviceLinkClient::is_connected() const {
    std::lock_guard lock(connection_mutex_);
    return is_ready(connection_);
}

bool RelayDeviceLinkClient::mark_connection_ready(std::uint64_t generation,
                                                  const DeviceLinkControlSender& control_sender) {
    std::lock_guard lock(connection_mutex_);
    auto& state = connection_;
    if (!state.phase.is(ConnectionPhaseKind::Opening, generation) || !state.control_sender ||
        !(*state.control_sender == control_sender)) {
        return false;
    }
    state.phase = ConnectionPhase::ready(generation);
    state.ready_control_sender = control_sender;
    return true;
}

void RelayDeviceLinkClient::mark_transport_activity(std::uint64_t generation) {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock(connection_mutex_);
    if (connection_.phase.carries(generation)) connection_.last_activity = now;
}

bool RelayDeviceLinkClient::transport_is_stale(std::chrono::milliseconds max_idle) const {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock(connection_mutex_);
    return connection_.phase.kind == ConnectionPhaseKind::Ready && idle_longer_than(connection_, now, max_idle);
}

bool RelayDeviceLinkClient::transport_generation_is_stale(std::uint64_t generation,
                                                          platform::async::Duration max_idle) const {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock(connection_mutex_);
    return connection_.phase.carries(generation) && idle_longer_than(connection_, now, max_idle);
}

void RelayDeviceLinkClient::clear_closed_event_sender(const OutboundEventSender& closed) {
    std::lock_guard lock(connection_mutex_);
    if (!connection_.event_sender || !(*connection_.event_sender == closed)) return;
    core::connection_state::disconnect_connection(connection_);
    timeline_interest_->clear_all();
}

std::optional<ReadyEventAdmission> RelayDeviceLinkClient::current_ready_event_admission(bool include_control) const {
    std::lock_guard lock(connection_mutex_);
    if (!is_ready(connection_)) return std::nullopt;
    ReadyEventAdmission admission{*connection_.event_sender, std::nullopt};
    if (include_control) admission.control_sender = *connection_.ready_control_sender;
    return admission;
}

bool RelayDeviceLinkClient::track_relay_rpc_task(platform::async::TaskHandle<> task) {
    if (relay_rpc_shutdown_.load()) {
        task.abort();
        return false;
    }
    std::lock_guard lock(relay_rpc_tasks_mutex_);
    // Read again: a shutdown that set the flag and emptied the list meanwhile must not miss this task.
    if (relay_rpc_shutdown_.load()) {
        task.abort();
        return false;
    }
    std::erase_if(relay_rpc_tasks_, [](const platform::async::TaskHandle<>& tracked) { return tracked.is_finished(); });
    relay_rpc_tasks_.push_back(std::move(task));
    return true;
}

void RelayDeviceLinkClient::record_disconnect() {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock(recent_disconnects_mutex_);
    prune_disconnects(recent_disconnects_, now);
    recent_disconnects_.push_back(now);
}

std::size_t RelayDeviceLinkClient::prune_recent_disconnects() {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock(recent_disconnects_mutex_);
    prune_disconnects(recent_disconnects_, now);
    return recent_disconnects_.size();
}

timeline_relay_interest::validation::Checked<void> RelayDeviceLinkClient::apply_timeline_interest_update(
    const nlohmann::json& update) {
    auto applied = timeline_interest_->apply_server_update(update);
    // Whatever the outcome: queued timeline events whose lease just ended must not go out.
    if (auto ready = current_ready_event_admission(false)) ready->event_sender.purge_inactive_timeline_events();
    return applied;
}

std::optional<timeline_relay_interest::TimelineRelayInterestCapability>
RelayDeviceLinkClient::current_session_capability_at(std::string_view app_session_id,
                                                     std::chrono::steady_clock::time_point instant) {
    return timeline_interest_->current_session_capability_at(app_session_id, instant);
}

Result<void> RelayDeviceLinkClient::admit_event_with_transport_recovery(std::string_view event_name,
                                                                         const nlohmann::json& payload,
                                                                         bool include_control) {
    auto event = core::protocol::normalization::normalize_relay_event(std::string(event_name), payload);
    if (!event) return Err(AppError::invalid_argument(fmt::format("Unsupported event type: {}", event_name)));
    if (const auto path = utils::serialization::find_snake_case_key_from_path(event->payload)) {
        return Err(AppError::invalid_argument(fmt::format("Event payload contains snake_case key at {}", *path)));
    }
    auto ready = current_ready_event_admission(include_control);
    if (!ready) return Err(AppError::network_error("Device link client not connected"));

    const auto admitted = ready->event_sender.admit(std::move(*event));
    if (admitted) return {};
    const auto& error = admitted.error();
    if ((error.kind == Kind::FrameTooLarge || error.kind == Kind::ByteCapacityFull || error.kind == Kind::QueueFull) &&
        ready->control_sender) {
        // Ends the transport: the next connection reconciles what the mobile side missed.
        ready->control_sender->failure()->report(
            fmt::format("event admission failed; reconnecting for reconciliation: {}", error.to_string()));
    }
    switch (error.kind) {
        case Kind::TimelineInterestInactive:
            // No mobile client follows that timeline: nothing to deliver.
            return {};
        case Kind::TransportClosed:
            clear_closed_event_sender(ready->event_sender);
            return Err(AppError::network_error("Device link event transport closed"));
        case Kind::FrameTooLarge:
        case Kind::TimelineEventMissing:
        case Kind::SerializationFailed:
            return Err(AppError::invalid_argument(error.to_string()));
        case Kind::SnapshotCapacityFull:
        case Kind::SnapshotFrameTooLarge:
        case Kind::InvalidTimelineSnapshot:
        case Kind::ByteCapacityFull:
        case Kind::QueueFull:
        case Kind::ConflictingSnapshotPayloads:
            return Err(AppError::network_error(error.to_string()));
    }
    return Err(AppError::network_error(error.to_string()));
}

Result<DeviceLinkChannels> RelayDeviceLinkClient::open_channels(std::uint64_t generation) {
    auto failure = std::make_shared<relay::ws_sender::ControlTransportFailure>();
    auto [control_sender, control_receiver] = DeviceLinkControlSender::control_channel(failure);
    auto [event_sender, event_receiver] = relay::outbound_events::outbound_event_channel(timeline_interest_);
    // Before the generation check, whatever it gives: the flag a teardown set
    // must not drop the relay requests of every later transport.
    relay_rpc_shutdown_.store(false);
    auto [frame_sender, frame_receiver] =
        platform::async::channel<std::vector<std::uint8_t>>(core::connection_state::kRawFrameQueueCapacity);
    const auto now = clock_->monotonic_now();
    {
        std::lock_guard lock(connection_mutex_);
        auto& state = connection_;
        if (!state.phase.is(ConnectionPhaseKind::Connecting, generation)) {
            return Err(AppError::network_error("A newer device link connection replaced this transport"));
        }
        state.phase = ConnectionPhase::opening(generation);
        state.control_sender = control_sender;
        state.ready_control_sender.reset();
        state.event_sender = event_sender;
        state.frame_sender = std::move(frame_sender);
        state.last_activity = now;
    }
    auto [ack_sender, ack_receiver] = platform::async::oneshot<core::types::ServerMessage>();
    return DeviceLinkChannels{std::move(control_sender),
                              std::move(control_receiver),
                              std::move(failure),
                              std::move(event_sender),
                              std::move(event_receiver),
                              std::move(frame_receiver),
                              std::make_shared<RegistrationClaim>(),
                              std::move(ack_sender),
                              std::move(ack_receiver)};
}

void RelayDeviceLinkClient::persist_registration_credentials(const core::types::ServerMessage& acknowledgement) {
    const auto* registered = std::get_if<core::types::frame::Registered>(&acknowledgement);
    if (!registered || !registered->session_id || registered->session_id->empty() || !registered->resume_token ||
        registered->resume_token->empty()) {
        return;
    }
    auto app = app_.lock();
    if (!app) return;
    tovalo::auth::device_link::session_persistence::save_session(
        *app, tovalo::auth::device_link::session_persistence::DeviceLinkSession{registered->session_id, registered->resume_token});
}

void RelayDeviceLinkClient::emit_remote_access_disabled() {
    LOG_INFO(kLifecycleLogTarget, "Remote access disabled, DeviceLinkClient stopped");
    auto app = app_.lock();
    if (!app) return;
    const nlohmann::json status{{"message", "Remote access has been disabled in settings."}, {"status", "disabled"}};
    if (auto emitted = app->emit(lifecycle::transport::connection_status::kDeviceLinkStatusEvent, status); !emitted) {
        LOG_WARN(kLifecycleLogTarget, "Failed to emit disabled device-link-status: {}", emitted.error().to_string());
    }
}

#ifdef TOVALO_TEST_SEAMS
std::optional<RelayDeviceLinkClient::OpenedChannelsForTests> RelayDeviceLinkClient::open_channels_for_tests(
    std::uint64_t generation) {
    auto opened = open_channels(generation);
    if (!opened) return std::nullopt;
    return OpenedChannelsForTests{std::move(opened->control_sender), std::move(opened->control_receiver),
                                  std::move(opened->event_receiver), std::move(opened->frame_receiver)};
}
#endif

} // namespace tovalo::services::device_link_client
