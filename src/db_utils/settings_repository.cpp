/*
 * Stores and reads typed settings as text rows of app_settings. The typed methods derive a key, go
 * through the generic get, set and delete methods, and convert between text and runtime types. The
 * vocabulary read is the exception: it queries the table directly because it also needs the
 * timestamps, and it tries several keys, since one project directory can have been stored under
 * different Windows spellings. Failed statements come back as database errors, apart from a
 * missing row, which is a normal outcome.
 */
#include "db_utils/settings_repository.hpp"

#include "platform/json/json.hpp"
#include "platform/sql/sql.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;
using runtime::ChatAccessMode;
using runtime::ChatAgent;

std::string ChatSettingsScope::debug_string() const {
    if (codex_profile) return fmt::format("Codex({})", codex_profile->debug_string());
    return "Claude";
}

// The agent's wire name is part of the stored key, so changing that name would leave earlier
// choices unreachable.
std::string chosen_chat_access_mode_key(ChatAgent agent) {
    return fmt::format("chat.chosen_access_mode.{}", runtime::wire_name(agent));
}

// Each Codex profile remembers its own pair, while Claude has a single key.
std::string last_used_chat_settings_key(const ChatSettingsScope& scope) {
    if (scope.codex_profile) return fmt::format("chat.last_used_pair.{}", scope.codex_profile->as_str());
    return "chat.last_used_pair.claude";
}

void push_project_vocabulary_key(std::vector<std::string>& keys, std::set<std::string>& seen,
                                 std::string_view directory) {
    // The key holds a hash of the exact directory text, so two spellings of one directory give
    // unrelated keys. That is why the alternate forms have to be listed one by one.
    std::string key = fmt::format("{}{}", kProjectVocabularyKeyPrefix, utils::content::hash_string(directory));
    if (seen.insert(key).second) keys.push_back(std::move(key));
}

std::vector<std::string> personal_vocabulary_setting_keys(const std::optional<std::string>& project_directory) {
    std::optional<std::string> normalized;
    if (project_directory) normalized = utils::paths::normalize_project_directory_for_identity(*project_directory);
    // No directory, or one that cannot be normalized, leads to the vocabulary shared outside
    // projects.
    if (!normalized) return {std::string(kPersonalVocabularyKey)};

    std::vector<std::string> keys;
    std::set<std::string> seen;
    const std::string& dir = *normalized;
    // The normalized form must be pushed first: callers treat the front of the list as the primary
    // key, the one that is written.
    push_project_vocabulary_key(keys, seen, dir);
    if (utils::paths::windows_project_directory_lookup_key(dir)) {
        // For a network path the two leading backslashes are replaced by a prefix: \\server\share
        // also yields \\?\UNC\server\share and \\.\UNC\server\share.
        if (dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\') {
            const std::size_t start = dir.find_first_not_of('\\');
            const std::string rest = start == std::string::npos ? std::string() : dir.substr(start);
            push_project_vocabulary_key(keys, seen, "\\\\?\\UNC\\" + rest);
            push_project_vocabulary_key(keys, seen, "\\\\.\\UNC\\" + rest);
        } else {
            // For other Windows paths the prefix goes in front of the whole text: C:\work also
            // yields \\?\C:\work and \\.\C:\work.
            push_project_vocabulary_key(keys, seen, "\\\\?\\" + dir);
            push_project_vocabulary_key(keys, seen, "\\\\.\\" + dir);
        }
    }
    return keys;
}

std::string personal_vocabulary_setting_key(const std::optional<std::string>& project_directory) {
    auto keys = personal_vocabulary_setting_keys(project_directory);
    // Guards front(), which is undefined on an empty vector.
    if (keys.empty()) return std::string(kPersonalVocabularyKey);
    return std::move(keys.front());
}

std::string codex_profile_route_key(std::string_view app_session_id) {
    return fmt::format("agent.chat.session.{}.codex_profile_id", app_session_id);
}

// A null clock is replaced here, so now_millis can use clock_ without a check.
SettingsRepository::SettingsRepository(std::shared_ptr<sql::Pool> pool,
                                       std::shared_ptr<platform::async::Clock> clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : std::make_shared<platform::async::SystemClock>()) {}

std::int64_t SettingsRepository::now_millis() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::optional<std::string>> SettingsRepository::get_setting(std::string_view key) const {
    auto row = pool_->query_optional("SELECT value FROM app_settings WHERE key = $1", {key});
    if (!row) {
        return Err(sql::database_error("Failed to fetch app setting", row.error()));
    }
    // The missing row is an empty optional inside a successful result; a stored empty string is
    // still a value.
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(TRY((*row)->text("value")));
}

