// The local files an "upload" may hand to Chrome: absolute paths of readable
// regular files, named directly (no final symbolic link), that neither look
// like nor resolve to credentials, sent on as their canonical paths. Once
// the call's session is known, each file must also lie in that session's
// project directory or its chat attachments: page text can carry prompt
// injection, and an agent talked into it must not post the user's other files.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {
struct AppToolRoute;
}

namespace tovalo::services::agent_tools::user_browser::upload {

inline constexpr std::size_t kMaxUploadFiles = 20;

// True when any component (the root as "/", lower-cased) is a credential
// name, begins with ".env", ends in ".pem" or ".key", or holds
// "private_key", "secret" or "token".
bool upload_path_looks_sensitive(const std::filesystem::path& path);

// The canonical path as text, or the refusal naming the path as sent.
std::expected<std::string, std::string> validate_upload_file_path(const nlohmann::json& entry);

// For "upload" only: checks every entry of "filePaths" in order and replaces
// them by their canonical paths. Blocking.
std::optional<std::string> validate_and_normalize_upload_paths(std::string_view action, nlohmann::json& arguments);

// The canonical `checked` paths must each lie below the canonical project
// directory of `route` or the session's chat attachment folder (none when
// unknown); the refusal names the entry of `sent` (the agent's own
// "filePaths", same order) that does not. Blocking.
std::optional<std::string> require_uploads_in_session_folders(const nlohmann::json& checked, const nlohmann::json& sent,
                                                              const route::AppToolRoute& route,
                                                              const std::optional<std::filesystem::path>& attachments);

} // namespace tovalo::services::agent_tools::user_browser::upload
