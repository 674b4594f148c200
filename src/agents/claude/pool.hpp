// The application's shared database pool, as the Claude storage and its
// callers take it.
#pragma once

#include "error/app_error.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::agents::claude {

// The pool registered in the application state at start-up;
// db_utils::database_not_ready() when asked before that.
Result<std::shared_ptr<platform::sql::Pool>> pool(const platform::shell::AppHandle& app);

} // namespace tovalo::agents::claude
