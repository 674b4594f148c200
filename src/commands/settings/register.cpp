/*
 * Runs the registration function of each settings command group on one shared registry, so a
 * caller makes the page's whole settings surface available with a single call. A new group must be
 * added to this list, or its commands are not registered from here.
 */
#include "commands/settings/register.hpp"

#include "commands/settings/active_session.hpp"
#include "commands/settings/background_prefs.hpp"
#include "commands/settings/claude_account_commands.hpp"
#include "commands/settings/device_settings.hpp"
#include "commands/settings/project_settings.hpp"
#include "commands/settings/server_url_commands.hpp"
#include "commands/settings/user_settings.hpp"

namespace tovalo::commands::settings {

void register_settings_commands(ipc::CommandRegistry& registry) {
    register_background_prefs_commands(registry);
    register_device_settings_commands(registry);
    register_server_url_commands(registry);
    register_project_settings_commands(registry);
    register_active_session_commands(registry);
    register_user_settings_commands(registry);
    register_claude_account_commands(registry);
}

} // namespace tovalo::commands::settings
