#include "auth/device_link/session_persistence.hpp"

#include "error/app_error.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tovalo::auth::device_link::session_persistence {

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

constexpr std::string_view kTarget = "app::services::device_link_client::core::session_persistence";

bool file_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<DeviceLinkSession> parse_session(std::string_view text) {
    return pj::read_text(text, [](const pj::Json& value) -> Result<DeviceLinkSession> {
        const auto r = TRY(pj::ObjectReader::open(value, "struct DeviceLinkSession"));
        DeviceLinkSession session;
        session.session_id = TRY(r.optional_string("sessionId"));
        session.resume_token = TRY(r.optional_string("resumeToken"));
        return session;
    });
}

// Two-space indentation, no final newline, "{}" when empty.
std::string serialize(const DeviceLinkSession& session) {
    pj::OrderedJson out = pj::OrderedJson::object();
    if (session.session_id) out["sessionId"] = *session.session_id;
    if (session.resume_token) out["resumeToken"] = *session.resume_token;
    return out.dump(2, ' ', false, pj::OrderedJson::error_handler_t::replace);
}

std::optional<std::string> read_file(const fs::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        *error = "read failed";
        return std::nullopt;
    }
    return std::move(buffer).str();
}

bool has_session_id(const DeviceLinkSession& session) { return session.session_id && !session.session_id->empty(); }

} // namespace

std::expected<fs::path, std::string> session_file_path(const platform::shell::AppHandle& app) {
    const fs::path& dir = app.directories().local_data;
    if (dir.empty()) return std::unexpected("Failed to get app data directory: the local data directory is unknown");
    // Every missing level 0700, like the database's folder.
    if (auto created = platform::fs::create_private_directories(dir); !created) {
        return std::unexpected(fmt::format("Failed to create app data directory: {}", created.error().detail()));
    }
    return dir / kSessionFileName;
}

std::optional<DeviceLinkSession> load_session(const platform::shell::AppHandle& app) {
    const auto path = session_file_path(app);
    if (!path) return std::nullopt;
    std::string error;
    if (!file_present(*path)) {
        LOG_DEBUG(kTarget, "No persisted session file found at {:?}", path->string());
        return std::nullopt;
    }
    const auto text = read_file(*path, &error);
    if (!text) {
        LOG_WARN(kTarget, "Failed to read session file: {}", error);
        return std::nullopt;
    }
    auto session = parse_session(*text);
    if (!session) {
        LOG_WARN(kTarget, "Failed to parse session file: {}. Deleting invalid file.", session.error().detail());
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec) LOG_WARN(kTarget, "Failed to remove invalid session file: {}", ec.message());
        return std::nullopt;
    }
    if (has_session_id(*session)) {
        LOG_INFO(kTarget, "Loaded persisted session: session_id={}", *session->session_id);
    } else {
        LOG_INFO(kTarget, "Loaded persisted session metadata without resume credentials");
    }
    return std::move(*session);
}

void save_session(const platform::shell::AppHandle& app, const DeviceLinkSession& session) {
    const auto path = session_file_path(app);
    if (!path) {
        LOG_ERROR(kTarget, "Failed to get session file path: {}", path.error());
        return;
    }
    if (auto written = platform::fs::write_private_file(*path, serialize(session)); !written) {
        LOG_ERROR(kTarget, "Failed to write session file: {}", written.error().to_string());
        return;
    }
    if (has_session_id(session)) {
        LOG_INFO(kTarget, "Saved session to disk: session_id={}", *session.session_id);
    } else {
        LOG_INFO(kTarget, "Saved session metadata without resume credentials");
    }
}

void clear_session(const platform::shell::AppHandle& app) {
    const auto path = session_file_path(app);
    if (!path) {
        LOG_WARN(kTarget, "Failed to get session file path: {}", path.error());
        return;
    }
    if (!file_present(*path)) return;
    std::error_code ec;
    if (!fs::remove(*path, ec) || ec) {
        LOG_WARN(kTarget, "Failed to delete session file: {}", ec ? ec.message() : std::string("not removed"));
        return;
    }
    LOG_INFO(kTarget, "Cleared device link session file for logout");
}

void clear_session_credentials(const platform::shell::AppHandle& app) {
    const auto path = session_file_path(app);
    if (!path || !file_present(*path)) return;
    std::string error;
    const auto text = read_file(*path, &error);
    if (!text || !parse_session(*text)) return;
    if (auto written = platform::fs::write_private_file(*path, serialize(DeviceLinkSession{})); !written) {
        LOG_WARN(kTarget, "Failed to clear persisted session credentials: {}", written.error().to_string());
    }
}

} // namespace tovalo::auth::device_link::session_persistence
