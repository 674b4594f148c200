#include "services/device_link_client/relay/server_message_handler/snapshot_and_rpc.hpp"

#include "platform/async/cancellation.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/core/trace_context.hpp"
#include "services/device_link_client/relay/relay_rpc_response.hpp"
#include "services/device_link_client/relay/server_message_handler/relay_identity.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc {

namespace {

constexpr std::string_view kRpcLogTarget =
    "app::services::device_link_client::relay::server_message_handler::snapshot_and_rpc";
constexpr const char* kRelayRequestReceivedEvent = "relay-request-received";
constexpr const char* kBusyMessage = "Desktop is busy; retry the request shortly.";
constexpr const char* kTimedOutMessage = "Desktop request timed out.";

using core::types::RpcRequestPayload;
using platform::async::Task;
using remote_api::RpcRequest;
using remote_api::RpcResponse;
using remote_api::UserContext;
using ws_sender::DeviceLinkControlSender;

bool is_heavy(std::string_view method) {
    return std::find(kHeavyRelayRpcMethods.begin(), kHeavyRelayRpcMethods.end(), method) !=
           kHeavyRelayRpcMethods.end();
}

// The request's permit, held for the work it runs: a Git view of the request
// puts it down while it waits for its repository's lane or its git, and
// takes one again, after the requests that asked meanwhile, before it goes
// on. A stalled repository's callers so hold no permit another request's
// work could use. The request carries it, and whoever keeps a copy of the
// request (a dispatch's record) keeps it too: the permit's own end is the
// request's task's (end()), however its steps end.
class PermitForWork final : public platform::async::HeldForWork {
public:
    PermitForWork(platform::async::Semaphore& semaphore, platform::async::Permit permit)
        : semaphore_(semaphore), permit_(std::move(permit)) {}

    void put_down() override {
        std::lock_guard lock(mutex_);
        permit_.release();
    }

    Task<void> take_up() override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) co_return;
        }
        auto permit = co_await semaphore_.acquire();
        std::lock_guard lock(mutex_);
        // A closed semaphore (it never is) leaves the work to end without.
        if (permit && !ended_) permit_ = std::move(*permit);
    }

    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        permit_.release();
    }

private:
    platform::async::Semaphore& semaphore_;
    std::mutex mutex_;
    platform::async::Permit permit_;
    bool ended_ = false;
};

// Ends the request's permit with the frame that holds it.
class PermitEnd {
public:
    explicit PermitEnd(std::shared_ptr<PermitForWork> permit) : permit_(std::move(permit)) {}
    PermitEnd(const PermitEnd&) = delete;
    PermitEnd& operator=(const PermitEnd&) = delete;
    ~PermitEnd() { permit_->end(); }

private:
    std::shared_ptr<PermitForWork> permit_;
};

// The user context lives in this frame: when the time limit passes, the
// dispatch is dropped while it may still be ending, and must not refer to the
// caller's frame.
Task<RpcResponse> dispatch_as(RemoteCommandDispatch dispatch, RpcRequest request,
                              std::shared_ptr<platform::shell::AppHandle> app, UserContext user) {
    co_return co_await dispatch(std::move(request), std::move(app), user);
}

// The request's steps; `answered` is set before any response is queued.
Task<void> serve_relay_rpc_request(std::shared_ptr<platform::shell::AppHandle> app,
                                   DeviceLinkControlSender control_sender, const RpcRequestPayload& payload,
                                   RpcRequest request, const runtime::Span& span, const RelayRpcRunner& runner,
                                   bool& answered) {
    const auto& timings = runner.timings;
    auto permit = co_await acquire_relay_rpc_permit(payload.method, timings.permit_wait);
    if (!permit) {
        if (permit.error() == PermitRefusal::Busy) {
            answered = true;
            co_await relay_rpc_response::send_relay_rpc_error(std::move(control_sender), payload.client_id,
                                                              payload.id, "busy", kBusyMessage, span,
                                                              timings.response_admission);
        }
        co_return;
    }
    // Ends as its abort would: unanswered, the permit back.
    if (const auto client = runner.client.lock(); !client || client->relay_rpc_shutdown_marked()) co_return;

    auto user = co_await relay_identity::relay_rpc_user_context(app, payload);
    if (!user) {
        permit->release();
        answered = true;
        co_await relay_rpc_response::send_relay_rpc_error_response(std::move(user.error()), std::move(control_sender),
                                                                   payload.client_id, payload.id, "auth", span,
                                                                   timings.response_admission);
        co_return;
    }

    const auto limit = relay_rpc_dispatch_limit(payload.method, timings);
    auto held = std::make_shared<PermitForWork>(relay_rpc_semaphore_for_method(payload.method), std::move(*permit));
    request.held_for_work = held;
    std::optional<PermitEnd> permit_end(std::in_place, held);
    auto response = co_await platform::async::timeout(
        limit, dispatch_as(runner.dispatch, std::move(request), std::move(app), std::move(*user)));
    // A slow control channel must never hold up other requests' admission.
    permit_end.reset();
    answered = true;
    if (!response) {
        co_await relay_rpc_response::send_relay_rpc_error(std::move(control_sender), payload.client_id, payload.id,
                                                          "timeout", kTimedOutMessage, span,
                                                          timings.response_admission);
        co_return;
    }
    co_await relay_rpc_response::send_validated_relay_rpc_response(std::move(control_sender), payload,
                                                                   std::move(*response), span,
                                                                   timings.response_admission);
}

