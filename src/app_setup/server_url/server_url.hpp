// Which product server the program talks to: an override from the
// environment (debug builds only), else the server selected in the settings,
// else the one of the user's saved legal region, which is then stored as the
// selection. Nothing here reports a failure: problems are logged and the
// answer is the server found, or nothing.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::app_setup::server_url {

inline constexpr std::string_view kSelectedServerUrlKey = "selected_server_url";
inline constexpr std::string_view kUserLegalRegionKey = "user_legal_region";

// "eu", "europe", "european union", "european-union" and "us", "usa",
// "united states", "united-states", after trimming and ASCII lower-casing.
std::optional<std::string> production_server_url_for_region(std::string_view region);

// TOVALO_E2E_SERVER_URL, then SERVER_URL (unset, blank or not UTF-8: absent),
// trimmed. Outside debug builds never an override: a present variable is
// logged as ignored.
std::optional<std::string> resolve_server_url_override_from_env();
std::optional<std::string> resolve_server_url_override_from_env(bool debug_build);

using ServerUrlNormalizer = std::function<Result<std::string>(std::string_view)>;

// The stored selection when the URL rules accept it, else the saved region's
// server (written back as the selection), else nothing. `normalize` defaults
// to app_setup::server_url::normalize_selected_server_url.
platform::async::Task<std::optional<std::string>> resolve_selected_server_url_from_settings(
    std::shared_ptr<platform::sql::Pool> pool, ServerUrlNormalizer normalize = {});

} // namespace tovalo::app_setup::server_url
