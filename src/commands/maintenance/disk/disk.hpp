// The free space where the page intends to write.
#pragma once

#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
struct CommandContext;
}
namespace tovalo::platform::shell {
struct IpcAnswer;
}

namespace tovalo::commands::maintenance::disk {

platform::async::Task<platform::shell::IpcAnswer> get_disk_space_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::maintenance::disk
