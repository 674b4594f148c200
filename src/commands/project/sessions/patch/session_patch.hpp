// Applies the field part of a patch to a session held in memory; storing,
// the workspace check and the event belong to the field update.
#pragma once

#include "commands/project/sessions/patch/patch_models.hpp"
#include "error/app_error.hpp"
#include "runtime/session.hpp"

namespace tovalo::commands::project::sessions::patch::session_patch {

// Name (a new name makes the title the user's), then directory (normalised,
// hash recomputed), then prompt; a chat settings change is dropped. The
// update time becomes now. INVALID_ARGUMENT_ERROR "{key} cannot be cleared"
// for a null name or directory, VALIDATION_ERROR "projectDirectory is
// required" for a blank one. On failure the session may hold the earlier
// steps' changes: callers discard it.
Result<void> apply_session_patch(runtime::Session& session, patch_models::SessionUpdatePatch patch);

} // namespace tovalo::commands::project::sessions::patch::session_patch

namespace tovalo::commands::project::sessions {
using patch::session_patch::apply_session_patch;
}
