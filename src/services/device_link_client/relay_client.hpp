// The desktop's one device link client: the state of its relay transport,
// the generations that let a replaced transport's tasks lose all influence,
// the stop signal of its connection loops, the timeline interest leases, and
// the admission of desktop events into the outbound queue of the ready
// transport.
//
// Locks are held only for a few reads and writes, never across a wait, and
// taken in one order: the event listener's before the connection's, the
// connection's before the interest registry's, a queue's state lock before the
// registry's. The disconnect history, the relay request tasks and the server
// URL are never held together with another lock.
#pragma once

#include "platform/async/clock.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"
#include "remote_api/types.hpp"
#include "services/device_link_client/client.hpp"
#include "services/device_link_client/core/connection_state.hpp"
#include "services/device_link_client/lifecycle/timings.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"
#include "services/timeline_relay_interest/registry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::platform::net {
struct WebSocketRequest;
}

namespace tovalo::services::device_link_client {

using core::connection_state::DeviceLinkConnectionState;
using relay::outbound_events::OutboundEventSender;
using relay::ws_sender::DeviceLinkControlSender;
using timeline_relay_interest::registry::TimelineRelayInterestRegistry;

// Copies taken under the connection lock, used after it is released.
struct ReadyEventAdmission {
    OutboundEventSender event_sender;
    std::optional<DeviceLinkControlSender> control_sender;
};

struct DetachedTransport {
    std::uint64_t stop_generation = 0;
    std::optional<DeviceLinkControlSender> control_sender;
};

// Who settled one transport's registration. The receiver claims it with the
// relay's acknowledgement, the connection loop when its time limit or its
// stop comes first; the first claim stands and the other side does nothing.
// Without it a time-out the loop had not yet acted on could tear down a
// transport whose acknowledgement the receiver had already taken.
class RegistrationClaim {
public:
    // True when this is the first claim.
    bool claim_acknowledged() { return claim(State::Acknowledged); }
    bool claim_given_up() { return claim(State::GivenUp); }

private:
    enum class State { Open, Acknowledged, GivenUp };
    bool claim(State to) {
        auto open = State::Open;
        return state_.compare_exchange_strong(open, to);
    }
    std::atomic<State> state_{State::Open};
};

// What one transport's tasks are given when it opens: the control queue and
// its failure record, the outbound event queue, the raw frame queue, the
// claim on the registration and the one-shot on which the receiver hands the
// loop the acknowledgement it claimed.
struct DeviceLinkChannels {
    DeviceLinkControlSender control_sender;
    relay::ws_sender::ControlReceiver control_receiver;
    std::shared_ptr<relay::ws_sender::ControlTransportFailure> control_failure;
    OutboundEventSender event_sender;
    relay::outbound_events::OutboundEventReceiver event_receiver;
    platform::async::Receiver<std::vector<std::uint8_t>> frame_receiver;
    std::shared_ptr<RegistrationClaim> registration_claim;
    platform::async::OneshotSender<core::types::ServerMessage> registration_ack_sender;
    platform::async::OneshotReceiver<core::types::ServerMessage> registration_ack_receiver;
};

// A connection loop's view of the stop signal: stopped once the client's stop
// generation differs from the one the loop started under.
class DeviceLinkTransportStop {
public:
    bool is_requested() const;
    // Completes once a stop is requested, or when the client is gone.
    platform::async::Task<void> wait();
    std::uint64_t started_under() const { return started_under_; }

private:
    friend class RelayDeviceLinkClient;
    DeviceLinkTransportStop(platform::async::WatchReceiver<std::uint64_t> signal, std::uint64_t started_under)
        : signal_(std::move(signal)), started_under_(started_under) {}

    platform::async::WatchReceiver<std::uint64_t> signal_;
    std::uint64_t started_under_;
};

// The three tasks of one registered transport. A transport that failed
// before its heartbeat started has no heartbeat task.
struct DeviceLinkTransportTasks {
    platform::async::TaskHandle<> sender;
    platform::async::TaskHandle<> receiver;
    platform::async::TaskHandle<> heartbeat;

    // Aborts the tasks still present (sender, receiver, heartbeat), then
    // waits for each of them to end; how they ended is of no interest.
    platform::async::Task<void> abort_and_wait();
};

// The remote API entry that relay requests are handed to.
using RemoteCommandDispatch = std::function<platform::async::Task<remote_api::RpcResponse>(
    remote_api::RpcRequest, std::shared_ptr<platform::shell::AppHandle>, const remote_api::UserContext&)>;

struct RelayDeviceLinkClientOptions {
    // Null: the system clock. The transport's activity and staleness are
    // measured on it; its tasks wait on their runtime's clock.
    std::shared_ptr<platform::async::Clock> clock;
    // Where the transport's tasks run; null: the process-wide runtime.
    platform::async::Runtime* runtime = nullptr;
    lifecycle::DeviceLinkTimings timings;
    // The remote API's entry, which sits above the device link: the program's
    // factory hands it in. Null: every relay request is answered -32603
    // remote_api::kRequestFailedMessage.
    RemoteCommandDispatch remote_dispatch;
};

class RelayDeviceLinkClient final : public DeviceLinkClient {
public:
    // Null clock: the system clock.
    RelayDeviceLinkClient(std::shared_ptr<platform::shell::AppHandle> app, std::string server_url,
                          std::shared_ptr<platform::async::Clock> clock = nullptr);
    RelayDeviceLinkClient(std::shared_ptr<platform::shell::AppHandle> app, std::string server_url,
                          RelayDeviceLinkClientOptions options);
    RelayDeviceLinkClient(const RelayDeviceLinkClient&) = delete;
    RelayDeviceLinkClient& operator=(const RelayDeviceLinkClient&) = delete;

