#include "commands/settings/register.hpp"

#include "commands/settings/background_prefs.hpp"
#include "commands/settings/device_settings.hpp"
#include "commands/settings/server_url_commands.hpp"

namespace tovalo::commands::settings {

void register_settings_commands(ipc::CommandRegistry& registry) {
    register_background_prefs_commands(registry);
    register_device_settings_commands(registry);
    register_server_url_commands(registry);
}

} // namespace tovalo::commands::settings
