// The relay resume credentials in "device_link_session.json" in the local
// data directory. Best-effort state: every failure is logged and otherwise
// ignored, and a missing or broken file means the next registration starts
// afresh. The resume token is a secret: the file is private to the user and no
// log line names the token.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth::device_link::session_persistence {

struct DeviceLinkSession {
    std::optional<std::string> session_id;
    std::optional<std::string> resume_token;
    bool operator==(const DeviceLinkSession&) const = default;
};

inline constexpr const char* kSessionFileName = "device_link_session.json";

// The file's path; the data directory is created (0700, with its parents) when
// missing. Errors: "Failed to get app data directory: {}", "Failed to create
// app data directory: {}".
std::expected<std::filesystem::path, std::string> session_file_path(const platform::shell::AppHandle& app);

std::optional<DeviceLinkSession> load_session(const platform::shell::AppHandle& app);
void save_session(const platform::shell::AppHandle& app, const DeviceLinkSession& session);
// Deletes the file.
void clear_session(const platform::shell::AppHandle& app);
// Keeps the file but empties it ("{}"); an unreadable or invalid file is left as it is.
void clear_session_credentials(const platform::shell::AppHandle& app);

} // namespace tovalo::auth::device_link::session_persistence
