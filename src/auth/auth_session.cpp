/*
 * Keeps the signed-in session in two places: the token in the TokenManager, and the user, expiry,
 * server and validation time in a JSON file in the app's local data directory. Storing and
 * clearing both touch the token first and the file second, and loading treats the token as
 * decisive, so a file without a token yields no session. A snapshot joins the two for callers
 * without carrying the token itself. File problems come back as storage errors, except that a file
 * which cannot be parsed is deleted and counts as absent.
 */
#include "auth/auth_session.hpp"

#include "auth/device_link/session_persistence.hpp"
#include "auth/token_introspection.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace tovalo::auth::auth_session {

namespace fs = std::filesystem;
namespace pj = platform::json;

namespace {

constexpr std::string_view kLogTarget = "app::auth::auth_session";

// Follows symbolic links, so a link whose target is gone reads as absent.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string quoted(const fs::path& path) { return fmt::format("{:?}", path.string()); }

Result<std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err(AppError::storage_error(std::error_code(errno, std::generic_category()).message()));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return Err(AppError::storage_error("read failed"));
    std::string text = std::move(buffer).str();
    if (!platform::text::is_valid_utf8(text)) return Err(AppError::storage_error("stream did not contain valid UTF-8"));
    return text;
}

// Deletes `path` when it exists; the failure's system text otherwise.
std::optional<std::string> remove_if_present(const fs::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a missing target is still found and
    // deleted.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    std::error_code ec;
    // remove answers false without an error when the entry vanished after the lstat; that counts
    // as done.
    if (!fs::remove(path, ec) && ec) return ec.message();
    return std::nullopt;
}

// Clamps instead of overflowing, which would be undefined for signed integers. The largest value
// multiplied is 9223372036854775; one second more gives kMax. An ordinary 1700000000 becomes
// 1700000000000.
std::int64_t saturating_millis(std::int64_t seconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (seconds > kMax / 1000) return kMax;
    if (seconds < kMin / 1000) return kMin;
    return seconds * 1000;
}

} // namespace

// The key names must stay equal to those in read_file_text, or saved sessions lose fields on the
// next load. Absent values are written as null, and the token is not part of the file.
std::string to_file_text(const PersistedAuthSession& session) {
    pj::OrderedJson out = pj::OrderedJson::object();
    out["user"] = runtime::to_ordered_json(session.user);
    out["tokenExpiresAt"] = pj::nullable(session.token_expires_at);
    out["serverUrl"] = pj::nullable(session.server_url);
    out["lastValidatedAt"] = pj::nullable(session.last_validated_at);
    // With the replace handler, invalid UTF-8 in a string becomes a replacement character; the
    // strict default would throw here.
    return out.dump(2, ' ', false, pj::OrderedJson::error_handler_t::replace);
}

// The first field that fails to read ends the parse with its error, so a caller gets a whole
// session or none.
Result<PersistedAuthSession> read_file_text(std::string_view text) {
    return pj::read_text(text, [](const pj::Json& value) -> Result<PersistedAuthSession> {
        const auto r = TRY(pj::ObjectReader::open(value, "struct PersistedAuthSession"));
        PersistedAuthSession session;
        session.user = TRY(r.optional_field("user", runtime::read_frontend_user));
        session.token_expires_at = TRY(r.optional_i64("tokenExpiresAt"));
        session.server_url = TRY(r.optional_string("serverUrl"));
        session.last_validated_at = TRY(r.optional_i64("lastValidatedAt"));
        return session;
    });
}

std::string to_json_text(const AuthSessionSnapshot& snapshot) {
    pj::OrderedJson out = pj::OrderedJson::object();
    // Constant because a snapshot is built only after a token was stored, in persist_session, or
    // found, in load_session_snapshot.
    out["hasToken"] = true;
    out["user"] = runtime::to_ordered_json(snapshot.user);
    out["tokenExpiresAt"] = pj::nullable(snapshot.token_expires_at);
    out["serverUrl"] = pj::nullable(snapshot.server_url);
    out["lastValidatedAt"] = pj::nullable(snapshot.last_validated_at);
    return pj::dump(out);
}

// One lock for the process, created on first use. The functions in this namespace do not take it
// themselves, so a caller that needs token and file to change as one step must hold it around the
// call.
platform::async::AsyncMutex& mutation_lock() {
    static platform::async::AsyncMutex lock;
    return lock;
}

Result<fs::path> auth_session_directory(const platform::shell::AppHandle& app) {
    const fs::path& dir = app.directories().local_data;
    if (dir.empty()) {
        return Err(AppError::storage_error(
            "Failed to resolve auth session directory: the local data directory is unknown"));
    }
    // Creates the directory on demand, so even the functions that only read, check or remove the
    // session file can create it.
    if (!has_metadata(dir)) {
        if (auto created = platform::fs::create_private_directories(dir); !created) {
            return Err(AppError::storage_error(fmt::format("Failed to create auth session directory {}: {}",
                                                          quoted(dir), created.error().detail())));
        }
    }
    return dir;
}

// Three outcomes are kept apart: no file gives nothing, a file that cannot be read or is not UTF-8
// gives an error and stays, and readable text that does not parse is removed and gives nothing.
Result<std::optional<PersistedAuthSession>> read_persisted_session(const platform::shell::AppHandle& app) {
    const fs::path path = TRY(auth_session_directory(app)) / kSessionFileName;
    if (!has_metadata(path)) return std::nullopt;
    auto text = read_utf8_file(path);
    if (!text) {
        return Err(AppError::storage_error(
            fmt::format("Failed to read persisted auth session {}: {}", quoted(path), text.error().detail())));
    }
    auto session = read_file_text(*text);
    if (!session) {
        LOG_WARN(kLogTarget, "Failed to parse persisted auth session {}: {}. Removing invalid file.", quoted(path),
                 session.error().detail());
        // The error_code overload does not throw, and its result is ignored: the answer is "no
        // session" whether or not the deletion worked.
        std::error_code ec;
        fs::remove(path, ec);
        return std::nullopt;
    }
    return std::optional<PersistedAuthSession>(std::move(*session));
}