    // ---- settings ----
    void set_server_url(std::string server_url) override;
    std::string server_url() const override;

    // ---- connection state ----
    struct ConnectionGuard {
        std::unique_lock<std::mutex> lock;
        DeviceLinkConnectionState& state;
    };
    ConnectionGuard lock_connection();

    // Clears the interest leases, then hands out the next generation
    // (saturating) and enters Connecting with it, all senders dropped.
    std::uint64_t begin_connection();
    bool connection_is_ready(std::uint64_t generation) const;
    bool is_connected() const override;
    // Opening with `generation` and the transport's own control sender → Ready.
    bool mark_connection_ready(std::uint64_t generation, const DeviceLinkControlSender& control_sender);
    void mark_transport_activity(std::uint64_t generation);
    // Ready, and idle for strictly longer than `max_idle`.
    bool transport_is_stale(std::chrono::milliseconds max_idle) const override;
    bool transport_generation_is_stale(std::uint64_t generation, platform::async::Duration max_idle) const;
    // Fresh queues for the transport of `generation`, which moves from
    // Connecting to Opening; relay requests are tracked again from now on,
    // whatever the outcome. NETWORK_ERROR "A newer device link connection
    // replaced this transport" when another generation took over.
    Result<DeviceLinkChannels> open_channels(std::uint64_t generation);
    // The relay WebSocket's request: the server URL with ws(s) for http(s)
    // and "/ws/device-link", the bearer token and the device binding headers.
    Result<platform::net::WebSocketRequest> build_ws_request(std::string_view server_url, std::string_view device_id,
                                                             std::string_view token) const;
    // Logs when two or more disconnects fell in the last 120 seconds.
    void report_low_bandwidth_mode();
    // Detaches the transport of `closed` (and clears the leases) only while it
    // is still the current one.
    void clear_closed_event_sender(const OutboundEventSender& closed);
    std::optional<ReadyEventAdmission> current_ready_event_admission(bool include_control) const;

    // ---- stop signal ----
    // Raises and publishes the stop generation, clears the leases, removes
    // the event listener and detaches the transport. Every loop started under
    // an earlier stop generation is told to stop.
    DetachedTransport stop_and_detach_transport();
    DeviceLinkTransportStop transport_stop(std::uint64_t started_under) const;
    std::uint64_t stop_generation() const { return stop_generation_.load(); }

    platform::async::Task<std::uint64_t> disconnect_transport() override;
    platform::async::Task<void> shutdown() override;
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override;

    // ---- registration and visibility ----
    // Registers this desktop with the current server URL (see
    // lifecycle/transport/device_registration.hpp).
    platform::async::Task<Result<void>> register_device(std::string device_id, std::string app_token);
    // The device settings allow remote access; false when they say not,
    // when they cannot be read, and while no database is registered.
    platform::async::Task<bool> is_device_visible() const;

    // ---- teardown ----
    // Tears down what belongs to `generation` only: the connection state
    // while it still carries that generation, then the interest leases, the
    // relay requests and that generation's event listener. A late teardown
    // of an old transport leaves a newer one alone.
    platform::async::Task<void> clear_connection_state(std::uint64_t generation);
    // Takes every tracked relay request out of the list, aborts each and
    // waits for all of them.
    platform::async::Task<void> abort_relay_rpc_tasks();
    // From now on until a transport opens its channels, a new relay request
    // is aborted as soon as it is tracked; then abort_relay_rpc_tasks.
    platform::async::Task<void> finish_relay_rpc_shutdown();

    // ---- desktop events ----
    // While the transport of `generation` is ready: replaces the
    // "device-link-event" listener by one that forwards desktop events into
    // `event_sender` and reports overload on `failure`; true. False (and no
    // listener) otherwise.
    bool replace_event_listener(std::uint64_t generation, OutboundEventSender event_sender,
                                std::shared_ptr<relay::ws_sender::ControlTransportFailure> failure);

