// Stands in until the Codex session links resolve and validate a session's
// link.
#pragma once

#include "agents/codex/session/mapping.hpp"

namespace tovalo::agents::codex::session::mapping {

class PlaceholderCodexSessionMappingService final : public CodexSessionMappingService {
public:
    platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string base_session_id) override;
    platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, CodexSessionMappingResolution resolution) override;
};

} // namespace tovalo::agents::codex::session::mapping
