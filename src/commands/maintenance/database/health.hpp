// A look at the database file with SQLite's integrity check, and a repair
// that keeps the data: safety copy, file mode, VACUUM, REINDEX, check again.
#pragma once

#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
struct CommandContext;
}
namespace tovalo::platform::shell {
struct IpcAnswer;
}

namespace tovalo::commands::maintenance::database {

platform::async::Task<platform::shell::IpcAnswer> check_database_health_command(ipc::CommandContext ctx);
platform::async::Task<platform::shell::IpcAnswer> repair_database_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::maintenance::database
