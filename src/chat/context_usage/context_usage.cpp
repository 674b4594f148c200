/*
 * Connects the blocking snapshot store to the asynchronous callers. Reading goes from load through
 * the pool lookup to store::load on a blocking thread, and stored_runtime reduces that result to
 * runtime fields. Publishing runs the other way: a report becomes an overview, the overview is
 * written, and then the run's metadata is emitted. The database pool comes from the application
 * handle's shared state, and its absence is returned as an ordinary error.
 */
#include "chat/context_usage/context_usage.hpp"

#include "chat/context_usage/overview.hpp"
#include "chat/context_usage/runtime.hpp"
#include "chat/context_usage/store.hpp"
#include "chat/runs/runtime_metadata.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::chat::context_usage {

using platform::async::Task;

namespace {

// Plain functions, not coroutines: a lambda built inside a coroutine body
// frees its captures twice on g++ 12.
Task<Result<std::optional<ChatContextUsage>>> load_blocking(std::shared_ptr<platform::sql::Pool> pool,
                                                            std::string session_id) {
    // The closure owns the session id and a share of the pool, so both stay alive until the
    // blocking read has ended.
    return platform::async::spawn_blocking(
        [pool = std::move(pool), session_id = std::move(session_id)] { return store::load(*pool, session_id); });
}

Task<Result<void>> write_blocking(std::shared_ptr<platform::sql::Pool> pool, std::string session_id,
                                  ChatContextUsage usage) {
    return platform::async::spawn_blocking(
        [pool = std::move(pool), session_id = std::move(session_id), usage = std::move(usage)] {
            return store::write(*pool, session_id, usage);
        });
}

} // namespace

Result<std::shared_ptr<platform::sql::Pool>> pool(const platform::shell::AppHandle& app) {
    auto shared = app.try_state<platform::sql::Pool>();
    if (!shared) return Err(db_utils::database_not_ready());
    return shared;
}

Task<Result<std::optional<ChatContextUsage>>> load(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id) {
    // Tested before the pool lookup, so an unmeasured session yields none, not an error, even
    // while no pool is registered.
    if (!store::is_measured_session(session_id)) co_return std::nullopt;
    auto shared = pool(*app);
    if (!shared) co_return Err(std::move(shared).error());
    auto usage = co_await load_blocking(std::move(*shared), std::move(session_id));
    co_return usage;
}

Task<Result<std::optional<contracts::ChatRuntime>>> stored_runtime(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string session_id) {
    auto usage = co_await load(std::move(app), std::move(session_id));
    if (!usage) co_return Err(std::move(usage).error());
    if (!*usage) co_return std::optional<contracts::ChatRuntime>{};
    co_return std::optional<contracts::ChatRuntime>{runtime::context_runtime(**usage)};
}

Task<Result<void>> publish(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                           std::string run_id, facts::ContextUsageFacts facts,
                           std::optional<std::string> project_root) {
    if (!store::is_measured_session(session_id)) co_return Result<void>{};
    auto shared = pool(*app);
    if (!shared) co_return Err(std::move(shared).error());
    ChatContextUsage usage = overview::overview(std::move(facts), project_root);
    // Derived before the write because the next statement moves the snapshot away.
    const contracts::ChatRuntime fields = runtime::context_runtime(usage);
    // The session id is copied here, not moved, since the metadata event below still needs it.
    auto written = co_await write_blocking(std::move(*shared), session_id, std::move(usage));
    // Returning here keeps the interface from being told numbers that a later load would not find.
    if (!written) co_return Err(std::move(written).error());
    runs::emit_runtime_metadata(*app, session_id, run_id, fields);
    co_return Result<void>{};
}

} // namespace tovalo::chat::context_usage
