/*
 * Looks the pool up anew on each call, so a caller refused before registration can succeed later,
 * and the result shares ownership.
 */
#include "agents/claude/pool.hpp"

#include "db_utils/registered_settings.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::agents::claude {

Result<std::shared_ptr<platform::sql::Pool>> pool(const platform::shell::AppHandle& app) {
    auto shared = app.try_state<platform::sql::Pool>();
    if (!shared) return Err(db_utils::database_not_ready());
    return shared;
}

} // namespace tovalo::agents::claude
