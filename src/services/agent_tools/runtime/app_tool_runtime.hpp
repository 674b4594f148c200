// The program's app tool runtime: the offer of each turn, read from the
// settings and the secret store, and the dispatch of each call to the tool's
// handler by its exact name. Start-up installs it, together with the
// automatic mobile alert, with install_desktop_app_tools.
#pragma once

#include "services/agent_tools/runtime/mobile_alerts.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include <optional>
#include <string_view>

namespace tovalo::services::agent_tools {

inline constexpr std::string_view kGeminiKeyAccount = "gemini_api_key";
inline constexpr std::string_view kUnsupportedTool = "Unsupported Tovalo app tool.";

// The notification tool is offered; `frequent` picks its wording.
struct NotificationOffer {
    bool frequent = false;
};

// The tools in their fixed order and the sentence naming their features.
AppToolBundle build_app_capabilities(std::optional<NotificationOffer> notifications, bool gemini);

class DesktopAppToolRuntime final : public AppToolRuntime {
public:
    platform::async::Task<AppToolBundle> capabilities(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::shared_ptr<db_utils::SettingsRepository> settings) override;
    platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                                  nlohmann::json arguments,
                                                                  const route::AppToolRouting& routing) override;
};

// Installs the runtime above and the automatic mobile alert process-wide;
// the alerts start the device link with `repair_device_link` when a send fails.
void install_desktop_app_tools(mobile_notifications::DeviceLinkRepair repair_device_link);

} // namespace tovalo::services::agent_tools
