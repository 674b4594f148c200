/*
 * Passes the check of a thread to the validator registered in the application handle, or to a
 * placeholder that answers every thread with an error, so without a registered validator no thread
 * is accepted.
 */
#include "agents/codex/history/session_access/existing_sessions/attachable_thread.hpp"

#include "agents/codex/history/session_access/existing_sessions/attachable_thread_placeholder.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::codex::history::session_access::existing_sessions {

// Defined here and not in the header, which gives the abstract class's virtual table a single
// home.
AttachableThreadValidator::~AttachableThreadValidator() = default;

Result<void> PlaceholderAttachableThreadValidator::validate_attachable_protocol_thread(
    const nlohmann::json&, std::string_view, const std::optional<std::string>&) {
    return Err(AppError::not_implemented(std::string(kAttachableThreadCheckUnavailable)));
}

Result<void> validate_attachable_protocol_thread(const platform::shell::AppHandle& app, const nlohmann::json& thread,
                                                 std::string_view requested_thread_id,
                                                 const std::optional<std::string>& project_directory) {
    // Looked up anew on each call, so a validator registered later takes effect from the next
    // check on.
    if (auto validator = app.try_state<AttachableThreadValidator>()) {
        return validator->validate_attachable_protocol_thread(thread, requested_thread_id, project_directory);
    }
    return PlaceholderAttachableThreadValidator{}.validate_attachable_protocol_thread(thread, requested_thread_id,
                                                                                    project_directory);
}

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
