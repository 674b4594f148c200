// The active Codex sign-in profile and the runtimes Codex work runs under, as
// the rest of the program asks for them.
//
// The profile service is found in the application handle's shared state;
// until the Codex profiles are registered there, a placeholder answers the
// active profile with NOT_IMPLEMENTED "Codex sign-in profiles are not
// available yet." and the runtimes with VALIDATION_ERROR "Select a Codex
// profile before using Codex.".
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/profile_id.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

    // The runtime of the active agent-chat profile, that profile as both
    // storage and execution profile. The placeholder: "Select a Codex
    // profile before using Codex.".
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
        std::shared_ptr<platform::shell::AppHandle> app);
    // The runtime a session's Codex work runs under; an absent or blank id
    // gives the active profile's. The placeholder: as above.
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_agent_chat_codex_runtime_for_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                 std::optional<std::string> session_id);

    // ---- the runtime of a stored profile, and the one of reads tied to none ----
    // The app-owned runtime of the profile (AppOwnedCodexRuntime::for_profile).
    // The placeholder: NOT_IMPLEMENTED kProfileRuntimesUnavailable.
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> for_profile(
        std::shared_ptr<platform::shell::AppHandle> app, ProfileId profile_id);
    // The runtime of agent chat reads that are not tied to a stored profile.
    // The placeholder: NOT_IMPLEMENTED kProfileRuntimesUnavailable.
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_storage_neutral_agent_chat_codex_runtime(std::shared_ptr<platform::shell::AppHandle> app);

    // The runtime of one send, frozen for it, from the send mapping's
    // profile id (none: the selected agent-chat profile). Fails with the
    // validation errors "Select a Codex profile before using Codex.", "Codex
    // profile does not exist or is unavailable." and "Sign in to the selected
    // Codex profile before sending a message.". The placeholder: NOT_IMPLEMENTED
    // "Codex sessions are not available yet.".
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_and_freeze_agent_chat_codex_runtime_for_send(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::optional<std::string> profile_id);
};

inline constexpr std::string_view kSelectCodexProfileMessage = "Select a Codex profile before using Codex.";
inline constexpr std::string_view kProfileRuntimesUnavailable = "Codex profile runtimes are not available yet.";

platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
    std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> session_id);

// Through the registered service, else as its placeholder.
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> for_profile(
    std::shared_ptr<platform::shell::AppHandle> app, ProfileId profile_id);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app);

inline constexpr std::string_view kCodexSendRuntimeUnavailable = "Codex sessions are not available yet.";
// Through the registered service, else the placeholder.
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_and_freeze_agent_chat_codex_runtime_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> profile_id);

} // namespace tovalo::agents::codex::auth
