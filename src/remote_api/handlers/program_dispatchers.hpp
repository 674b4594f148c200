// The namespace dispatchers the program registers (app::RunOptions): the
// handler library's slots, filled for every namespace built so far. The
// library is linked by the program alone, so the program hands these to the
// shared-state registration rather than the application library naming them.
#pragma once

#include "remote_api/handlers/namespace_dispatchers.hpp"

namespace tovalo::remote_api::handlers {

// Every slot: "session", "run", "files" and "system".
NamespaceDispatchers program_namespace_dispatchers();

} // namespace tovalo::remote_api::handlers
