// Stands in until the Codex session links resolve a session's link.
#pragma once

#include "agents/codex/session/mapping.hpp"

#include <string_view>

namespace tovalo::agents::codex::session::mapping {

inline constexpr std::string_view kCodexSessionsUnavailable = "Codex sessions are not available yet.";

class PlaceholderCodexSessionMappingResolver final : public CodexSessionMappingResolver {
public:
    platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string app_session_id) override;
};

} // namespace tovalo::agents::codex::session::mapping
