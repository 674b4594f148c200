/*
 * Stores which session is active for a project, or that none is. The command hands its arguments
 * to set_active_session_id, which normalizes the directory, waits for the write permit, has the
 * session checked and a connection acquired within a time limit, and then upserts the project's
 * row. The blocking database steps run through spawn_blocking, and their lambdas own what they
 * use. The project is identified by the hash of its normalized directory, both in the check and in
 * the row.
 */
#include "commands/settings/active_session.hpp"

#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/settings_repository/active_session_write_order.hpp"
#include "error/app_error.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::settings {

namespace {

// Whole milliseconds since 1970, cut and not rounded: 1.2349 seconds after the epoch gives 1234. A
// wall clock set before 1970 would give a negative count and is stored as 0.
std::int64_t active_session_epoch_millis(const platform::async::Clock& clock) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Plain functions, not coroutine bodies: the lambdas live in spawn_blocking's frame.
platform::async::Task<Result<std::optional<runtime::Session>>> read_session_on_pool(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::string id) {
    // Both values are moved into the lambda, so the repository and the id stay valid on the pool
    // thread however long the read takes.
    return platform::async::spawn_blocking(
        [sessions = std::move(sessions), id = std::move(id)] { return sessions->get_session_by_id(id); });
}

platform::async::Task<Result<platform::sql::PooledConnection>> acquire_write_connection_on_pool(
    std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings)] { return settings->acquire_active_session_write_connection(); });
}

// The values of one upsert. An empty session_id clears the project's active session, and now
// serves as both timestamps of a new row.
struct ActiveSessionRow {
    std::string project_hash;
    std::string project_directory;
    std::optional<std::string> session_id;
    std::int64_t now = 0;
};

platform::async::Task<Result<void>> upsert_on_pool(platform::sql::PooledConnection connection, ActiveSessionRow row) {
    // The lambda is mutable because it gives up its captured connection before it returns.
    return platform::async::spawn_blocking(
        [connection = std::move(connection), row = std::move(row)]() mutable -> Result<void> {
            // The first write for a project inserts a row with equal timestamps. A later one hits
            // the conflict on project_hash and replaces the directory, session and updated_at, but
            // leaves created_at alone: writes at 1000 and 5000 end with created_at 1000 and
            // updated_at 5000.
            auto written = connection->execute(
                "INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id, created_at, "
                "updated_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (project_hash) DO UPDATE SET "
                "project_directory = excluded.project_directory, active_session_id = excluded.active_session_id, "
                "updated_at = excluded.updated_at",
                {row.project_hash, row.project_directory, row.session_id, row.now, row.now});
            // Back to the pool before the permit goes.
            connection = platform::sql::PooledConnection();
            if (!written) {
                return Err(platform::sql::database_error("Failed to save project active session", written.error()));
            }
            return {};
        });
}

// The check comes first, so a refused session never takes a write connection. The caller must
// already hold the write permit, since this function does not acquire it.
platform::async::Task<Result<ActiveSessionPreparation>> prepare_active_session_write(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string project_directory, std::optional<std::string> session_id) {
    auto accepted = co_await validate_active_session_belongs_to_project(app, std::move(project_directory),
                                                                        std::move(session_id));
    if (!accepted) co_return Err(std::move(accepted).error());
    auto connection = co_await acquire_write_connection_on_pool(std::move(settings));
    if (!connection) {
        co_return Err(platform::sql::database_error("Failed to acquire connection for project active session",
                                                    connection.error()));
    }
    // The accepted id and the connection leave together, so the upsert needs no second wait for a
    // connection.
    co_return ActiveSessionPreparation{std::move(*accepted), std::move(*connection)};
}

platform::async::Task<ipc::IpcAnswer> set_active_session_id_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    // A call without a session id is valid and clears the active session.
    auto session_id = CO_ARG_TRY(args.optional_string("sessionId"));
    auto written = co_await set_active_session_id(ctx.shell, std::move(project_directory), std::move(session_id));
    if (!written) co_return ipc::answer_serializable(std::move(written).error());
    co_return ipc::answer_null();
}

} // namespace