// On conflict created_at is left out of the update: a key written at 1000 and again at 5000 keeps
// created_at 1000 and gets updated_at 5000.
Result<void> SettingsRepository::set_setting(std::string_view key, std::string_view value) const {
    const std::int64_t now = now_millis();
    auto r = pool_->execute("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES ($1, $2, $3, $4) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                            {key, value, now, now});
    if (!r) return Err(sql::database_error("Failed to set app setting", r.error()));
    return {};
}

// The number of deleted rows is not examined, so deleting an absent key succeeds.
Result<void> SettingsRepository::delete_setting(std::string_view key) const {
    auto r = pool_->execute("DELETE FROM app_settings WHERE key = $1", {key});
    if (!r) {
        return Err(sql::database_error("Failed to delete app setting", r.error()));
    }
    return {};
}

Result<std::optional<bool>> SettingsRepository::get_bool_setting(std::string_view key) const {
    auto value = TRY(get_setting(key));
    // An empty optional equals neither literal, so a missing row falls through to the last return.
    if (value == "true") return std::optional<bool>(true);
    if (value == "false") return std::optional<bool>(false);
    return std::optional<bool>{};
}

Result<std::optional<ChatAccessMode>> SettingsRepository::get_chosen_chat_access_mode(ChatAgent agent) const {
    auto value = TRY(get_setting(chosen_chat_access_mode_key(agent)));
    if (!value) return std::optional<ChatAccessMode>{};
    auto mode = runtime::access_mode_from_optional_wire_name(std::string_view(*value));
    // Unknown stored text is an error, not "never chosen", so a caller can tell the two apart.
    if (!mode) return Err(AppError::database_error(mode.error()));
    return std::optional<ChatAccessMode>(*mode);
}

Result<void> SettingsRepository::set_chosen_chat_access_mode(ChatAgent agent, ChatAccessMode mode) const {
    return set_setting(chosen_chat_access_mode_key(agent), runtime::wire_name(mode));
}

Result<std::optional<runtime::SessionChatSettingsPair>> SettingsRepository::get_last_used_chat_settings(
    const ChatSettingsScope& scope) const {
    auto value = TRY(get_setting(last_used_chat_settings_key(scope)));
    if (!value) return std::optional<runtime::SessionChatSettingsPair>{};
    // Text that does not parse is reported with its scope instead of being treated as absent.
    auto pair = runtime::read_session_chat_settings_pair_text(*value);
    if (!pair) {
        return Err(AppError::database_error(fmt::format("Invalid last-used chat settings for {}: {}",
                                                        scope.debug_string(), pair.error().detail())));
    }
    return std::optional<runtime::SessionChatSettingsPair>(std::move(*pair));
}

Result<void> SettingsRepository::set_last_used_chat_settings(const ChatSettingsScope& scope,
                                                             const runtime::SessionChatSettingsPair& pair) const {
    std::string text;
    // An exception during serialization becomes an error result before anything is written, so the
    // earlier pair stays in place.
    try {
        text = runtime::to_json_text(pair);
    } catch (const std::exception& e) {
        return Err(AppError::internal_error(fmt::format("Failed to serialize last-used chat settings: {}", e.what())));
    }
    return set_setting(last_used_chat_settings_key(scope), text);
}

Result<runtime::PersonalVocabulary> SettingsRepository::get_project_personal_vocabulary(
    const std::optional<std::string>& project_directory) const {
    // Used only for the default returned when no key has a row.
    const std::int64_t now = now_millis();
    const std::vector<std::string> keys = personal_vocabulary_setting_keys(project_directory);
    const std::string primary = keys.empty() ? std::string(kPersonalVocabularyKey) : keys.front();
    std::optional<std::string> normalized;
    if (project_directory) normalized = utils::paths::normalize_project_directory_for_identity(*project_directory);

    for (const auto& key : keys) {
        auto row = pool_->query_optional("SELECT value, created_at, updated_at FROM app_settings WHERE key = $1", {key});
        if (!row) {
            return Err(sql::database_error("Failed to fetch personal vocabulary", row.error()));
        }
        // The first key that has a row wins, even if its content is empty. A vocabulary cleared
        // under the primary key therefore hides older text under an alternate one.
        if (!*row) continue;
        runtime::PersonalVocabulary v;
        v.content = TRY((*row)->text("value"));
        v.created_at = TRY((*row)->i64("created_at"));
        v.updated_at = TRY((*row)->i64("updated_at"));
        v.project_directory = normalized;
        // Content found under an alternate key is copied to the primary one, so the next read
        // stops there. The alternate row remains, and this call still returns that row's times. A
        // read can therefore write, and it fails if the write does.
        if (key != primary) TRY(set_setting(primary, v.content));
        return v;
    }
    // Nothing is stored for a project without a vocabulary; content keeps its default and both
    // times are the current one.
    runtime::PersonalVocabulary v;
    v.created_at = now;
    v.updated_at = now;
    v.project_directory = normalized;
    return v;
}

Result<runtime::PersonalVocabulary> SettingsRepository::update_project_personal_vocabulary(
    const std::optional<std::string>& project_directory, std::string_view content) const {
    // size() counts bytes, so a two-byte UTF-8 letter uses two of the limit; exactly 100000 bytes
    // still pass.
    if (content.size() > kPersonalVocabularyMaxBytes) {
        return Err(AppError::validation_error("Personal vocabulary must be 100000 characters or less"));
    }
    TRY(set_setting(personal_vocabulary_setting_key(project_directory), content));
    // Reading back returns the stored times, including the original created_at. The write used the
    // primary key, which the read tries first, so it finds the row just written.
    return get_project_personal_vocabulary(project_directory);
}

Result<runtime::DeviceSettings> SettingsRepository::get_device_settings() const {
    auto value = TRY(get_setting(kDeviceAllowRemoteAccessKey));
    // A missing row or any text other than "true" means remote access is off.
    return runtime::DeviceSettings{.allow_remote_access = value == "true"};
}

Result<void> SettingsRepository::update_device_settings(const runtime::DeviceSettings& settings) const {
    return set_setting(kDeviceAllowRemoteAccessKey, settings.allow_remote_access ? "true" : "false");
}

Result<void> SettingsRepository::set_device_forgotten_by_server(bool forgotten) const {
    // The flag is the presence of the row: clearing it deletes the row, so a later
    // get_bool_setting on this key gives none, not false.
    if (forgotten) return set_setting(kDeviceForgottenByServerKey, "true");
    return delete_setting(kDeviceForgottenByServerKey);
}

// The other methods here let the pool run their statements; this one hands out a connection so the
// caller can run the write itself.
Result<sql::PooledConnection> SettingsRepository::acquire_active_session_write_connection() const {
    return pool_->acquire();
}

} // namespace tovalo::db_utils
