// The last resort for a database beyond repair: a validated backup, the pool
// closed, the three database files deleted and the program restarted, whose
// next start creates a fresh database.
#pragma once

#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
struct CommandContext;
}
namespace tovalo::platform::shell {
struct IpcAnswer;
}

namespace tovalo::commands::maintenance::database {

platform::async::Task<platform::shell::IpcAnswer> reset_database_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::maintenance::database
