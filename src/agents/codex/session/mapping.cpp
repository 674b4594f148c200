#include "agents/codex/session/mapping.hpp"

#include "agents/codex/session/mapping_placeholder.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <system_error>
#include <utility>

namespace tovalo::agents::codex::session::mapping {

namespace {

std::shared_ptr<CodexSessionMappingService> session_mapping_service_of(const platform::shell::AppHandle& app) {
    auto service = app.try_state<CodexSessionMappingService>();
    if (!service) service = std::make_shared<PlaceholderCodexSessionMappingService>();
    return service;
}

AppError codex_sessions_unavailable() { return AppError::not_implemented(std::string(kCodexSessionsUnavailable)); }

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Strictly inside: the folder itself is no rollout file.
bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

} // namespace

CodexSessionMappingService::~CodexSessionMappingService() = default;

platform::async::Task<Result<CodexSessionMappingResolution>>
PlaceholderCodexSessionMappingService::resolve_codex_session_mapping(std::shared_ptr<db_utils::SettingsRepository>,
                                                                      std::string) {
    co_return Err(codex_sessions_unavailable());
}

platform::async::Task<Result<CodexSessionMappingResolution>>
PlaceholderCodexSessionMappingService::validate_codex_session_mapping(std::shared_ptr<db_utils::SettingsRepository>,
                                                                       CodexSessionMappingResolution) {
    co_return Err(codex_sessions_unavailable());
}

platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string base_session_id) {
    auto service = session_mapping_service_of(*app);
    auto resolved = co_await service->resolve_codex_session_mapping(std::move(settings), std::move(base_session_id));
    co_return resolved;
}

platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution) {
    auto service = session_mapping_service_of(*app);
    auto validated = co_await service->validate_codex_session_mapping(std::move(settings), std::move(resolution));
    co_return validated;
}

bool rollout_path_is_owned_by_runtime(const std::filesystem::path& rollout_path,
                                      const std::filesystem::path& codex_home) {
    const auto path = canonical_or_none(rollout_path);
    if (!path) return false;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        const auto root = canonical_or_none(codex_home / folder);
        if (root && path_lies_under(*path, *root)) return true;
    }
    return false;
}

} // namespace tovalo::agents::codex::session::mapping
