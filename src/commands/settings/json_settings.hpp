// Lists of texts kept as one JSON array under a settings key. Blocking, like
// the repository: asynchronous callers run them on the blocking pool.
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::commands::settings {

// No row: the empty list. A stored text that is not a JSON array of strings
// (the empty text included) is the JSON error, never an empty list.
Result<std::vector<std::string>> get_json_string_list(const db_utils::SettingsRepository& settings,
                                                      std::string_view key);
// Stores the list as a compact JSON array ("[]" when empty).
Result<void> set_json_string_list(const db_utils::SettingsRepository& settings, std::string_view key,
                                  std::vector<std::string> list);

// The text of a JSON array of strings, or the JSON error.
Result<std::vector<std::string>> read_json_string_list(std::string_view text);
// Compact JSON array text of `list`.
std::string json_string_list_text(const std::vector<std::string>& list);

} // namespace tovalo::commands::settings
