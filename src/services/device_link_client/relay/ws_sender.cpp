/*
 * Carries control messages from many senders to the one task that writes a relay's WebSocket, and
 * stops that task once a failure is reported. A sender first takes room for its frame's bytes,
 * then a place among the queue's messages; the bytes travel with the message as a hold and go back
 * when the task takes it off the queue. A refused admission is also reported on the failure record
 * that senders and task share, so it ends the transport and not only the one message. Each round
 * of the task looks at the failure first, then at queued control messages, the event tick, and
 * last at binary frames.
 */
#include "services/device_link_client/relay/ws_sender.hpp"

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay/ws_sender/frame_sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace tovalo::services::device_link_client::relay::ws_sender {

namespace {

constexpr std::string_view kSenderLogTarget = "app::services::device_link_client::relay::ws_sender";
constexpr std::string_view kTransportFailedText = "control transport failed";

// Used by send_timeout and try_send; send reports the bare text of the error without this prefix.
std::string admission_failure(ControlAdmissionError error) {
    return fmt::format("control message admission failed: {}", to_string(error));
}

} // namespace

std::string_view to_string(ControlAdmissionError error) {
    switch (error) {
        case ControlAdmissionError::Closed: return "control channel is closed";
        case ControlAdmissionError::Full: return "control channel is full";
        case ControlAdmissionError::TimedOut: return "control channel admission timed out";
        case ControlAdmissionError::TransportFailed: return kTransportFailedText;
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return kTransportFailedText;
}

ControlTransportFailure::ControlTransportFailure() : reported_(platform::async::watch_channel<bool>(false).first) {}

// The order matters: the flag picks the one winning report, the text is stored, and only then are
// waiters woken, so that a woken waiter finds the text. Between the first two steps failed() is
// already true while reason() still gives the general text.
void ControlTransportFailure::report(std::string failure) {
    bool expected = false;
    if (!failed_.compare_exchange_strong(expected, true)) return;
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        // Copied so that the calls below run without the mutex; a listener may then call reason()
        // or remove_on_report() without locking it twice.
        for (auto& [id, listener] : listeners_) wake.push_back(listener);
    }
    reported_.send(true);
    for (auto& w : wake) w();
}

std::optional<std::string> ControlTransportFailure::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::string ControlTransportFailure::reason() const {
    std::lock_guard lock(mutex_);
    return failure_.value_or(std::string(kTransportFailedText));
}

platform::async::Task<std::string> ControlTransportFailure::wait() const {
    // Subscribed before the first look at the flag, so a report that lands between the look and
    // the wait still wakes this task.
    auto changes = reported_.subscribe();
    for (;;) {
        if (failed()) co_return reason();
        // The record owns the only sender, so the watch never closes while it is awaited.
        (void)co_await changes.changed();
    }
}

// A listener added after report() has copied the list is not called, so whoever registers must
// look at failed() afterwards as well.
std::uint64_t ControlTransportFailure::on_report(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const auto id = next_listener_++;
    listeners_.emplace(id, std::move(wake));
    return id;
}

// A report that has already copied the listener may still call it after this returns, so the
// callback must not rely on removal to end its use of what it captured.
void ControlTransportFailure::remove_on_report(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

ControlQueueBytes::ControlQueueBytes(std::size_t limit)
    : limit_(limit), released_(platform::async::watch_channel<std::uint64_t>(0).first) {}

// Testing size against the limit first keeps limit_ - size from wrapping below zero. With a limit
// of 8 MiB and 6 MiB queued, 2 MiB more is taken (6 > 6 is false) and 3 MiB is refused (6 > 5).
// With nothing queued any size is taken, since a frame above the limit could otherwise never be
// sent.
bool ControlQueueBytes::try_take(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (queued_ != 0 && (size > limit_ || queued_ > limit_ - size)) return false;
    queued_ += size;
    return true;
}

void ControlQueueBytes::give_back(std::size_t size) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // Clamped, so the count stops at zero instead of wrapping to a huge value that would
        // refuse later messages.
        queued_ -= std::min(size, queued_);
        // A running count instead of a flag gives each release a new value for the watch to carry,
        // even when several come close together.
        count = ++release_count_;
    }
    released_.send(count);
}

std::size_t ControlQueueBytes::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

