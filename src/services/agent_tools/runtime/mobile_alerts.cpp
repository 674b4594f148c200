#include "services/agent_tools/runtime/mobile_alerts.hpp"

#include "commands/settings/background_prefs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/device_link_client/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace tovalo::services::agent_tools::mobile_notifications {

namespace {

inline constexpr std::string_view kTarget = "app::services::agent_tools::mobile_notifications";

// NOTIFIED_ASYNC_ITEMS.
struct NotifiedAsyncItems {
    std::mutex mutex;
    NotifiedItems items;
};

struct InstalledRepair {
    std::mutex mutex;
    DeviceLinkRepair repair;
};

InstalledRepair& installed_repair() {
    static InstalledRepair installed;
    return installed;
}

DeviceLinkRepair current_repair() {
    auto& installed = installed_repair();
    std::lock_guard lock(installed.mutex);
    return installed.repair;
}

NotifiedAsyncItems& notified_async_items() {
    static NotifiedAsyncItems items;
    return items;
}

Result<void> attempt(const std::shared_ptr<platform::shell::AppHandle>& app, const AgentNotification& notification,
                     const route::AppToolRoute& route) {
    auto client = app->try_state<device_link_client::DeviceLinkClient>();
    if (!client) return Err(AppError::network_error("Device link client is not available"));
    return send_agent_notification_event(*client, notification, route);
}

platform::async::Task<void> alert_once(std::string item_id, AgentNotification notification, route::AppToolRoute route) {
    auto enabled = co_await notifications_enabled();
    bool send = false;
    {
        auto& notified = notified_async_items();
        std::lock_guard lock(notified.mutex);
        send = notified.items.should_notify(enabled && *enabled, item_id);
    }
    if (!send) co_return;
    auto sent = co_await emit_agent_notification_request(std::move(notification), std::move(route));
    if (!sent) LOG_WARN(kTarget, "Async agent message notification was not sent: {}", sent.error().to_string());
}

} // namespace

platform::async::Task<Result<bool>> notifications_enabled() {
    auto app = required_app_handle();
    if (!app) co_return Err(std::move(app).error());
    auto settings = (*app)->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return false;
    co_return co_await platform::async::spawn_blocking(
        [settings] { return commands::settings::read_bool_setting(*settings, commands::settings::kShowNotificationsKey); });
}

Result<void> send_agent_notification_event(device_link_client::DeviceLinkClient& client,
                                           const AgentNotification& notification, const route::AppToolRoute& route) {
    return client.admit_event_with_transport_recovery(kEventName, agent_notification_payload(notification, route),
                                                      false);
}

void install_device_link_repair(DeviceLinkRepair repair) {
    auto& installed = installed_repair();
    std::lock_guard lock(installed.mutex);
    installed.repair = std::move(repair);
}

platform::async::Task<Result<void>> emit_agent_notification_request(AgentNotification notification,
                                                                    route::AppToolRoute route) {
    auto app = platform::shell::global_app_handle();
    if (!app) {
        co_return Err(AppError::external_service_error("Tovalo app handle is not available for mobile notification"));
    }
    auto client = app->try_state<device_link_client::DeviceLinkClient>();
    if (!client) co_return Err(AppError::network_error("Device link client is not available"));
    auto first = send_agent_notification_event(*client, notification, route);
    if (first) co_return Result<void>{};
    LOG_WARN(kTarget, "Mobile notification send failed; repairing device link and retrying: {}",
             first.error().to_string());
    if (auto repair = current_repair()) {
        auto repaired = co_await repair(app);
        if (!repaired) co_return Err(std::move(repaired).error());
    }
    Result<void> last = Err(std::move(first).error());
    for (int retry = 0; retry < kSendRetries; ++retry) {
        co_await platform::async::sleep(kSendRetryDelay);
        last = attempt(app, notification, route);
        if (last) co_return Result<void>{};
    }
    co_return last;
}

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) {
    auto notification = parse_notification_tool_arguments(arguments);
    if (!notification) co_return tool_error_response(std::move(request_id), std::move(notification).error());
    auto enabled = co_await notifications_enabled();
    if (!enabled) co_return Err(std::move(enabled).error());
    if (!*enabled) co_return tool_error_response(std::move(request_id), std::string(kNotificationsOff));
    auto route = co_await routing.resolve();
    if (!route) co_return tool_error_response(std::move(request_id), std::move(route).error());
    auto sent = co_await emit_agent_notification_request(std::move(*notification), std::move(*route));
    if (!sent) {
        co_return tool_error_response(std::move(request_id), fmt::format("Mobile notification could not be requested: {}",
                                                                         sent.error().to_string()));
    }
    co_return tool_success_response(std::move(request_id), "Mobile notification requested.");
}

void DesktopAsyncAgentMessageNotifier::notify(AsyncAgentMessageNotice notice) {
    auto alert = async_message_alert(notice);
    if (!alert) return;
    platform::async::spawn(alert_once(std::move(notice.item_id), std::move(alert->first), std::move(alert->second)));
}

} // namespace tovalo::services::agent_tools::mobile_notifications
