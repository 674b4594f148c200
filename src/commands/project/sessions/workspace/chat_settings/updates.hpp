// Changing a session's model and reasoning effort, its access mode, or both,
// at the revision the client has seen: the write happens only while the
// stored revision is still that one, and raises it by 1. A model is accepted
// only when the session's agent offers it; the choice is remembered for later
// sessions.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::workspace::chat_settings::updates {

// The trimmed text; VALIDATION_ERROR "{} must not be blank" (the field's wire
// name) when nothing is left.
Result<std::string> required_chat_setting(std::string value, std::string_view field);

// Takes the chat-settings authority itself: the caller must not hold it.
// `access_mode` is a wire name. Answers the session as stored.
platform::async::Task<Result<runtime::Session>> update_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::optional<std::string> model,
    std::optional<std::string> reasoning_effort, std::optional<std::string> access_mode,
    std::int64_t expected_revision);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::updates
