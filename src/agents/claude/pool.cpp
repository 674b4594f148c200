#include "agents/claude/pool.hpp"

#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::agents::claude {

Result<std::shared_ptr<platform::sql::Pool>> pool(const platform::shell::AppHandle& app) {
    auto shared = app.try_state<platform::sql::Pool>();
    if (!shared) return Err(AppError::database_error("The desktop database is not ready."));
    return shared;
}

} // namespace tovalo::agents::claude
