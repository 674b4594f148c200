/*
 * Answers NOT_IMPLEMENTED for each server URL without looking at the text given.
 */
#include "commands/settings/server_url_rules.hpp"

namespace tovalo::commands::settings {

Result<std::string> normalize_selected_server_url(std::string_view) {
    return Err(AppError::not_implemented("The server URL rules are not available yet."));
}

} // namespace tovalo::commands::settings
