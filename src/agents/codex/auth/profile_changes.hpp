// Choosing the active Codex profile and deleting a profile nothing needs any
// more. The delete refuses while any session, pin, turn, app-server lease,
// descendant thread, sign-in or linked transcript inside the profile's folder
// still needs it; then it stops the profile's app-servers and removes its
// row, its folder and its cached subscription details.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::auth {

inline constexpr std::string_view kDeleteWhileTurnRunsMessage =
    "Cannot delete this Codex subscription while it is running an agent turn. Wait for its current turn to finish, "
    "then delete it.";
inline constexpr std::string_view kProfileInUseMessage = "Codex profile is active or still referenced by a session.";
inline constexpr std::string_view kProfileNotDeletedMessage =
    "Codex profile is missing, active, or still referenced by a session.";

// Under the profile lifecycle lock: an existing, usable profile (signed in or
// not) gets its folders and becomes "agent.chat.codex_profile_id".
platform::async::Task<Result<void>> set_active_codex_auth_profile(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string profile_id);

// Locks in order: profile lifecycle, history source registry, then the
// app-server registry's configuration lock for writing (from the stop of the
// profile's app-servers to the end). The id is checked before any lock.
platform::async::Task<Result<void>> delete_codex_auth_profile(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string profile_id);

} // namespace tovalo::agents::codex::auth
