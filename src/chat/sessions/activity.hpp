// A session counts as active when a message is sent to its agent: its
// `updated_at` moves forward (never below `created_at`, never back), and a
// change is announced with "session-updated".
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::sessions::activity {

// `at_ms` in epoch milliseconds, applied to the base session. Errors:
// DATABASE_ERROR when the update fails, the read-back's error, NOT_FOUND_ERROR
// when the row went away after the update, INTERNAL_ERROR when the event could
// not be emitted (the update stays stored in those three cases).
platform::async::Task<Result<void>> touch_session_activity(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id, std::int64_t at_ms);

} // namespace tovalo::chat::sessions::activity