// The old share moves into a local whose destructor gives it back at the end of the block, after
// the new share is in place. Assigning an empty hold is therefore how the sender task releases a
// message's bytes before the message itself goes.
ControlBytesHold& ControlBytesHold::operator=(ControlBytesHold&& other) noexcept {
    if (this != &other) {
        ControlBytesHold dropped(std::move(*this));
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ControlBytesHold::~ControlBytesHold() {
    // A hold that was moved from, or made empty, has no counter and gives nothing back, so one
    // share is returned once however often it was moved.
    if (bytes_) bytes_->give_back(size_);
}

namespace {

// The frame's text: what the sender task writes, and what the queue counts.
std::optional<std::string> frame_text(const DeviceLinkControlSender::Message& message) {
    // A message without text, be it the stop marker or one that fails to encode, counts as zero
    // bytes but still takes a place in the queue.
    if (std::holds_alternative<core::types::message::Shutdown>(message)) return std::nullopt;
    auto text = core::types::encode_message(message);
    if (!text) return std::nullopt;
    return std::move(*text);
}

} // namespace

std::pair<DeviceLinkControlSender, ControlReceiver> DeviceLinkControlSender::control_channel(
    std::shared_ptr<ControlTransportFailure> failure, std::size_t max_bytes) {
    auto [sender, receiver] = platform::async::channel<QueuedControlMessage>(kControlQueueCapacity);
    return {DeviceLinkControlSender(std::move(sender), std::move(failure),
                                    std::make_shared<ControlQueueBytes>(max_bytes), std::make_shared<const int>(0)),
            std::move(receiver)};
}

platform::async::Task<QueuedControlMessage> DeviceLinkControlSender::held(Message message,
                                                                          std::optional<std::string> text) {
    if (!text) text = frame_text(message);
    const std::size_t size = text ? text->size() : 0;
    // A copy of the pointer, used from here on in place of the member, keeps the counter alive
    // through the wait and ends up in the hold. The waiters have no turns: after a release,
    // whichever tries first and fits goes on.
    auto bytes = bytes_;
    // Subscribed before the first try: a release in between is not missed.
    auto releases = bytes->releases();
    while (!bytes->try_take(size)) (void)co_await releases.changed();
    co_return QueuedControlMessage{std::move(message), std::move(text), ControlBytesHold(std::move(bytes), size)};
}

std::optional<QueuedControlMessage> DeviceLinkControlSender::held_now(Message& message) {
    auto text = frame_text(message);
    const std::size_t size = text ? text->size() : 0;
    // On refusal the message has not been moved from and the caller still has it; it is moved out
    // only after its bytes are taken.
    if (!bytes_->try_take(size)) return std::nullopt;
    return QueuedControlMessage{std::move(message), std::move(text), ControlBytesHold(bytes_, size)};
}

platform::async::Task<std::expected<void, ControlAdmissionError>> DeviceLinkControlSender::send(Message message) {
    auto queued = co_await held(std::move(message), std::nullopt);
    auto sent = co_await sender_.send(std::move(queued));
    // The refused message's hold goes with it, so its bytes do not stay counted.
    if (!sent) {
        failure_->report(std::string(to_string(ControlAdmissionError::Closed)));
        co_return std::unexpected(ControlAdmissionError::Closed);
    }
    co_return std::expected<void, ControlAdmissionError>{};
}

platform::async::Task<std::expected<void, ControlAdmissionError>> DeviceLinkControlSender::send_timeout(
    Message message, platform::async::Duration bound, std::optional<std::string> text) {
    using Reserve = platform::async::Sender<QueuedControlMessage>::ReserveError;
    // One deadline covers both waits: with a bound of 5 s and 2 s spent waiting for bytes, 3 s are
    // left for a place in the queue. If the first wait used up the bound, the remainder is held at
    // zero and does not go negative.
    auto clock = co_await platform::async::current_clock();
    const auto deadline = clock->monotonic_now() + bound;
    // Stays Closed unless one of the two waits ran out of time; a refused reservation for another
    // reason and a failed send on the permit both end here.
    ControlAdmissionError error = ControlAdmissionError::Closed;
    // Room by bytes first, then by count, both within the one bound.
    auto queued = co_await platform::async::timeout(bound, held(std::move(message), std::move(text)));
    if (!queued) {
        error = ControlAdmissionError::TimedOut;
    } else {
        const auto left = std::max<platform::async::Duration>(deadline - clock->monotonic_now(),
                                                              platform::async::Duration::zero());
        auto permit = co_await sender_.reserve(left);
        if (permit) {
            if (permit->send(std::move(*queued))) co_return std::expected<void, ControlAdmissionError>{};
        } else if (permit.error() == Reserve::TimedOut) {
            error = ControlAdmissionError::TimedOut;
        }
    }
    // A timeout counts as a failure of the whole transport: the sender task stops when it sees the
    // report, so trying again on the same queue does not help.
    failure_->report(admission_failure(error));
    co_return std::unexpected(error);
}

// Full is as final as Closed, because either is reported and stops the sender task. It can come
// from the byte limit or from the message count.
std::expected<void, ControlAdmissionError> DeviceLinkControlSender::try_send(Message message) {
    using TrySend = platform::async::Sender<QueuedControlMessage>::TrySendError;
    auto queued = held_now(message);
    ControlAdmissionError error = ControlAdmissionError::Full;
    if (queued) {
        auto sent = sender_.try_send(std::move(*queued));
        if (sent) return {};
        if (sent.error() != TrySend::Full) error = ControlAdmissionError::Closed;
    } else if (sender_.is_closed()) {
        error = ControlAdmissionError::Closed;
    }
    failure_->report(admission_failure(error));
    return std::unexpected(error);
}

platform::async::Task<void> DeviceLinkControlSender::closed() {
    // The coroutine waits on its own copy, so the wait does not depend on this object's member
    // once it has begun.
    auto sender = sender_;
    co_await sender.closed();
}

namespace {

using platform::async::Receiver;
using platform::async::ReceiverSource;
using platform::async::SelectSource;

// The failure record as one of the sender task's wake-ups.
class FailureSource final : public SelectSource {
public:
    explicit FailureSource(ControlTransportFailure& failure) : failure_(failure) {}
    // Takes nothing away: once a failure is reported, this source stays ready. It keeps only a
    // reference, so the record must outlive it, which the sender task's state sees to.
    bool try_take() override { return failure_.failed(); }
    std::uint64_t on_change(std::function<void()> wake) override { return failure_.on_report(std::move(wake)); }
    void remove_on_change(std::uint64_t id) override { failure_.remove_on_report(id); }

private:
    ControlTransportFailure& failure_;
};

// Lives in the frame of sender_task and is lent to run_sender by reference, so the failure record
// is still at hand when an exception leaves the loop.
struct SenderState {
    platform::net::WebSocketWriter writer;
    ControlReceiver control;
    std::shared_ptr<ControlTransportFailure> failure;
    Receiver<std::vector<std::uint8_t>> binary;
    outbound_events::OutboundEventReceiver events;
    SenderTimings timings;
};

void log_failure_and_end(const ControlTransportFailure& failure) {
    LOG_ERROR(kSenderLogTarget, "Device link control transport failed: {}", failure.reason());
}

// The first tick after `now` on the grid that starts at `origin`: ticks
// missed while the task was busy are skipped, not caught up.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::time_point now,
                                                      platform::async::Duration period) {
    if (now < origin) return origin;
    // Whole periods passed, rounded down. With a period of 350 ms and now at 1000 ms after the
    // origin, 2 have passed and the next tick is at 1050; at exactly 700 it is also 1050, so the
    // result lies after now.
    const auto passed = (now - origin) / period;
    return origin + (passed + 1) * period;
}

platform::async::Task<void> run_sender(SenderState& s) {
    using frame_sender::send_control_message;
    auto clock = co_await platform::async::current_clock();
    const auto period = s.timings.event_tick;
    const auto deadline = s.timings.frame_write_deadline;
    // The first tick completes at once; events may go from now on.
    const auto origin = clock->monotonic_now();
    auto next_tick = origin + period;
    auto next_event_at = origin;

    FailureSource failure_source(*s.failure);
    ReceiverSource<QueuedControlMessage> control_source(s.control);
    ReceiverSource<std::vector<std::uint8_t>> binary_source(s.binary);
    bool control_open = true;
    bool binary_open = true;

    for (;;) {
        if (s.failure->failed()) {
            log_failure_and_end(*s.failure);
            co_return;
        }
        // Queued control messages go first, one by one, the failure checked before each.
        if (control_open) {
            if (auto message = s.control.try_recv()) {
                // Off the queue: its room is the next message's, as its place is.
                message->hold = {};
                if (!co_await send_control_message(s.writer, std::move(message->message), *s.failure, deadline,
                                                   std::move(message->text)))
                    co_return;
                // Back to the top, so a steady run of control messages holds back events and
                // binary frames until the queue is empty.
                continue;
            }
        }
        // Only the control and binary queues keep the task going; the event queue has no say in
        // it.
        if (!control_open && !binary_open) co_return;

        auto now = clock->monotonic_now();
        if (now >= next_tick) {
            next_tick = next_tick_after(origin, now, period);
            if (now >= next_event_at) {
                const auto start = now;
                if (!co_await frame_sender::send_next_authorized_event(s.writer, s.events, deadline)) co_return;
                const auto after = clock->monotonic_now();
                // A write from 350 to 550 ms took 200, so the next event waits until 1150: the
                // ticks at 700 and 1050 pass without one and the tick at 1400 may send. A slow
                // connection thus leaves at least three quarters of the time for other frames.
                next_event_at = after + 3 * (after - start);
            }
            continue;
        }

        // In rank order: the failure, a control message, then a binary frame; the tick is the bound.
        std::array<SelectSource*, 3> all{};
        // Maps a place in the shortened list back to its source, since closed queues are left out.
        // With control closed the list is failure and binary, kinds is 0 and 2, and a pick of 1
        // means a binary frame.
        std::array<int, 3> kinds{};
        std::size_t count = 0;
        all[count] = &failure_source;
        kinds[count++] = 0;
        if (control_open) {
            all[count] = &control_source;
            kinds[count++] = 1;
        }
        if (binary_open) {
            all[count] = &binary_source;
            kinds[count++] = 2;
        }
        const auto picked = co_await platform::async::select_in_order(
            std::span<SelectSource* const>(all.data(), count), next_tick - now);
        // Nothing became ready before the tick; the next round reads the clock again and handles
        // it.
        if (!picked) continue;
        switch (kinds[*picked]) {
            case 0:
                log_failure_and_end(*s.failure);
                co_return;
            case 1: {
                auto message = control_source.take();
                if (!message) {
                    // The end of one queue does not end the task: the loop goes on with the other
                    // and leaves this one out of later waits.
                    control_open = false;
                    break;
                }
                message->hold = {};
                if (!co_await send_control_message(s.writer, std::move(message->message), *s.failure, deadline,
                                                   std::move(message->text)))
                    co_return;
                break;
            }
            default: {
                auto bytes = binary_source.take();
                if (!bytes) {
                    binary_open = false;
                    break;
                }
                // Read before the bytes are moved into the frame, for the log line after the
                // write.
                const auto size = bytes->size();
                if (!co_await frame_sender::send_websocket_frame(s.writer, frame_sender::BinaryFrame{std::move(*bytes)},
                                                                 frame_sender::kBinaryLabel, deadline))
                    co_return;
                LOG_DEBUG(kSenderLogTarget, "WebSocket: sent {} bytes as binary frame", size);
                break;
            }
        }
    }
}

platform::async::Task<void> sender_task(SenderState state) {
    try {
        co_await run_sender(state);
    } catch (const std::exception& e) {
        // An aborted task is passed on as cancelled and is neither logged nor reported as a
        // failure. Other exceptions are reported, so that those who wait on the record learn why
        // the transport ended.
        if (platform::async::is_cancellation(e)) throw;
        LOG_ERROR(kSenderLogTarget, "Device link sender task failed: {}", e.what());
        state.failure->report(fmt::format("sender task failed: {}", e.what()));
    } catch (...) {
        LOG_ERROR(kSenderLogTarget, "Device link sender task failed with an unknown exception");
        state.failure->report("sender task failed");
    }
    LOG_DEBUG(kSenderLogTarget, "WebSocket sender task terminated");
    // Leaving drops the writer and every receiving end: the control queue
    // refuses further messages and the outbound queue closes and clears.
}

} // namespace

platform::async::TaskHandle<> spawn_sender_task(platform::async::Runtime& runtime, platform::net::WebSocketWriter writer,
                                              ControlReceiver control, std::shared_ptr<ControlTransportFailure> failure,
                                              Receiver<std::vector<std::uint8_t>> binary,
                                              outbound_events::OutboundEventReceiver events, SenderTimings timings) {
    return platform::async::spawn_with_handle(
        runtime, sender_task(SenderState{std::move(writer), std::move(control), std::move(failure), std::move(binary),
                                         std::move(events), timings}));
}

} // namespace tovalo::services::device_link_client::relay::ws_sender
