// The control side of one relay transport: its bounded queue of control
// messages (registration, heartbeats, responses, pongs, the stop marker) and
// the record of the first failure that ends the transport.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "services/device_link_client/core/types.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::services::device_link_client::relay::ws_sender {

inline constexpr std::size_t kControlQueueCapacity = 1024;

enum class ControlAdmissionError { Closed, Full, TimedOut, TransportFailed };

// "control channel is closed", "control channel is full", "control channel
// admission timed out", "control transport failed".
std::string_view to_string(ControlAdmissionError error);

// Shared by everything that feeds one transport; the first report wins.
class ControlTransportFailure {
public:
    ControlTransportFailure();

    // Records `failure` unless one was recorded before (later reports are
    // dropped) and wakes the transport's sender.
    void report(std::string failure);
    std::optional<std::string> failure() const;
    // Completes with the recorded failure, at once when there is one.
    platform::async::Task<std::string> wait() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    platform::async::WatchSender<bool> reported_;
};

class DeviceLinkControlSender {
public:
    using Message = core::types::DeviceLinkMessage;

    // A new control queue of kControlQueueCapacity for one transport and its
    // receiving end; failures of the senders are reported to `failure`.
    static std::pair<DeviceLinkControlSender, platform::async::Receiver<Message>> control_channel(
        std::shared_ptr<ControlTransportFailure> failure);

    // Waits while the queue is full (the caller bounds the wait). A closed
    // queue reports "control channel is closed" on the failure record.
    platform::async::Task<std::expected<void, ControlAdmissionError>> send(Message message);
    // At most `bound`; a closed queue or a deadline that passes is reported
    // on the failure record.
    platform::async::Task<std::expected<void, ControlAdmissionError>> send_timeout(Message message,
                                                                                   platform::async::Duration bound);

    const std::shared_ptr<ControlTransportFailure>& failure() const { return failure_; }

    // The same queue.
    bool operator==(const DeviceLinkControlSender& other) const { return queue_identity_ == other.queue_identity_; }

private:
    DeviceLinkControlSender(platform::async::Sender<Message> sender, std::shared_ptr<ControlTransportFailure> failure,
                            std::shared_ptr<const int> identity)
        : sender_(std::move(sender)), failure_(std::move(failure)), queue_identity_(std::move(identity)) {}

    platform::async::Sender<Message> sender_;
    std::shared_ptr<ControlTransportFailure> failure_;
    // Made once per queue and shared by every copy of its senders.
    std::shared_ptr<const int> queue_identity_;
};

} // namespace tovalo::services::device_link_client::relay::ws_sender
