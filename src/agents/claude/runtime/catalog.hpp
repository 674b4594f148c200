// The Claude model catalog: the models the user can choose in a project, read
// from a short-lived host of the active account ("catalog") and kept in
// CATALOGS, the Claude instance of the model catalog cache, keyed by account
// and directory ("claude_model_catalogs", fresh 600 s).
#pragma once

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/model_catalog/model_catalog_cache.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::runtime::catalog {

inline constexpr std::string_view kClaudeModelCatalogsSettingKey = "claude_model_catalogs";
inline constexpr std::chrono::seconds kClaudeModelCatalogFreshFor{600};
inline constexpr std::string_view kNoModelCatalogText = "Claude returned no model catalog.";

using Options = std::vector<tovalo::runtime::ChatModelOption>;

// CATALOGS: the process-wide Claude cache, made on first use. Tests install
// instances of their own (null: a new process-wide instance).
std::shared_ptr<model_catalog::ModelCatalogCache> catalogs();
std::shared_ptr<model_catalog::ModelCatalogCache> install_catalogs(
    std::shared_ptr<model_catalog::ModelCatalogCache> cache);

// "<account id>\n<directory>", the directory as given: it names saved lists.
std::string catalog_key(const accounts::ClaudeHome& home, std::string_view directory);

// The key of the active account's catalog of `directory`, and the read that
// fills it (owning copies of the handle, the home and the directory). Sends
// nothing itself; the active account's error is the answer.
platform::async::Task<Result<std::pair<std::string, model_catalog::ModelCatalogCache::Loader>>> catalog_read(
    std::shared_ptr<platform::shell::AppHandle> app, std::string directory);

// One {"method":"catalog","cwd"} request to a host started for `home`.
platform::async::Task<Result<Options>> read(std::shared_ptr<platform::shell::AppHandle> app,
                                            accounts::ClaudeHome home, std::string directory);

// The host's native model records as model options; any invalid entry fails
// the whole catalog with the JSON error.
Result<Options> parse_models(const nlohmann::json& models);

// Through CATALOGS: a known list at once (refreshed in the background when
// stale), else the read's result.
platform::async::Task<Result<Options>> models(std::shared_ptr<platform::shell::AppHandle> app, std::string directory);
// A list younger than 600 s, else the result of a new or running read.
platform::async::Task<Result<Options>> fresh_models(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string directory);

} // namespace tovalo::agents::claude::runtime::catalog
