// Changing a session's stored fields: a patch, the rename that is a patch of
// the name alone, and the whole-session update of the interface, which keeps
// all but the directory and the video analysis prompt. A changed directory
// must be a workspace of the session's project; the row is written only while
// it still has the directory that was read; the stored session is announced.
#pragma once

#include "commands/project/sessions/patch/patch_models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"
#include "utils/git/view_command.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions {

// A patch with only a chat settings change goes to the chat settings update
// and answers what it answers; mixed with a field it is VALIDATION_ERROR
// "chatSettings must be updated separately from other session fields".
// Otherwise answers the session as stored; CONFLICT "Session '{}' changed
// before it could be saved" when its directory changed or it was deleted
// meanwhile; INTERNAL_ERROR "Failed to emit session event: {}" after storing
// when the event fails.
// With `scope` (a phone's update), a new directory's workspace check lists
// the worktrees as a phone's Git views do.
platform::async::Task<Result<runtime::Session>> update_session_fields_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, SessionUpdatePatch patch,
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The name unchanged: no trimming, no blank check, no length limit.
platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id, std::string name);

platform::async::Task<Result<runtime::Session>> update_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       runtime::Session submitted);

// The submitted session with the current one's name, title source, agent,
// creation time, task description, root and chat settings; its directory
// normalised (VALIDATION_ERROR "projectDirectory is required" when blank) and
// hashed; the update time now.
Result<runtime::Session> session_after_full_update(const runtime::Session& current, runtime::Session submitted);

} // namespace tovalo::commands::project::sessions
