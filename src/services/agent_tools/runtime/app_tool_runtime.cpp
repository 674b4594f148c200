#include "services/agent_tools/runtime/app_tool_runtime.hpp"

#include "chat/session_messages/tool/tool_declaration.hpp"
#include "commands/settings/background_prefs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"
#include "services/agent_tools/gemini_tools/gemini_tools.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"
#include "services/agent_tools/runtime/mobile_alerts.hpp"
#include "services/agent_tools/session_maintenance/session_maintenance.hpp"
#include "services/agent_tools/session_management/session_management.hpp"
#include "services/agent_tools/session_message/send_session_message.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/user_browser/declaration/declaration.hpp"
#include "services/agent_tools/user_browser/tool_call.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovalo::services::agent_tools {

namespace {

inline constexpr std::string_view kGuidance =
    "Find the tovalo tool for the task. Follow its instructions. For a video, give a brief. Its tool runs a worker.";

struct OfferSettings {
    std::optional<NotificationOffer> notifications;
    bool gemini = false;
};

// Blocking. Every failed read leaves its tools out.
OfferSettings read_offer_settings(const std::shared_ptr<platform::shell::AppHandle>& app,
                                  const std::shared_ptr<db_utils::SettingsRepository>& settings) {
    OfferSettings offer;
    if (settings && commands::settings::read_bool_setting(*settings, commands::settings::kShowNotificationsKey)) {
        NotificationOffer notifications;
        auto policy = settings->get_setting(commands::settings::kAgentNotificationPolicyKey);
        if (policy && *policy) {
            notifications.frequent = commands::settings::normal_agent_notification_policy(**policy) == "frequent";
        }
        offer.notifications = notifications;
    }
    if (app) {
        auto store = secure_storage::registered_store(*app);
        auto key = secure_storage::load_secret(store.get(), kGeminiKeyAccount);
        offer.gemini = key && gemini_tools::current_gemini_tools()->usable_key(*key).has_value();
    }
    return offer;
}

} // namespace

AppToolBundle build_app_capabilities(std::optional<NotificationOffer> notifications, bool gemini) {
    std::vector<nlohmann::json> tools;
    std::vector<std::string_view> features = {"Chrome browser control", "session management",
                                              "messages to other sessions"};
    tools.push_back(user_browser::spec::tool_spec());
    tools.push_back(session_maintenance::tool_spec());
    tools.push_back(session_management::tool_spec());
    tools.push_back(chat::session_messages::tool::tool_spec());
    if (notifications) {
        tools.push_back(mobile_notifications::tool_spec(notifications->frequent));
        features.push_back("mobile push notifications");
    }
    if (gemini) {
        const auto gemini_tools = gemini_tools::current_gemini_tools();
        tools.push_back(gemini_tools->speech_tool_spec());
        tools.push_back(gemini_tools->explainer_video_tool_spec());
        tools.push_back(gemini_tools->video_context_tool_spec());
        features.insert(features.end(), {"text-to-speech audio", "video analysis", "explainer videos"});
    }
    AppToolBundle bundle;
    bundle.description = fmt::format("Tovalo app tools for {}.", fmt::join(features, ", "));
    bundle.instructions = fmt::format("{} {}", bundle.description, kGuidance);
    bundle.tools = std::move(tools);
    return bundle;
}

platform::async::Task<AppToolBundle> DesktopAppToolRuntime::capabilities(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings) {
    if (app) remember_app_handle(app);
    auto offer = co_await platform::async::spawn_blocking(
        [app, settings] { return read_offer_settings(app, settings); });
    co_return build_app_capabilities(offer.notifications, offer.gemini);
}

platform::async::Task<Result<nlohmann::json>> DesktopAppToolRuntime::handle_tool_call(
    nlohmann::json request_id, std::string tool_name, nlohmann::json arguments, const route::AppToolRouting& routing) {
    if (tool_name == session_management::kToolName) {
        co_return co_await session_management::handle_tool_call(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == user_browser::spec::kToolName) {
        co_return co_await user_browser::handle_tool_call(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == session_maintenance::kToolName) {
        co_return co_await session_maintenance::handle_tool_call(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == "synthesize_speech") {
        // Held while the call runs: a test may install other tools meanwhile.
        const auto tools = gemini_tools::current_gemini_tools();
        co_return co_await tools->handle_speech(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == chat::session_messages::tool::kToolName) {
        co_return co_await send_session_message(std::move(request_id), routing, std::move(arguments));
    }
    if (tool_name == "extract_video_context") {
        const auto tools = gemini_tools::current_gemini_tools();
        co_return co_await tools->handle_video_context(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == "create_explainer_video") {
        const auto tools = gemini_tools::current_gemini_tools();
        co_return co_await tools->handle_explainer_video(std::move(request_id), std::move(arguments), routing);
    }
    if (tool_name == mobile_notifications::kToolName) {
        co_return co_await mobile_notifications::handle_tool_call(std::move(request_id), std::move(arguments),
                                                                  routing);
    }
    co_return tool_error_response(std::move(request_id), std::string(kUnsupportedTool));
}

void install_desktop_app_tools(mobile_notifications::DeviceLinkRepair repair_device_link) {
    set_app_tool_runtime(std::make_shared<DesktopAppToolRuntime>());
    mobile_notifications::install_device_link_repair(std::move(repair_device_link));
    worker_core::codex::set_codex_worker_table(worker_core::codex::WORKERS());
    mobile_notifications::install_async_agent_message_notifier(
        std::make_shared<mobile_notifications::DesktopAsyncAgentMessageNotifier>());
}

} // namespace tovalo::services::agent_tools
