#include "commands/auth/register.hpp"

#include "commands/auth/account.hpp"
#include "commands/auth/auth0.hpp"
#include "commands/auth/codex_profiles.hpp"
#include "commands/auth/credentials.hpp"
#include "commands/auth/session.hpp"

namespace tovalo::commands::auth {

void register_auth_commands(ipc::CommandRegistry& registry) {
    session::register_session_commands(registry);
    credentials::register_credential_commands(registry);
    auth0::register_auth0_commands(registry);
    auth0::register_account_commands(registry);
    codex::register_codex_profile_commands(registry);
}

} // namespace tovalo::commands::auth
