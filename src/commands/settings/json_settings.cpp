/*
 * Converts lists of strings to JSON text and back, and loads or saves that text as one settings
 * row.
 */
#include "commands/settings/json_settings.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/json/json.hpp"

namespace tovalo::commands::settings {

Result<std::vector<std::string>> read_json_string_list(std::string_view text) {
    // `["a","b"]` gives two entries; `["a",1]` fails as a whole, not as a list of one.
    return platform::json::read_text(text, [](const platform::json::Json& value) {
        return platform::json::read_array(value, platform::json::read_string);
    });
}

std::string json_string_list_text(const std::vector<std::string>& list) {
    return platform::json::dump(platform::json::Json(list));
}

Result<std::vector<std::string>> get_json_string_list(const db_utils::SettingsRepository& settings,
                                                      std::string_view key) {
    const auto stored = TRY(settings.get_setting(key));
    if (!stored) return std::vector<std::string>{};
    return read_json_string_list(*stored);
}

Result<void> set_json_string_list(const db_utils::SettingsRepository& settings, std::string_view key,
                                  std::vector<std::string> list) {
    // Replaces the entire row, so a caller that adds one entry must first read the list and keep
    // other writers out meanwhile.
    return settings.set_setting(key, json_string_list_text(list));
}

} // namespace tovalo::commands::settings
