#include "commands/maintenance/register.hpp"

#include "commands/maintenance/database/health.hpp"
#include "commands/maintenance/database/reset.hpp"
#include "commands/maintenance/disk/disk.hpp"
#include "commands/maintenance/logging/logging.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::maintenance {

void register_maintenance_commands(ipc::CommandRegistry& r) {
    MUST(r.set("append_to_log_file", ipc::SpawnedBody(logging::append_to_log_file)));
    MUST(r.set("log_client_error", ipc::SpawnedBody(logging::log_client_error)));
    MUST(r.set("check_database_health_command", ipc::SpawnedBody(database::check_database_health_command)));
    MUST(r.set("repair_database_command", ipc::SpawnedBody(database::repair_database_command)));
    MUST(r.set("reset_database_command", ipc::SpawnedBody(database::reset_database_command)));
    MUST(r.set("get_disk_space_command", ipc::SpawnedBody(disk::get_disk_space_command)));
}

} // namespace tovalo::commands::maintenance
