// The placeholders of the IPC commands whose subsystem is not built yet: each
// stands in the table by name and answers that it is not available. A
// subsystem that brings its bodies registers them from its own folder
// (register_<area>_commands) and deletes its lines from command_bodies.cpp.
#pragma once

namespace tovalo::ipc {

class CommandRegistry;

void register_command_bodies(CommandRegistry& registry);

} // namespace tovalo::ipc
