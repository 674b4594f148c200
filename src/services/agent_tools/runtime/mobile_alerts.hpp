// The sending half of the mobile alerts: whether the user's setting allows
// them, the handler of "send_mobile_notification", the relay of one alert
// through the device link client with one repair of the link and up to eight
// retries, and the automatic alert's notifier with its once-per-item memory.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::services::device_link_client {
class DeviceLinkClient;
}

namespace tovalo::services::agent_tools::mobile_notifications {

inline constexpr std::string_view kNotificationsOff =
    "Desktop and phone notifications are turned off in Tovalo settings, so no alert was sent. Do not call this tool "
    "again unless the user turns them back on.";
inline constexpr int kSendRetries = 8;
inline constexpr std::chrono::milliseconds kSendRetryDelay{250};

// "show_notifications" is exactly "true"; a failed read is false. INTERNAL_ERROR
// "Tovalo app tools are not initialized yet." before the first offer.
platform::async::Task<Result<bool>> notifications_enabled();

// One attempt to hand the event to the client.
Result<void> send_agent_notification_event(device_link_client::DeviceLinkClient& client,
                                           const AgentNotification& notification, const route::AppToolRoute& route);

// The one way the device link is started (app_setup::device_link::initialize_connection),
// which start-up owns above this layer: installed with the app tools. Until
// then a failed send gets no start-up of the link, only the further attempts.
using DeviceLinkRepair =
    std::function<platform::async::Task<Result<void>>(std::shared_ptr<platform::shell::AppHandle>)>;
void install_device_link_repair(DeviceLinkRepair repair);

// The first attempt, then on failure one device link start-up and up to eight
// further attempts 250 ms apart; the last attempt's error.
platform::async::Task<Result<void>> emit_agent_notification_request(AgentNotification notification,
                                                                    route::AppToolRoute route);

// The tool's handler. `routing` outlives the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

// The automatic alert: one detached task per notice that makes an alert.
class DesktopAsyncAgentMessageNotifier final : public AsyncAgentMessageNotifier {
public:
    void notify(AsyncAgentMessageNotice notice) override;
};

} // namespace tovalo::services::agent_tools::mobile_notifications
