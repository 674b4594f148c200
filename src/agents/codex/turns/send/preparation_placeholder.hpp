// Stands in until the Codex turn sending builds input items and resolves
// session mappings.
#pragma once

#include "agents/codex/turns/send/preparation.hpp"

namespace tovalo::agents::codex::turns::send {

class PlaceholderCodexSendPreparation final : public CodexSendPreparation {
public:
    Result<nlohmann::json> build_app_server_input_items(
        const std::string& prompt_text, const std::optional<std::vector<std::string>>& image_paths,
        const std::optional<std::vector<nlohmann::json>>& attachments) override;
    platform::async::Task<SendMappingResolution> resolve_send_mapping(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string session_id, std::string thread_id) override;
};

} // namespace tovalo::agents::codex::turns::send
