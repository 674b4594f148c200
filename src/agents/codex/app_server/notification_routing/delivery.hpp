// The path from the actor to one turn's reader: the reader's bounded channel,
// and an unbounded overflow queue so that what must not be lost waits there,
// in order, instead of stalling the actor.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "platform/async/channel.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>

namespace tovalo::agents::codex::app_server::notification_routing::delivery {

using types::notifications::CodexAppServerNotification;
using NotificationSender = platform::async::Sender<CodexAppServerNotification>;

// Every reader's notification channel holds this many.
inline constexpr std::size_t kTurnNotificationCapacity = 4096;

enum class RouteSendFailure { Full, Closed };

// The notification given back, and why.
struct RefusedNotification {
    RouteSendFailure reason;
    CodexAppServerNotification notification;
};

// Copies share the reader channel, the overflow queue and its count.
class TurnNotificationRoute {
public:
    // Starts the route's drain task on `rt`.
    static TurnNotificationRoute create(NotificationSender reader, platform::async::Runtime& rt);
    static TurnNotificationRoute create(NotificationSender reader) {
        return create(std::move(reader), platform::async::Runtime::global());
    }

    // Never overtakes a queued notification and never drops one for lack of
    // room; gives it back only when the reader is gone.
    std::expected<void, CodexAppServerNotification> send_reliably(CodexAppServerNotification notification);
    // Best effort: refused as full while anything waits in the overflow queue.
    std::expected<void, RefusedNotification> try_send(CodexAppServerNotification notification);

    // The reader closed or dropped its receiving end.
    bool is_closed() const;
    std::size_t overflow_count() const;

private:
    struct Shared;
    explicit TurnNotificationRoute(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

} // namespace tovalo::agents::codex::app_server::notification_routing::delivery
