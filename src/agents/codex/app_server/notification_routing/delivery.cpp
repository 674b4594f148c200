/*
 * Sends a turn's notifications to its reader either directly or through an unbounded overflow
 * queue that a spawned task empties into the same bounded channel. The shared atomic count picks
 * the path: while it is above zero direct sends stop, so a later notification cannot pass one
 * still queued.
 */
#include "agents/codex/app_server/notification_routing/delivery.hpp"

namespace tovalo::agents::codex::app_server::notification_routing::delivery {

using platform::async::Task;

struct TurnNotificationRoute::Shared {
    NotificationSender reader;
    platform::async::UnboundedSender<CodexAppServerNotification> overflow;
    // Accepted into the overflow queue and not yet forwarded or dropped: while
    // it is not zero an older reliable notification is still on its way.
    std::shared_ptr<std::atomic<std::size_t>> overflow_count;
};

namespace {

// Forwards the overflow queue into the reader channel, waiting for room; ends
// when the route is gone and the queue empty, or when the reader is gone.
Task<void> drain_reliable_notifications(NotificationSender reader,
                                        platform::async::Receiver<CodexAppServerNotification> overflow,
                                        std::shared_ptr<std::atomic<std::size_t>> count) {
    for (;;) {
        std::optional<CodexAppServerNotification> next = co_await overflow.recv();
        if (!next) co_return;
        auto sent = co_await reader.send(std::move(*next));
        // Lowered only after the send has finished: a notification the task holds while it waits
        // for room still counts, so newer ones keep queuing behind it.
        count->fetch_sub(1);
        if (!sent) break;
    }
    // The one that failed is already counted off. Closing first keeps new entries out while the
    // rest are dropped and the count returns to zero.
    overflow.close();
    while (auto dropped = overflow.try_recv()) count->fetch_sub(1);
}

} // namespace

TurnNotificationRoute TurnNotificationRoute::create(NotificationSender reader, platform::async::Runtime& rt) {
    auto [overflow_sender, overflow_receiver] = platform::async::unbounded_channel<CodexAppServerNotification>();
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    // The task gets its own reader and count but not Shared, so the overflow sender goes with the
    // last route copy and recv can end.
    platform::async::spawn(rt, drain_reliable_notifications(reader, std::move(overflow_receiver), count));
    return TurnNotificationRoute(
        std::make_shared<Shared>(Shared{std::move(reader), std::move(overflow_sender), std::move(count)}));
}

std::expected<void, CodexAppServerNotification> TurnNotificationRoute::send_reliably(
    CodexAppServerNotification notification) {
    if (shared_->overflow_count->load() == 0) {
        auto sent = shared_->reader.try_send_from(notification);
        if (sent) return {};
        if (sent.error() == NotificationSender::TrySendError::Closed) return std::unexpected(std::move(notification));
    }
    // Raised before queuing, or the drain task could lower it first and wrap the unsigned zero. A
    // full reader with count 0 leads here; the next call then sees 1 and skips the reader.
    shared_->overflow_count->fetch_add(1);
    if (shared_->overflow.send_from(notification)) return {};
    shared_->overflow_count->fetch_sub(1);
    return std::unexpected(std::move(notification));
}

std::expected<void, RefusedNotification> TurnNotificationRoute::try_send(CodexAppServerNotification notification) {
    // Answers Full even when the reader has closed, until the queue is counted off.
    if (shared_->overflow_count->load() != 0) {
        return std::unexpected(RefusedNotification{RouteSendFailure::Full, std::move(notification)});
    }
    auto sent = shared_->reader.try_send_from(notification);
    if (sent) return {};
    const auto reason = sent.error() == NotificationSender::TrySendError::Full ? RouteSendFailure::Full
                                                                                : RouteSendFailure::Closed;
    return std::unexpected(RefusedNotification{reason, std::move(notification)});
}

bool TurnNotificationRoute::is_closed() const { return shared_->reader.is_closed(); }

std::size_t TurnNotificationRoute::overflow_count() const { return shared_->overflow_count->load(); }

} // namespace tovalo::agents::codex::app_server::notification_routing::delivery
