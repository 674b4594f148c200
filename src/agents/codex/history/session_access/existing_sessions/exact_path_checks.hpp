// The checks that decide whether a Codex thread read from the app-server may
// stand as a session of its own, and that its exact JSONL rollout file is
// the one the user chose. The attachment of an existing thread and the
// repair of a moved rollout file both run them.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::history::session_access::existing_sessions {

// The thread is the requested one (its "id" byte for byte), no child agent
// thread, and, when a project directory is given and not blank, of that
// directory (the thread's "cwd" equal to the trimmed directory). Pure.
Result<void> validate_attachable_protocol_thread(const nlohmann::json& thread, std::string_view requested_thread_id,
                                                 const std::optional<std::string>& project_directory);

// The path with links, "." and ".." resolved by the file system.
// EXTERNAL_SERVICE_ERROR when it cannot be resolved or is not UTF-8.
Result<std::string> canonical_exact_rollout_path(std::string_view path);

// The "path" that "thread/source/read" answered names the expected
// canonical file, compared component by component.
Result<void> validate_exact_rollout_path(const nlohmann::json& thread, std::string_view expected_canonical_path);

// The path still resolves to itself: CONFLICT when its file was replaced by
// a link, or a folder on the way moved, since it was resolved.
Result<void> require_unchanged_canonical_rollout_path(std::string_view canonical_path);

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
