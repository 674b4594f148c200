// The persisted sign-in session: "auth_session.json" in the local data
// directory describes the signed-in session without any secret (the user, the
// token's expiry, the server, when the user was last confirmed), and marks
// for the next start that the token is to be restored from the secret store.
// `persist_session` and `clear_session` are the only ways the token changes;
// their callers, and every reader of the sign-in state, hold `mutation_lock()`.
// Failures are STORAGE_ERROR.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/user_records.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
class AsyncMutex;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth {
class TokenManager;
}

namespace tovalo::auth::auth_session {

inline constexpr const char* kSessionFileName = "auth_session.json";
inline constexpr const char* kTempFileName = "auth_session.json.tmp";

// Times in milliseconds since the Unix epoch.
struct PersistedAuthSession {
    std::optional<runtime::FrontendUser> user;
    std::optional<std::int64_t> token_expires_at;
    std::optional<std::string> server_url;
    std::optional<std::int64_t> last_validated_at;

    bool operator==(const PersistedAuthSession&) const = default;
};

// What the page receives; there is no snapshot without a token.
struct AuthSessionSnapshot {
    std::optional<runtime::FrontendUser> user;
    std::optional<std::int64_t> token_expires_at;
    std::optional<std::string> server_url;
    std::optional<std::int64_t> last_validated_at;

    bool operator==(const AuthSessionSnapshot&) const = default;
};

// The file's text: the four keys in order, absent values null, two-space
// indentation, no line end.
std::string to_file_text(const PersistedAuthSession& session);
// Keys in any order, each optional; a repeated key, a wrong type, a syntax
// error or trailing text is a failure.
Result<PersistedAuthSession> read_file_text(std::string_view text);
// Compact: "hasToken" (true), "user", "tokenExpiresAt", "serverUrl", "lastValidatedAt".
std::string to_json_text(const AuthSessionSnapshot& snapshot);

// MUTATION_LOCK: serialises whole operations on the sign-in state.
platform::async::AsyncMutex& mutation_lock();

// The local data directory, made (0700, with its parents) when missing.
Result<std::filesystem::path> auth_session_directory(const platform::shell::AppHandle& app);
// None without a file; an invalid file is deleted with a warning and gives none.
Result<std::optional<PersistedAuthSession>> read_persisted_session(const platform::shell::AppHandle& app);
// Replaces the file at once (temporary file and rename), 0600.
Result<void> write_persisted_session(const platform::shell::AppHandle& app, const PersistedAuthSession& session);
// Deletes the file and a temporary file an interrupted write left.
Result<void> remove_persisted_session(const platform::shell::AppHandle& app);
// Whether "auth_session.json" exists: the start-up restores the stored token only then.
Result<bool> has_persisted_session_marker(const platform::shell::AppHandle& app);

std::int64_t current_timestamp_millis();
// The token's "exp" claim in milliseconds, saturated at the 64-bit limits; none
// when the claim cannot be read.
std::optional<std::int64_t> token_expiry_millis(std::string_view token);

// Stores the token (memory and secret store), then writes the file; a file
// failure leaves the token stored.
platform::async::Task<Result<AuthSessionSnapshot>> persist_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::shared_ptr<TokenManager> tokens,
                                                                   std::string token,
                                                                   std::optional<runtime::FrontendUser> user,
                                                                   std::optional<std::string> server_url);
// None without a token (the file is not read).
platform::async::Task<Result<std::optional<AuthSessionSnapshot>>> load_session_snapshot(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<TokenManager> tokens);
// Clears the token, deletes the session file and the device link session
// file. When clearing the token fails the files are still deleted (else the
// next start would restore the token signed out of), and the first error is
// returned.
platform::async::Task<Result<void>> clear_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<TokenManager> tokens);

} // namespace tovalo::auth::auth_session