    // ---- relay requests and server messages ----
    // Kept until the transport ends; false when the client is shutting down,
    // and the task was aborted at once instead.
    bool track_relay_rpc_task(platform::async::TaskHandle<> task);
    bool relay_rpc_shutdown_marked() const { return relay_rpc_shutdown_.load(); }
    const RemoteCommandDispatch& remote_dispatch() const { return remote_dispatch_; }
    // What a frame of the relay (other than an event) does on the transport
    // of `control_sender` (see relay/server_message_handler/incoming_messages.hpp): true when
    // it acknowledged the registration; an error ends the transport. Never
    // waits.
    Result<bool> handle_server_message(const std::shared_ptr<platform::shell::AppHandle>& app,
                                       const DeviceLinkControlSender& control_sender,
                                       core::types::ServerMessage message);

    // Stores the session id and resume token of a "registered"
    // acknowledgement that names both; anything else leaves the file alone.
    void persist_registration_credentials(const core::types::ServerMessage& acknowledgement);
    // Announces "disabled" ("Remote access has been disabled in settings.").
    void emit_remote_access_disabled();
    // The active session of the most recently updated project, as the
    // "session-snapshot" payload; none when there is nothing to offer.
    std::optional<nlohmann::json> build_session_snapshot() const;
    // Builds the snapshot and queues it on the transport of `generation`
    // while that transport is ready.
    platform::async::Task<void> send_session_snapshot(std::uint64_t generation,
                                                      DeviceLinkControlSender control_sender);

    // ---- disconnect history ----
    // Keeps what is at most 120 seconds old, then adds now.
    void record_disconnect();
    // Prunes by the same rule; the number of disconnects left.
    std::size_t prune_recent_disconnects();

    // ---- timeline interest and events ----
    // Applies the relay's update to the leases, then drops the ready queue's
    // timeline events that lost their lease, whatever the outcome.
    timeline_relay_interest::validation::Checked<void> apply_timeline_interest_update(const nlohmann::json& update);
    std::optional<timeline_relay_interest::TimelineRelayInterestCapability> current_session_capability_at(
        std::string_view app_session_id, std::chrono::steady_clock::time_point instant) override;
    Result<void> admit_event_with_transport_recovery(std::string_view event_name, const nlohmann::json& payload,
                                                     bool include_control) override;

    const std::shared_ptr<TimelineRelayInterestRegistry>& timeline_interest() const { return timeline_interest_; }
    const std::shared_ptr<platform::async::Clock>& clock() const { return clock_; }
    platform::async::Runtime& runtime() const { return platform::async::Runtime::or_global(runtime_); }
    const lifecycle::DeviceLinkTimings& timings() const { return timings_; }
    std::shared_ptr<platform::shell::AppHandle> app() const { return app_.lock(); }

#ifdef TOVALO_TEST_SEAMS
    // What opening a transport's channels gives its tasks: Connecting with
    // `generation` becomes Opening with fresh queues; none for another phase.
    struct OpenedChannelsForTests {
        DeviceLinkControlSender control_sender;
        relay::ws_sender::ControlReceiver control_receiver;
        relay::outbound_events::OutboundEventReceiver event_receiver;
        platform::async::Receiver<std::vector<std::uint8_t>> frame_receiver;
    };
    std::optional<OpenedChannelsForTests> open_channels_for_tests(std::uint64_t generation);
#endif

private:
    struct EventListener {
        std::uint64_t connection_generation = 0;
        std::uint64_t listener_id = 0;
    };

    std::weak_ptr<platform::shell::AppHandle> app_;
    std::shared_ptr<platform::async::Clock> clock_;
    platform::async::Runtime* runtime_ = nullptr;
    lifecycle::DeviceLinkTimings timings_;
    RemoteCommandDispatch remote_dispatch_;
    std::shared_ptr<TimelineRelayInterestRegistry> timeline_interest_;
    platform::async::WatchSender<std::uint64_t> stop_signal_;

    mutable std::mutex server_url_mutex_;
    std::string server_url_;

    mutable std::mutex connection_mutex_;
    DeviceLinkConnectionState connection_;

    std::mutex event_listener_mutex_;
    std::optional<EventListener> event_listener_;

    std::mutex relay_rpc_tasks_mutex_;
    std::vector<platform::async::TaskHandle<>> relay_rpc_tasks_;

    std::mutex recent_disconnects_mutex_;
    std::vector<std::chrono::steady_clock::time_point> recent_disconnects_;

    std::atomic<std::uint64_t> stop_generation_{0};
    std::atomic<bool> relay_rpc_shutdown_{false};
};

// Its `create` makes the client above, handing relay requests to
// `remote_dispatch`; its `start` runs the relay connection loop of the
// registered client.
class RelayDeviceLinkClientFactory final : public DeviceLinkClientFactory {
public:
    explicit RelayDeviceLinkClientFactory(RemoteCommandDispatch remote_dispatch = {})
        : remote_dispatch_(std::move(remote_dispatch)) {}

    std::shared_ptr<DeviceLinkClient> create(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::string server_url) override;
    platform::async::Task<Result<void>> start(std::string server_url, std::shared_ptr<platform::shell::AppHandle> app,
                                              std::uint64_t transport_generation) override;

private:
    RemoteCommandDispatch remote_dispatch_;
};

} // namespace tovalo::services::device_link_client
