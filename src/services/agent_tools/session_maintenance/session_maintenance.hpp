// What the agents' session tools share with the session commands (the one
// SessionRepository and SettingsRepository of the application), and the
// read-only agent tool "maintain_sessions": a guide to the session tables,
// the list of sessions and the resolution of one session with its links.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Row;
}
namespace tovalo::db_utils {
class SessionRepository;
class SettingsRepository;
struct CodexSessionLink;
}
namespace tovalo::runtime {
struct Session;
}
namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::session_maintenance {

inline constexpr std::string_view kToolName = "maintain_sessions";
inline constexpr std::uint32_t kDefaultLimit = 25;
inline constexpr std::uint32_t kMaxLimit = 200;
inline constexpr std::size_t kMaxProjectDirectoryChars = 4096;

// The repository registered in the application state at start-up; null
// before the database is wired.
std::shared_ptr<db_utils::SessionRepository> session_repo(const platform::shell::AppHandle& app);
std::shared_ptr<db_utils::SettingsRepository> settings_repo(const platform::shell::AppHandle& app);

struct MaintenanceRequest {
    std::string action;  // "guide", "listSessions" or "resolveSession"
    std::optional<std::string> project_directory;
    std::optional<std::string> target_session_id;
    std::optional<std::string> target_app_session_id;
    std::uint32_t limit = kDefaultLimit;

    bool operator==(const MaintenanceRequest&) const = default;
};

nlohmann::json tool_spec();
std::expected<MaintenanceRequest, std::string> parse_request(const nlohmann::json& arguments);

// The answer text; a failed read is its database error. Blocking reads run on
// the blocking pool.
platform::async::Task<Result<std::string>> run_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string calling_session_id, MaintenanceRequest request);

// Always a reply envelope. `routing` outlives the task.
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);

// The list query: the fixed select, one space and `tail`.
std::string session_list_sql(std::string_view tail);
Result<void> append_session_row(std::vector<std::string>& lines, const platform::sql::Row& row);
void append_session(std::vector<std::string>& lines, const runtime::Session& session);
void append_link(std::vector<std::string>& lines, std::string_view label,
                 const std::optional<db_utils::CodexSessionLink>& link);

} // namespace tovalo::services::agent_tools::session_maintenance
