// Announcements of child threads on their way to the observer that commits
// their exact history identity, and the first failure on that way. The chat
// send paths refuse to go on once a failure is recorded.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::client::session::descendant_sources {

using types::notifications::ThreadStarted;

inline constexpr std::size_t kDescendantSourceQueueCapacity = 256;

class DescendantSourceTracker {
public:
    // Offers the announcement without waiting; a full queue or a gone
    // observer records its failure, and the announcement no longer counts.
    void enqueue(platform::async::Sender<ThreadStarted>& sender, ThreadStarted started);
    // The observer has handled one announcement.
    void complete_one();
    // The first failure wins; later ones are dropped.
    void record_failure(std::string text);
    // APPLICATION_ERROR carrying the recorded text.
    std::optional<AppError> failure() const;

    std::size_t in_flight() const { return in_flight_.load(); }
    // Fires on the next change of the count.
    platform::async::OneshotReceiver<std::monostate> next_change();

private:
    void lower_and_wake();

    std::atomic<std::size_t> in_flight_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::vector<platform::async::OneshotSender<std::monostate>> waiters_;
};

} // namespace tovalo::agents::codex::app_server::client::session::descendant_sources