// A request's task begins only once the client tracks it: one that started
// at once could answer a request of a transport that is already ending.
Task<void> once_tracked(platform::async::OneshotReceiver<std::monostate> tracked, Task<void> request) {
    if (!co_await tracked.receive()) co_return;
    co_await std::move(request);
}

} // namespace

ServerErrorKind classify_server_error(std::string_view code) {
    const auto trimmed = utils::text::trim(code);
    if (trimmed == "eventPayloadTooLarge") return ServerErrorKind::EventRejected;
    if (trimmed == "invalidResume") return ServerErrorKind::ResumeInvalid;
    if (trimmed == "protocolUpdateRequired" || trimmed == "invalidRelayProtocolVersion")
        return ServerErrorKind::Incompatible;
    return ServerErrorKind::Other;
}

platform::async::Semaphore& relay_rpc_semaphore_for_method(std::string_view method) {
    // Never destroyed: requests of any runtime may still wait on them at exit.
    static auto* const heavy = new platform::async::Semaphore(kHeavyRelayRpcPermits);
    static auto* const light = new platform::async::Semaphore(kLightRelayRpcPermits);
    return is_heavy(method) ? *heavy : *light;
}

Task<std::expected<platform::async::Permit, PermitRefusal>> acquire_relay_rpc_permit(std::string method,
                                                                                       platform::async::Duration bound) {
    auto acquired = co_await relay_rpc_semaphore_for_method(method).acquire_for(bound);
    if (!acquired) co_return std::unexpected(PermitRefusal::Busy);
    if (!*acquired) co_return std::unexpected(PermitRefusal::Closed);
    co_return std::move(**acquired);
}

platform::async::Duration relay_rpc_dispatch_limit(std::string_view method, const lifecycle::RelayRpcTimings& timings) {
    return method == "run.chatLoad" || method == "run.chatLoadThread" ? timings.chat_load_dispatch : timings.dispatch;
}

Result<bool> handle_relay_rpc_request(const std::shared_ptr<platform::shell::AppHandle>& app,
                                      RpcRequestPayload payload, const DeviceLinkControlSender& control_sender) {
    LOG_DEBUG(kRpcLogTarget, "Received rpc.request from client {}: method={}", payload.client_id, payload.method);
    if (auto emitted = app->emit(kRelayRequestReceivedEvent, nlohmann::json{{"method", payload.method}}); !emitted) {
        LOG_WARN(kRpcLogTarget, "Failed to emit relay-request-received: {}", emitted.error().to_string());
    }
    // Nobody to address a response to.
    if (utils::text::trim(payload.client_id).empty()) {
        LOG_WARN(kRpcLogTarget, "Invalid client_id in relay request; dropping response");
        return false;
    }
    RpcRequest request{payload.method, payload.id, payload.idempotency_key, payload.params};
    auto client = std::dynamic_pointer_cast<RelayDeviceLinkClient>(app->try_state<DeviceLinkClient>());
    if (!client) return Err(AppError::network_error("Device link client state is unavailable"));

    auto span = runtime::Span::open("relay_rpc_dispatch", {{"correlation_id", payload.id},
                                                           {"rpc_method", payload.method},
                                                           {"source_client_id", payload.client_id}});
    (void)core::trace_context::set_remote_parent(span, payload.traceparent, payload.tracestate);
    RelayRpcRunner runner{client->timings().relay_rpc, client->remote_dispatch(), client};
    auto [tracked, started] = platform::async::oneshot<std::monostate>();
    auto task = platform::async::spawn_with_handle(
        client->runtime(),
        once_tracked(std::move(started), run_relay_rpc_request(app, control_sender, std::move(payload),
                                                               std::move(request), std::move(span),
                                                               std::move(runner))));
    // Dropped unsent, the signal ends the task before its first step.
    if (client->track_relay_rpc_task(std::move(task))) tracked.send(std::monostate{});
    return false;
}

Task<void> run_relay_rpc_request(std::shared_ptr<platform::shell::AppHandle> app,
                                 DeviceLinkControlSender control_sender, RpcRequestPayload payload,
                                 RpcRequest request, runtime::Span span, RelayRpcRunner runner) {
    bool answered = false;
    std::string failure;
    try {
        co_await serve_relay_rpc_request(std::move(app), control_sender, payload, std::move(request), span, runner,
                                         answered);
        co_return;
    } catch (const std::exception& e) {
        // An abort is the transport's end: nobody is left to answer.
        if (platform::async::is_cancellation(e)) throw;
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The steps' frame, and with it any permit, is gone by now.
    LOG_ERROR(kRpcLogTarget, "Relay request failed: method={}, id={}: {}", payload.method, payload.id, failure);
    if (answered) co_return;
    co_await relay_rpc_response::send_relay_rpc_error(
        std::move(control_sender), payload.client_id, payload.id, "internal",
        std::string(remote_api::kRequestFailedMessage), span,
        runner.timings.response_admission);
}

} // namespace tovalo::services::device_link_client::relay::server_message_handler::snapshot_and_rpc
