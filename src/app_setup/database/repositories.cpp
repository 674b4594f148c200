/*
 * Puts the database-backed services into the application handle and clears out old error rows.
 * wire_repositories fetches the registered pool and builds the repositories over it; each
 * registration first looks for an existing entry, so a repeated call changes nothing. A fresh
 * error-log repository also spawns error_log_pruning_task, which waits, works out a cutoff and
 * lets prune_error_logs delete batch after batch on the blocking pool. That detached task shares
 * ownership of the pool, but `runtime` is a bare pointer and, when not null, has to outlive it.
 */
#include "app_setup/database/repositories.hpp"

#include "agents/codex/auth/service.hpp"

#include "db_utils/error_log_repository.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalo::app_setup::database {

namespace sql = platform::sql;
namespace async = platform::async;

namespace {

constexpr std::string_view kRepositoriesLogTarget = "app::app_setup::database::repositories";

// A plain function: see the note on lambdas in coroutines in bootstrap.cpp.
async::Task<Result<std::uint64_t>> delete_batch(async::Runtime& rt, std::shared_ptr<sql::Pool> pool,
                                                std::int64_t cutoff) {
    // The closure owns its pool reference and a copy of the cutoff, so it needs nothing from the
    // caller while it runs on a blocking thread. A row stamped exactly at the cutoff stays, since
    // the comparison is strict.
    return async::spawn_blocking(rt, [pool = std::move(pool), cutoff] {
        return pool->execute("DELETE FROM error_logs WHERE id IN ( SELECT id FROM error_logs WHERE timestamp < ? "
                             "ORDER BY id LIMIT ? )",
                             {cutoff, kErrorLogPruneBatch});
    });
}

} // namespace

bool wire_error_log_repository(platform::shell::AppHandle& app, const std::shared_ptr<sql::Pool>& pool,
                               async::Runtime* runtime) {
    if (app.try_state<db_utils::ErrorLogRepository>()) return false;
    // A false from manage() means another caller registered first; returning here keeps a second
    // pruning task from being started.
    if (!app.manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool))) return false;
    LOG_INFO(kRepositoriesLogTarget, "ErrorLogRepository wired");
    async::spawn(async::Runtime::or_global(runtime), error_log_pruning_task(pool, runtime));
    return true;
}

bool wire_session_repository(platform::shell::AppHandle& app, const std::shared_ptr<sql::Pool>& pool) {
    if (app.try_state<db_utils::SessionRepository>()) return false;
    if (!app.manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool))) return false;
    LOG_INFO(kRepositoriesLogTarget, "SessionRepository wired");
    return true;
}

async::Task<Result<void>> wire_repositories(std::shared_ptr<platform::shell::AppHandle> app, async::Runtime* runtime) {
    auto pool = app->try_state<sql::Pool>();
    if (!pool) co_return Err(AppError::initialization_error("The database pool is not registered"));
    // The result is ignored: a repository that is already there is no error.
    wire_error_log_repository(*app, pool, runtime);
    if (!app->try_state<db_utils::SettingsRepository>() &&
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool))) {
        LOG_INFO(kRepositoriesLogTarget, "SettingsRepository wired");
    }
    wire_session_repository(*app, pool);
    // The Codex profile service reads the settings repository registered above.
    if (!app->try_state<agents::codex::auth::CodexAuthService>() &&
        app->manage<agents::codex::auth::CodexAuthService>(std::make_shared<agents::codex::auth::CodexAuthService>())) {
        LOG_INFO(kRepositoriesLogTarget, "CodexAuthService wired");
    }
    co_return Result<void>{};
}

async::Task<ErrorLogPruneOutcome> prune_error_logs(std::shared_ptr<sql::Pool> pool, std::int64_t cutoff,
                                                   async::Runtime* runtime) {
    auto& rt = async::Runtime::or_global(runtime);
    ErrorLogPruneOutcome outcome;
    for (;;) {
        auto deleted = co_await delete_batch(rt, pool, cutoff);
        ++outcome.batches;
        if (!deleted) {
            LOG_WARN(kRepositoriesLogTarget, "Error log prune failed: {}", deleted.error().to_string());
            // Batches that went through before stay deleted and counted: if the second one fails
            // after a full first, the outcome is 5000 deleted in 2 batches.
            break;
        }
        outcome.deleted += *deleted;
        // A short batch proves that no older rows were left. With 12,000 old rows the batches
        // remove 5000, 5000 and 2000; with exactly 10,000 a third statement removes 0 and ends the
        // loop.
        if (*deleted < static_cast<std::uint64_t>(kErrorLogPruneBatch)) break;
        // One short write transaction per batch; others get the database between them.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return outcome;
}

async::Task<void> error_log_pruning_task(std::shared_ptr<sql::Pool> pool, async::Runtime* runtime) {
    co_await async::sleep(kErrorLogPruneDelay);
    const auto since_epoch = async::Runtime::or_global(runtime).clock().wall_now().time_since_epoch();
    // A wall clock set before 1970 counts as 0. The retention is 30 * 86,400 = 2,592,000 seconds,
    // so at now = 1,700,000,000 the cutoff is 1,697,408,000.
    const std::int64_t now = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    (void)co_await prune_error_logs(std::move(pool), now - kErrorLogRetentionSecs, runtime);
}

} // namespace tovalo::app_setup::database
