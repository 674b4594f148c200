#include "ipc/command_bodies.hpp"

#include "ipc/dispatcher.hpp"

namespace tovalo::ipc {

// A command whose subsystem is not built yet stands in the table here by name,
// registered with `CommandRegistry::set_placeholder` and answering
// `answer_not_available` without reading its arguments. Every command has its
// body now, so none is left.
void register_command_bodies(CommandRegistry&) {}

} // namespace tovalo::ipc
