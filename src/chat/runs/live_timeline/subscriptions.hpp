// The live timeline subscriptions of the windows: per webview at most one
// (session, thread) whose live rows it receives, under an id the page chose.
// A replacement registers itself as the webview's pending one before it loads
// the starting overlay and commits only if it is still pending then, so the
// latest request of a window wins however the loads overlap. Also owns the
// process-wide stream revision that orders every delivery to windows.
#pragma once

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
class Shell;
}

namespace tovalo::chat::runs::live_timeline::subscriptions {

// Keeps a followed child thread watched while the subscription lives.
using ChildThreadWatch = std::unique_ptr<agents::codex::turns::watched_threads::WatchedThreadClaim>;

struct DesktopLiveTimelineSubscription {
    std::string subscription_id;
    std::string app_session_id;
    std::string thread_id;  // the session itself when its own timeline is followed
    ChildThreadWatch child_thread_watch;
};

struct ChatLiveTimelineSubscriptionSnapshot {
    std::string subscription_id;
    std::optional<std::string> app_session_id;
    std::optional<std::string> thread_id;
    std::uint64_t stream_revision = 0;
    std::uint64_t timestamp = 0;
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot live_overlay;
};
nlohmann::ordered_json to_ordered_json(const ChatLiveTimelineSubscriptionSnapshot& snapshot);

inline constexpr std::size_t kSubscriptionIdLimit = 256;
inline constexpr std::size_t kSessionTextLimit = 1024;

// Increments the counter and returns the new value (the first is 1).
std::uint64_t next_desktop_stream_revision();
// The last revision handed out (0 before any).
std::uint64_t current_desktop_stream_revision();

// Trimmed, else INVALID_ARGUMENT_ERROR "{field} must not be empty" or
// "{field} exceeds the {limit}-byte limit".
Result<std::string> validate_live_subscription_text(std::string_view value, std::string_view field_name,
                                                    std::size_t byte_limit);

// Once per window: its destruction clears the label's subscription.
void register_desktop_live_timeline_window_cleanup(platform::shell::Shell& shell, std::string_view label);
bool has_desktop_live_timeline_window_cleanup(std::string_view label);
void register_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id);
void cancel_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id);
// Stores the subscription when the id is still the label's pending one.
bool commit_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id,
                                              DesktopLiveTimelineSubscription subscription);
bool clear_desktop_live_timeline_subscription_if_current(std::string_view label, std::string_view subscription_id);
bool clear_desktop_live_timeline_subscription_for_destroyed_webview(std::string_view label);

ChatLiveTimelineSubscriptionSnapshot snapshot_desktop_live_timeline_subscription(
    std::string subscription_id, std::string app_session_id, std::optional<std::string> thread_id,
    std::uint64_t stream_revision, db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot overlay);
ChatLiveTimelineSubscriptionSnapshot empty_live_timeline_subscription_snapshot(std::string subscription_id,
                                                                              std::uint64_t stream_revision);

// The two-phase replacement for the webview `label` of `shell`. No session:
// clears the label's subscription when it is `subscription_id`.
platform::async::Task<Result<ChatLiveTimelineSubscriptionSnapshot>> replace_chat_live_timeline_subscription(
    std::shared_ptr<platform::shell::Shell> shell, std::string label, std::string subscription_id,
    std::optional<std::string> app_session_id, std::optional<std::string> thread_id);

struct SubscriptionMatch {
    std::string webview_label;
    std::string subscription_id;
    bool operator==(const SubscriptionMatch&) const = default;
};
// Subscriptions of the payload's session whose thread is the payload's
// target thread, or whose (session, target) is a registered watched thread.
std::vector<SubscriptionMatch> matching_desktop_live_subscriptions(const platform::shell::AppHandle& app,
                                                                   const nlohmann::json& payload);
bool has_matching_desktop_live_subscription(const platform::shell::AppHandle& app, const nlohmann::json& payload);

// Trimmed text of a string member; none when missing, not a string or blank.
std::optional<std::string> non_empty_payload_text(const nlohmann::json& payload, std::string_view key);

#ifdef TOVALO_TEST_SEAMS
// For tests only: every subscription, pending replacement and clean-up is
// forgotten and the stream revision starts again at 0.
void reset_desktop_live_timeline_subscriptions_for_tests();
#endif

} // namespace tovalo::chat::runs::live_timeline::subscriptions
