// The filesystem commands of the interface: paths, directories, file content,
// file previews and binary writes.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::filesystem {

void register_filesystem_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::filesystem
