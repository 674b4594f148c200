// What a Codex send prepares before it reaches the app-server: the input
// items of the message, and the resolution of a requested thread to the
// session's mapping. The Codex turn sending registers its preparation in the
// application handle's shared state; until then a placeholder answers that
// each is not available yet.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::turns::send {

inline constexpr std::string_view kInputItemsUnavailable = "Building Codex input items is not available yet.";
inline constexpr std::string_view kSendMappingUnavailable = "Resolving the Codex thread of a session is not available yet.";

struct SendMapping {
    std::string thread_id;

    bool operator==(const SendMapping&) const = default;
};

// The mapping; none when the thread cannot be resolved ("missing"); or the
// failure text.
using SendMappingResolution = std::expected<std::optional<SendMapping>, std::string>;

class CodexSendPreparation {
public:
    virtual ~CodexSendPreparation();
    // The JSON array of app-server input items.
    virtual Result<nlohmann::json> build_app_server_input_items(
        const std::string& prompt_text, const std::optional<std::vector<std::string>>& image_paths,
        const std::optional<std::vector<nlohmann::json>>& attachments) = 0;
    virtual platform::async::Task<SendMappingResolution> resolve_send_mapping(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, std::string thread_id) = 0;
};

} // namespace tovalo::agents::codex::turns::send

namespace tovalo::agents::codex::turns::send::input_items {

// Through the registered preparation, else the placeholder.
Result<nlohmann::json> build_app_server_input_items(platform::shell::AppHandle& app, const std::string& prompt_text,
                                                    const std::optional<std::vector<std::string>>& image_paths,
                                                    const std::optional<std::vector<nlohmann::json>>& attachments);

} // namespace tovalo::agents::codex::turns::send::input_items

namespace tovalo::agents::codex::turns::send::mapping {

// Through the registered preparation, else the placeholder.
platform::async::Task<SendMappingResolution> resolve_send_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::string thread_id);

} // namespace tovalo::agents::codex::turns::send::mapping
