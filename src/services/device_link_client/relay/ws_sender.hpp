// The sending side of one relay transport: its bounded queue of control
// messages (registration, heartbeats, responses, pongs, the revocation and
// the stop marker), the record of the first failure that ends the transport,
// and the sender task, the transport's only writer of the WebSocket.
//
// The sender task writes queued control messages first, one after another;
// desktop events only on the ticks of a short interval, at most one a tick
// and not before a pause of three times the previous event write has
// passed; raw byte payloads as binary frames. Every frame is written under a
// deadline. The task ends at the first failed write, at the stop marker,
// after a remote-access revocation, when a failure is reported, or once its
// control and binary queues have lost every sender (the transport is gone).
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"
#include "services/device_link_client/core/types.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::net {
class WebSocketWriter;
}

namespace tovalo::services::device_link_client::relay::outbound_events {
class OutboundEventReceiver;
}

namespace tovalo::services::device_link_client::relay::ws_sender {

inline constexpr std::size_t kControlQueueCapacity = 1024;
// The bytes the frames waiting in one control queue may take together. A
// relay that stops reading holds at most this much of the desktop (beside
// what its socket holds), the 8 MiB of one full timeline answer: a message
// that does not fit waits, or is refused, as one that finds the queue full.
// One larger message (a session snapshot) is let into an empty queue alone.
inline constexpr std::size_t kControlQueueMaxBytes = std::size_t{8} * 1024 * 1024;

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
    bool failed() const { return failed_.load(); }
    std::optional<std::string> failure() const;
    // The recorded failure, or "control transport failed" while its text is
    // not stored yet (or nothing was reported).
    std::string reason() const;
    // Completes with the recorded failure, at once when there is one.
    platform::async::Task<std::string> wait() const;

    // Calls `wake` (on the reporting thread, outside the record's lock) once
    // the failure is reported; for a task that waits on this beside other
    // sources.
    std::uint64_t on_report(std::function<void()> wake);
    void remove_on_report(std::uint64_t id);

private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::map<std::uint64_t, std::function<void()>> listeners_;
    std::uint64_t next_listener_ = 1;
    platform::async::WatchSender<bool> reported_;
};

// The bytes of the frames waiting in one control queue.
class ControlQueueBytes {
public:
    explicit ControlQueueBytes(std::size_t limit);

    // Takes `size` when it fits under the limit, or when nothing is queued.
    bool try_take(std::size_t size);
    void give_back(std::size_t size);
    std::size_t queued() const;
    // Changes at every give_back.
    platform::async::WatchReceiver<std::uint64_t> releases() const { return released_.subscribe(); }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t queued_ = 0;
    std::uint64_t release_count_ = 0;
    platform::async::WatchSender<std::uint64_t> released_;
};

// A queued message's share of the queue's bytes, given back when it goes.
class ControlBytesHold {
public:
    ControlBytesHold() = default;
    ControlBytesHold(std::shared_ptr<ControlQueueBytes> bytes, std::size_t size)
        : bytes_(std::move(bytes)), size_(size) {}
    ControlBytesHold(ControlBytesHold&& other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    ControlBytesHold& operator=(ControlBytesHold&& other) noexcept;
    ControlBytesHold(const ControlBytesHold&) = delete;
    ControlBytesHold& operator=(const ControlBytesHold&) = delete;
    ~ControlBytesHold();

private:
    std::shared_ptr<ControlQueueBytes> bytes_;
    std::size_t size_ = 0;
};

// One message in a control queue: the message, its frame's text when it has
// one (the stop marker has none) and the bytes it holds until the sender
// task takes it off the queue.
struct QueuedControlMessage {
    core::types::DeviceLinkMessage message;
    std::optional<std::string> text;
    ControlBytesHold hold;
};

using ControlReceiver = platform::async::Receiver<QueuedControlMessage>;

class DeviceLinkControlSender {
public:
    using Message = core::types::DeviceLinkMessage;

    // A new control queue of kControlQueueCapacity messages and
    // kControlQueueMaxBytes (`max_bytes`) for one transport and its receiving
    // end; failures of the senders are reported to `failure`.
    static std::pair<DeviceLinkControlSender, ControlReceiver> control_channel(
        std::shared_ptr<ControlTransportFailure> failure, std::size_t max_bytes = kControlQueueMaxBytes);

    // The bytes of the frames queued now.
    std::size_t queued_bytes() const { return bytes_->queued(); }

    // Waits while the queue is full, by count or by bytes (the caller bounds
    // the wait). A closed queue reports "control channel is closed" on the
    // failure record.
    platform::async::Task<std::expected<void, ControlAdmissionError>> send(Message message);
    // At most `bound`. A closed queue or a deadline that passes is reported
    // on the failure record as "control message admission failed: {}".
    // `text`: the message's frame text when the caller made it already.
    platform::async::Task<std::expected<void, ControlAdmissionError>> send_timeout(
        Message message, platform::async::Duration bound, std::optional<std::string> text = std::nullopt);
    // Only when there is room now; Full or Closed are reported as
    // "control message admission failed: {}" (the caller logs its own line).
    std::expected<void, ControlAdmissionError> try_send(Message message);

    // The transport's sender task has ended (its end of the queue is gone).
    bool is_closed() const { return sender_.is_closed(); }
    // Completes once it has.
    platform::async::Task<void> closed();

    const std::shared_ptr<ControlTransportFailure>& failure() const { return failure_; }

    // The same queue.
    bool operator==(const DeviceLinkControlSender& other) const { return queue_identity_ == other.queue_identity_; }

private:
    DeviceLinkControlSender(platform::async::Sender<QueuedControlMessage> sender,
                            std::shared_ptr<ControlTransportFailure> failure, std::shared_ptr<ControlQueueBytes> bytes,
                            std::shared_ptr<const int> identity)
        : sender_(std::move(sender)), failure_(std::move(failure)), bytes_(std::move(bytes)),
          queue_identity_(std::move(identity)) {}

    // The message with its text (made here when none is given) and its bytes once they fit.
    platform::async::Task<QueuedControlMessage> held(Message message, std::optional<std::string> text);
    // The same only when they fit now.
    std::optional<QueuedControlMessage> held_now(Message& message);

    platform::async::Sender<QueuedControlMessage> sender_;
    std::shared_ptr<ControlTransportFailure> failure_;
    std::shared_ptr<ControlQueueBytes> bytes_;
    // Made once per queue and shared by every copy of its senders.
    std::shared_ptr<const int> queue_identity_;
};

struct SenderTimings {
    platform::async::Duration event_tick = std::chrono::milliseconds(350);
    platform::async::Duration frame_write_deadline = std::chrono::seconds(10);
};

// Starts the sender task of one transport on `runtime`. It owns the socket's
// writing half and the receiving ends of the transport's queues; when it
// ends, dropping the event receiver closes and clears the outbound queue.
platform::async::TaskHandle<> spawn_sender_task(platform::async::Runtime& runtime, platform::net::WebSocketWriter writer,
                                              ControlReceiver control,
                                              std::shared_ptr<ControlTransportFailure> failure,
                                              platform::async::Receiver<std::vector<std::uint8_t>> binary,
                                              outbound_events::OutboundEventReceiver events,
                                              SenderTimings timings = {});

} // namespace tovalo::services::device_link_client::relay::ws_sender
