// Records of the signed-in user, the product server's token and default-prompt
// answers, the device's remote-access setting, the database health report and
// the personal vocabulary. Keys are camelCase only (a snake_case key is just an
// unknown key); written records list every key, absent optionals as null.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::runtime {

struct FrontendUser {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    std::string role;
    std::optional<std::string> auth_provider;

    bool operator==(const FrontendUser&) const = default;
};

// Read only: the server's answer carrying an application token.
struct AuthDataResponse {
    FrontendUser user;
    std::string token;
    std::string token_type;
    std::int64_t expires_in = 0;

    bool operator==(const AuthDataResponse&) const = default;
};

// Read only: a default system prompt of one task type.
struct DefaultSystemPrompt {
    std::string id;
    std::string task_type;
    std::string system_prompt;
    std::optional<std::string> description;
    std::string version;  // a JSON string, never a number
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const DefaultSystemPrompt&) const = default;
};

struct DeviceSettings {
    bool allow_remote_access = false;

    bool operator==(const DeviceSettings&) const = default;
};

// Written only. The two free-form members hold any JSON document (null pointer:
// absent); they are shared immutably so that the header needs no JSON definition.
struct DatabaseHealthData {
    std::string status;
    bool file_exists = false;
    std::optional<std::uint64_t> file_size;
    std::optional<std::string> file_permissions;
    bool setup_success = false;
    std::optional<std::string> integrity_status;
    std::shared_ptr<const nlohmann::json> integrity_details;
    bool recovery_mode = false;
    bool needs_repair = false;
    std::optional<std::string> error;
    std::optional<std::string> error_category;
    std::optional<std::string> error_severity;
    std::shared_ptr<const nlohmann::json> details;
    std::optional<std::int64_t> last_modified;
};

// Written only. Times in milliseconds since the Unix epoch.
struct PersonalVocabulary {
    std::string content;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> project_directory;

    bool operator==(const PersonalVocabulary&) const = default;
};

// FrontendUser: keys "id", "email", "name", "role", "authProvider".
std::string to_json_text(const FrontendUser& user);
std::string to_json_text(const std::optional<FrontendUser>& user);  // "null" for none
nlohmann::json to_json_value(const FrontendUser& user);
nlohmann::ordered_json to_ordered_json(const FrontendUser& user);
nlohmann::ordered_json to_ordered_json(const std::optional<FrontendUser>& user);
Result<FrontendUser> read_frontend_user(const nlohmann::json& value);
Result<FrontendUser> read_frontend_user_text(std::string_view text);
Result<std::optional<FrontendUser>> read_optional_frontend_user(const nlohmann::json& value);  // null: none

Result<AuthDataResponse> read_auth_data_response(const nlohmann::json& value);
Result<AuthDataResponse> read_auth_data_response_text(std::string_view text);

Result<DefaultSystemPrompt> read_default_system_prompt(const nlohmann::json& value);
Result<DefaultSystemPrompt> read_default_system_prompt_text(std::string_view text);

std::string to_json_text(const DeviceSettings& settings);
nlohmann::json to_json_value(const DeviceSettings& settings);
Result<DeviceSettings> read_device_settings(const nlohmann::json& value);
Result<DeviceSettings> read_device_settings_text(std::string_view text);

std::string to_json_text(const DatabaseHealthData& health);
nlohmann::json to_json_value(const DatabaseHealthData& health);
nlohmann::ordered_json to_ordered_json(const DatabaseHealthData& health);

// Keys "content", "createdAt", "updatedAt", "projectDirectory" (sorted in a value).
std::string to_json_text(const PersonalVocabulary& vocabulary);
nlohmann::json to_json_value(const PersonalVocabulary& vocabulary);
nlohmann::ordered_json to_ordered_json(const PersonalVocabulary& vocabulary);

} // namespace tovalo::runtime
