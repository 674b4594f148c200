#include "remote_api/handlers/program_dispatchers.hpp"

#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/system/dispatch.hpp"

namespace tovalo::remote_api::handlers {

NamespaceDispatchers program_namespace_dispatchers() {
    NamespaceDispatchers dispatchers;
    dispatchers.session = &session::dispatch;
    dispatchers.run = &run::dispatch;
    dispatchers.files = &files::dispatch;
    dispatchers.system = &system::dispatch;
    return dispatchers;
}

} // namespace tovalo::remote_api::handlers