platform::async::Task<Result<std::optional<std::string>>> validate_active_session_belongs_to_project(
    std::shared_ptr<platform::shell::AppHandle> app, std::string project_directory,
    std::optional<std::string> session_id) {
    const auto identity = utils::paths::normalize_project_directory_for_identity(project_directory);
    if (!identity) {
        co_return Err(AppError::validation_error("projectDirectory is required when setting an active session"));
    }
    // Clearing returns before the session repository is looked up, so it needs no stored session.
    // An id of spaces is trimmed to nothing and ends the same way two lines below.
    if (!session_id) co_return std::optional<std::string>();
    std::string id(utils::text::trim(*session_id));
    if (id.empty()) co_return std::optional<std::string>();
    const std::string project_hash = utils::content::hash_string(*identity);

    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(db_utils::database_not_ready());
    // The id is copied, not moved, because the messages and the returned value below still need
    // it.
    auto found = co_await read_session_on_pool(std::move(sessions), id);
    if (!found) co_return Err(std::move(found).error());
    // The outer result says whether the read worked, the inner optional whether a session exists.
    // An unknown id is therefore reported differently from a failed read.
    if (!*found) co_return Err(AppError::not_found_error(fmt::format("Session not found: {}", error::cap_input(id))));
    const runtime::Session& session = **found;
    // Either match is enough. A session whose stored hash differs is still accepted when its
    // directory matches the project's; it is refused when both comparisons fail.
    if (session.project_hash != project_hash &&
        !utils::paths::project_directories_match(session.project_directory, *identity)) {
        co_return Err(AppError::validation_error(
            fmt::format("Session '{}' belongs to project '{}' and cannot be activated for '{}'", error::cap_input(id),
                        error::cap_input(session.project_directory), error::cap_input(*identity))));
    }
    co_return std::optional<std::string>(std::move(id));
}

platform::async::Task<Result<ActiveSessionPreparation>> run_active_session_preparation_with_timeout(
    std::chrono::seconds limit, platform::async::Task<Result<ActiveSessionPreparation>> preparation) {
    // Two layers come back: the outer one is empty when time ran out, the inner one is the
    // preparation's own result. An error within the limit is passed on unchanged and not reported
    // as a timeout.
    auto finished = co_await platform::async::timeout(limit, std::move(preparation));
    if (!finished) {
        co_return Err(AppError::database_error(
            fmt::format("Timed out preparing the active session update after {} seconds", limit.count())));
    }
    co_return std::move(*finished);
}

platform::async::Task<Result<void>> set_active_session_id(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string project_directory,
                                                          std::optional<std::string> session_id) {
    // A blank directory goes on as the empty text, which the check refuses.
    std::string identity = utils::paths::normalize_project_directory_for_identity(project_directory).value_or("");
    // Looked up before the permit is requested, so a missing settings repository is reported
    // without waiting behind other writers.
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());

    // Held from before the check until after the upsert, so that a session
    // cannot be deleted between its check and its being written as active.
    auto permit = co_await db_utils::active_session_write_order::acquire_active_session_write_permit();
    // The limit starts here, once the permit is held. Time spent waiting for other writers does
    // not count against it.
    auto prepared = co_await run_active_session_preparation_with_timeout(
        kActiveSessionPreparationLimit, prepare_active_session_write(app, *settings, identity, std::move(session_id)));
    if (!prepared) co_return Err(std::move(prepared).error());

    // The time is read after the preparation, so the row carries the moment of the write and not
    // that of the request.
    auto clock = co_await platform::async::current_clock();
    ActiveSessionRow row{utils::content::hash_string(identity), identity, std::move(prepared->session_id),
                         active_session_epoch_millis(*clock)};
    // Awaited inside this coroutine, whose local permit is destroyed after the upsert has
    // finished. Handing the work to a detached task would let the permit go too early.
    co_return co_await upsert_on_pool(std::move(prepared->connection), std::move(row));
}

void register_active_session_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("set_active_session_id_command", ipc::SpawnedBody(set_active_session_id_command)));
}

} // namespace tovalo::commands::settings
