// Remote access: the user's consent that mobile devices may reach this desktop
// through the product server's relay. Changing it stores the switch, adjusts
// the keep-awake control, announces or revokes visibility on a running device
// link and, when allowed, starts the link in the background. A device identity
// that the server has forgotten is replaced the next time access is allowed.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

// Brings a registered device link client in line with the switch: announces
// visibility when allowed, revokes and shuts down otherwise. Failures are
// warnings; without a client nothing happens.
platform::async::Task<void> sync_existing_device_link_client(std::shared_ptr<platform::shell::AppHandle> app,
                                                             bool allow_remote_access);
// Meant to run detached: starts or replaces the link when everything it needs
// is present; a failure is a warning.
platform::async::Task<void> start_device_link_if_enabled(std::shared_ptr<platform::shell::AppHandle> app);

void register_device_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
