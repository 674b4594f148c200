// The active Codex sign-in profile, as the rest of the program asks for it.
//
// The profile service is found in the application handle's shared state;
// until the Codex profiles are registered there, a placeholder answers with
// NOT_IMPLEMENTED "Codex sign-in profiles are not available yet.".
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::auth {

class CodexAuthService {
public:
    virtual ~CodexAuthService();

    // Reads "agent.chat.codex_profile_id": none when unset, else the stored
    // profile's id (a canonical UUID). Fails when the settings cannot be
    // read, the text is not a profile id, or with "Codex profile does not
    // exist or is unavailable." when no such profile is stored.
    virtual platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
    std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::codex::auth
