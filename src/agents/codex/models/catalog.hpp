// The Codex model catalog: the models, with their reasoning efforts, that a
// Codex storage profile's app-server offers, cached per storage profile in
// the dispatch's model catalog cache ("codex_model_catalogs", fresh 300 s).
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/model_catalog/model_catalog_cache.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/session.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::models::catalog {

inline constexpr std::string_view kCodexModelCatalogsSettingKey = "codex_model_catalogs";
inline constexpr std::chrono::seconds kCodexModelCatalogFreshFor{300};

// Ids trimmed, empty ones dropped, a later id equal to a kept one ignoring
// case dropped (the first keeps its own case); order kept.
std::vector<runtime::ChatModelOption> normalize_codex_model_ids(std::vector<runtime::ChatModelOption> options);

// Leases the runtime's app-server, lists its models ("model/list"), releases
// the lease and answers the normalised list; an empty list is a successful read.
platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> load_chat_model_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, auth::owned_runtime::AppOwnedCodexRuntime runtime);

// CODEX_MODEL_LIST_CACHE, the process-wide Codex instance of the model catalog
// cache ("codex_model_catalogs", fresh 300 s), made on first use. Tests
// install instances of their own (null: a new process-wide instance).
std::shared_ptr<model_catalog::ModelCatalogCache> codex_model_list_cache();
std::shared_ptr<model_catalog::ModelCatalogCache> install_codex_model_list_cache(
    std::shared_ptr<model_catalog::ModelCatalogCache> cache);

// The session's catalog under its read runtime's storage profile; no session
// or an unlinked one: the active profile's. A runtime that cannot be resolved
// is the answer and the cache is not consulted.
platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> list_models_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<runtime::Session> session);

} // namespace tovalo::agents::codex::models::catalog
