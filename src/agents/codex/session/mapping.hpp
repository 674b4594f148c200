// The Codex link of an app session as every history load, send and listing
// reads it. Resolving it belongs to the Codex session links, which register
// their resolver in the application handle's shared state; until then a
// placeholder answers that Codex sessions are not available yet.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::session::mapping {

// A session without a link resolves to one without a thread.
struct CodexSessionMappingResolution {
    std::optional<std::string> profile_id;
    std::optional<std::string> codex_thread_id;  // the root thread
    std::optional<std::string> rollout_path;
    std::optional<std::string> status;  // "available" or "profile_required"

    bool operator==(const CodexSessionMappingResolution&) const = default;
};

class CodexSessionMappingResolver {
public:
    virtual ~CodexSessionMappingResolver();
    virtual platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
        std::string app_session_id) = 0;
};

// Through the registered resolver, else the placeholder.
platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id);

} // namespace tovalo::agents::codex::session::mapping
