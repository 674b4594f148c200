// Reads and creates rows of the `sessions` table and maps them to the runtime
// session records. Keeps no cache and no lock: atomicity comes from SQLite
// (a transaction per insert, "BEGIN IMMEDIATE" plus a compare-and-swap on the
// project directory per update). Synchronous and thread-safe; async callers
// run it on the blocking pool.
#pragma once

#include "db_utils/task_history_operations.hpp"
#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
class Row;
} // namespace tovalo::platform::sql

namespace tovalo::db_utils {

// ---- row mapping ----

// Columns are read in a fixed order and the first failure decides the error:
// an unreadable column is the SQL layer's error, an unknown title source or
// agent a DATABASE_ERROR naming the stored text.
Result<runtime::SessionSummary> row_to_session_summary(const platform::sql::Row& row);
Result<runtime::Session> row_to_session(const platform::sql::Row& row);
// Maps every row; an invalid one is logged and left out.
std::vector<runtime::Session> rows_to_sessions(const std::vector<platform::sql::Row>& rows);
void log_invalid_session_row(const platform::sql::Row& row, const AppError& error);

struct SessionPage {
    std::int64_t total = 0;
    std::vector<runtime::Session> sessions;
};

// What a missing-workspace recovery did: each list sorted ascending, bytewise.
struct MissingWorkspacesRecovery {
    std::vector<std::string> moved_session_ids;
    std::vector<std::string> skipped_running_session_ids;

    bool operator==(const MissingWorkspacesRecovery&) const = default;
};

// {"movedSessionIds", "skippedRunningSessionIds"} in that order, compact.
std::string to_json_text(const MissingWorkspacesRecovery& recovery);
nlohmann::json to_json_value(const MissingWorkspacesRecovery& recovery);

struct InitializedChatSettings {
    runtime::Session session;
    bool applied = false;
};

class SessionRepository final : public TaskHistoryOperations {
public:
    explicit SessionRepository(std::shared_ptr<platform::sql::Pool> pool) : pool_(std::move(pool)) {}

    const std::shared_ptr<platform::sql::Pool>& pool() const { return pool_; }

    // Reads. A single read fails on an invalid row; lists skip and log it.
    Result<std::optional<runtime::Session>> get_session_by_id(std::string_view id) const;
    Result<std::vector<runtime::Session>> get_all_sessions() const;
    // Every distinct project directory and project root directory of the stored
    // sessions, as stored, in ascending byte order.
    Result<std::vector<std::string>> stored_project_directories() const;
    // NOT_FOUND_ERROR "Session not found: {}" when absent.
    Result<runtime::Session> require_session(std::string_view id) const;
    Result<std::vector<runtime::Session>> get_sessions_by_project_hash(std::string_view project_hash) const;
    Result<SessionPage> get_recent_sessions_paginated(std::int64_t limit, std::int64_t offset) const;
    Result<SessionPage> get_sessions_by_project_hash_paginated(std::string_view project_hash, std::int64_t limit,
                                                               std::int64_t offset) const;
    Result<std::optional<runtime::ChatAccessMode>> latest_chat_access_mode(runtime::ChatAgent agent) const;

    // Writes. The model columns come only from `model`, never from the
    // session's own chat settings.
    Result<void> insert_session(const runtime::Session& session,
                                const std::optional<runtime::SessionChatSettingsPair>& model, bool reconciled) const;
    Result<void> create_session(const runtime::Session& session,
                                const std::optional<runtime::SessionChatSettingsPair>& model, bool reconciled) const {
        return insert_session(session, model, reconciled);
    }
    // Writes name and title source (only with `update_title`), project
    // directory and hash, video analysis prompt and a strictly later
    // `updated_at`, only while the row still has `expected_project_directory`;
    // otherwise CONFLICT "Session '{}' changed before it could be saved".
    Result<void> update_session_record(const runtime::Session& session, std::string_view expected_project_directory,
                                       bool update_title) const;

    // Chat settings.
    Result<bool> chat_settings_need_reconciliation(std::string_view id) const;
    Result<InitializedChatSettings> initialize_chat_settings_if_missing(
        std::string_view id, const runtime::SessionChatSettingsPair& pair) const;
    // Applies only while the stored revision equals `expected_revision`;
    // returns the number of rows changed (0: gone or changed meanwhile).
    Result<std::uint64_t> update_chat_settings(std::string_view id, std::int64_t expected_revision,
                                               const std::optional<std::string>& model,
                                               const std::optional<std::string>& reasoning_effort,
                                               const std::optional<runtime::ChatAccessMode>& access_mode,
                                               std::int64_t now_ms) const;
    // Only for a session still waiting for reconciliation; returns rows changed.
    Result<std::uint64_t> reconcile_chat_settings(std::string_view id, std::string_view model,
                                                  std::string_view reasoning_effort) const;

    // Moves the sessions of `project_root_directory` whose workspace is
    // neither the root nor one of `existing_workspace_directories` back to
    // the root, except those in `running_session_ids` (reported as skipped),
    // and first adopts legacy sessions rooted at an existing worktree of the
    // project. One immediate transaction: all of it or, on any error, none;
    // a row changed meanwhile is CONFLICT. The file system is not consulted.
    Result<MissingWorkspacesRecovery> recover_missing_workspace_sessions_for_root(
        std::string_view project_root_directory, const std::vector<std::string>& existing_workspace_directories,
        const std::set<std::string>& running_session_ids) const;

    // Task-description history. The read validates what it finds without
    // writing the repair back; the replacement runs in one immediate
    // transaction and writes nothing when the validated state is unchanged.
    Result<models::TaskHistoryState> get_task_history_state(std::string_view session_id) const override;
    Result<models::TaskHistoryState> sync_task_history_state(std::string_view session_id,
                                                             const models::TaskHistoryState& state,
                                                             std::int64_t expected_version) const override;
    models::TaskHistoryState merge_task_history_states(const models::TaskHistoryState& local,
                                                       const models::TaskHistoryState& remote) const override;

private:
    Result<SessionPage> paginated(std::string_view count_sql, std::string_view page_sql,
                                  std::vector<std::string> leading, std::int64_t limit, std::int64_t offset,
                                  std::string_view page_failure) const;

    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::db_utils
