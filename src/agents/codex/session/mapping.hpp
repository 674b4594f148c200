// The link between an app session and its Codex thread as a send reads it,
// and the check that it can be sent on. Both belong to the Codex session
// links, which register their service in the application handle's shared
// state; until then a placeholder answers that Codex sessions are not
// available yet. Whether a rollout file lies in a runtime's own Codex folders
// is decided here too.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::session::mapping {

inline constexpr std::string_view kCodexSessionsUnavailable = "Codex sessions are not available yet.";

// A session without a link resolves to one without a thread.
struct CodexSessionMappingResolution {
    std::optional<std::string> profile_id;
    std::optional<std::string> codex_thread_id;  // the session's root thread
    std::optional<std::string> rollout_path;
    std::optional<std::string> status;  // "available" or "profile_required"

    bool operator==(const CodexSessionMappingResolution&) const = default;
};

class CodexSessionMappingService {
public:
    virtual ~CodexSessionMappingService();
    // Fails with a database error.
    virtual platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string base_session_id) = 0;
    // The resolution checked for sending, possibly after claiming a recovered
    // link for the selected profile.
    virtual platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, CodexSessionMappingResolution resolution) = 0;
};

// Each through the registered service, else the placeholder.
platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string base_session_id);
platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution);

// True when the canonical path lies under the canonical "sessions" or
// "archived_sessions" folder of `codex_home`; false when any of them cannot
// be canonicalised (a missing file or folder included).
bool rollout_path_is_owned_by_runtime(const std::filesystem::path& rollout_path,
                                      const std::filesystem::path& codex_home);

} // namespace tovalo::agents::codex::session::mapping
