#include "agents/codex/session/mapping.hpp"

#include "agents/codex/session/mapping_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::session::mapping {

CodexSessionMappingResolver::~CodexSessionMappingResolver() = default;

platform::async::Task<Result<CodexSessionMappingResolution>>
PlaceholderCodexSessionMappingResolver::resolve_codex_session_mapping(std::shared_ptr<platform::shell::AppHandle>,
                                                                      std::shared_ptr<db_utils::SettingsRepository>,
                                                                      std::string) {
    co_return Err(AppError::not_implemented(std::string(kCodexSessionsUnavailable)));
}

platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id) {
    std::shared_ptr<CodexSessionMappingResolver> resolver = app->try_state<CodexSessionMappingResolver>();
    if (!resolver) resolver = std::make_shared<PlaceholderCodexSessionMappingResolver>();
    auto resolved =
        co_await resolver->resolve_codex_session_mapping(std::move(app), std::move(settings), std::move(app_session_id));
    co_return resolved;
}

} // namespace tovalo::agents::codex::session::mapping
