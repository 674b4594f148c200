#include "services/device_link_client/relay/ws_sender.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::services::device_link_client::relay::ws_sender {

std::string_view to_string(ControlAdmissionError error) {
    switch (error) {
        case ControlAdmissionError::Closed: return "control channel is closed";
        case ControlAdmissionError::Full: return "control channel is full";
        case ControlAdmissionError::TimedOut: return "control channel admission timed out";
        case ControlAdmissionError::TransportFailed: return "control transport failed";
    }
    return "control transport failed";
}

ControlTransportFailure::ControlTransportFailure() : reported_(platform::async::watch_channel<bool>(false).first) {}

void ControlTransportFailure::report(std::string failure) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        failure_ = std::move(failure);
    }
    reported_.send(true);
}

std::optional<std::string> ControlTransportFailure::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

platform::async::Task<std::string> ControlTransportFailure::wait() const {
    auto changes = reported_.subscribe();
    for (;;) {
        if (auto recorded = failure()) co_return *recorded;
        // The record owns the only sender, so the watch never closes while it is awaited.
        (void)co_await changes.changed();
    }
}

std::pair<DeviceLinkControlSender, platform::async::Receiver<DeviceLinkControlSender::Message>>
DeviceLinkControlSender::control_channel(std::shared_ptr<ControlTransportFailure> failure) {
    auto [sender, receiver] = platform::async::channel<Message>(kControlQueueCapacity);
    return {DeviceLinkControlSender(std::move(sender), std::move(failure), std::make_shared<const int>(0)),
            std::move(receiver)};
}

platform::async::Task<std::expected<void, ControlAdmissionError>> DeviceLinkControlSender::send(Message message) {
    auto sent = co_await sender_.send(std::move(message));
    if (!sent) {
        failure_->report(std::string(to_string(ControlAdmissionError::Closed)));
        co_return std::unexpected(ControlAdmissionError::Closed);
    }
    co_return std::expected<void, ControlAdmissionError>{};
}

platform::async::Task<std::expected<void, ControlAdmissionError>> DeviceLinkControlSender::send_timeout(
    Message message, platform::async::Duration bound) {
    auto permit = co_await sender_.reserve(bound);
    ControlAdmissionError error = ControlAdmissionError::Closed;
    if (permit) {
        if (permit->send(std::move(message))) co_return std::expected<void, ControlAdmissionError>{};
    } else if (permit.error() == platform::async::Sender<Message>::ReserveError::TimedOut) {
        error = ControlAdmissionError::TimedOut;
    }
    failure_->report(std::string(to_string(error)));
    co_return std::unexpected(error);
}

} // namespace tovalo::services::device_link_client::relay::ws_sender