Result<void> write_persisted_session(const platform::shell::AppHandle& app, const PersistedAuthSession& session) {
    const fs::path dir = TRY(auth_session_directory(app));
    const fs::path path = dir / kSessionFileName;
    // The new file is renamed over the old one: a reader finds the old
    // session or the new one, and a crash never leaves the marker missing.
    if (auto written = platform::fs::write_private_file(path, to_file_text(session)); !written) {
        return Err(AppError::storage_error(
            fmt::format("Failed to write auth session {}: {}", quoted(path), written.error().detail())));
    }
    // A temporary file of an interrupted earlier write is stale now.
    (void)remove_if_present(dir / kTempFileName);
    return {};
}

// Missing files count as removed, so repeating the call succeeds. The session file goes first
// because it is the one that marks a session as present.
Result<void> remove_persisted_session(const platform::shell::AppHandle& app) {
    const fs::path dir = TRY(auth_session_directory(app));
    const fs::path path = dir / kSessionFileName;
    const fs::path temp = dir / kTempFileName;
    if (auto failed = remove_if_present(path)) {
        return Err(AppError::storage_error(fmt::format("Failed to remove auth session {}: {}", quoted(path), *failed)));
    }
    if (auto failed = remove_if_present(temp)) {
        return Err(AppError::storage_error(
            fmt::format("Failed to remove temporary auth session {}: {}", quoted(temp), *failed)));
    }
    return {};
}

Result<bool> has_persisted_session_marker(const platform::shell::AppHandle& app) {
    const fs::path dir = TRY(auth_session_directory(app));
    // Tests presence only. The content is not parsed, so read_persisted_session may still answer
    // nothing after this said true.
    return has_metadata(dir / kSessionFileName);
}

std::int64_t current_timestamp_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The token's expiry is in seconds, while the session's times are in milliseconds like
// current_timestamp_millis. A token without a decodable expiry gives nothing.
std::optional<std::int64_t> token_expiry_millis(std::string_view token) {
    auto exp = token_introspection::decode_exp(token);
    if (!exp) return std::nullopt;
    return saturating_millis(*exp);
}

platform::async::Task<Result<AuthSessionSnapshot>> persist_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::shared_ptr<TokenManager> tokens,
                                                                   std::string token,
                                                                   std::optional<runtime::FrontendUser> user,
                                                                   std::optional<std::string> server_url) {
    PersistedAuthSession session;
    // Must come before the token is moved into the manager on the next line.
    session.token_expires_at = token_expiry_millis(token);
    auto stored = co_await tokens->set(std::move(token));
    // Leaving here keeps the session file as it was, so no file is written for a token that could
    // not be stored.
    if (!stored) co_return Err(std::move(stored).error());
    // The validation time is set only when a user came with the token; otherwise it is saved as
    // null.
    if (user) session.last_validated_at = current_timestamp_millis();
    session.user = std::move(user);
    session.server_url = std::move(server_url);
    CO_TRY(write_persisted_session(*app, session));
    LOG_INFO(kLogTarget, "Persisted desktop auth session (has_user={}, has_expiry={})", session.user.has_value(),
             session.token_expires_at.has_value());
    co_return AuthSessionSnapshot{std::move(session.user), session.token_expires_at, std::move(session.server_url),
                                  session.last_validated_at};
}

platform::async::Task<Result<std::optional<AuthSessionSnapshot>>> load_session_snapshot(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<TokenManager> tokens) {
    auto token = co_await tokens->get();
    if (!token) co_return std::optional<AuthSessionSnapshot>();
    // A missing file is no failure: the snapshot then holds at most the expiry decoded from the
    // token. A read error, however, ends the load even though a token exists.
    auto stored = CO_TRY(read_persisted_session(*app));
    AuthSessionSnapshot snapshot;
    if (stored) {
        snapshot.user = std::move(stored->user);
        snapshot.token_expires_at = stored->token_expires_at;
        snapshot.server_url = std::move(stored->server_url);
        snapshot.last_validated_at = stored->last_validated_at;
    }
    // The saved expiry wins; the token is decoded only when the file is absent or holds no expiry.
    if (!snapshot.token_expires_at) snapshot.token_expires_at = token_expiry_millis(*token);
    co_return std::optional<AuthSessionSnapshot>(std::move(snapshot));
}

platform::async::Task<Result<void>> clear_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<TokenManager> tokens) {
    // The result is kept, not returned at once, so that the file is removed even when clearing the
    // token failed. When both fail, the token's error is the one reported.
    auto cleared = co_await tokens->set(std::nullopt);
    if (auto removed = remove_persisted_session(*app); !removed) {
        if (!cleared) co_return Err(std::move(cleared).error());
        co_return Err(std::move(removed).error());
    }
    // Reached only once the session files are gone, but also when the token could not be cleared;
    // that error is returned afterwards.
    tovalo::auth::device_link::session_persistence::clear_session(*app);
    if (!cleared) co_return Err(std::move(cleared).error());
    LOG_DEBUG(kLogTarget, "Cleared persisted desktop auth session");
    co_return Result<void>{};
}

} // namespace tovalo::auth::auth_session
