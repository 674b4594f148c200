// The one list that gives every IPC command its body. Commands whose
// subsystem is not built yet answer that they are not available; each later
// piece of work replaces its own lines in command_bodies.cpp.
#pragma once

#include "ipc/dispatcher.hpp"

namespace tovalo::ipc {

void register_command_bodies(CommandRegistry& registry);

} // namespace tovalo::ipc
