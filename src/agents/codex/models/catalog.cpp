/*
 * Answers which models a Codex runtime offers, going through one process-wide cache.
 * list_models_for_session resolves the runtime, then the settings, and hands the cache a key and a
 * loader. When the cache runs that loader, fetch_codex_catalog calls load_chat_model_catalog,
 * which leases an app-server, asks for its list and normalizes it. A failed lease or listing
 * travels back as an error Result, so it stays distinct from an app-server that offers no models.
 */
#include "agents/codex/models/catalog.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/process_slot.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace tovalo::agents::codex::models::catalog {

namespace {

constexpr std::string_view kModelCatalogLogTarget = "agents::codex::models::catalog";

struct CodexModelListCache final : model_catalog::ModelCatalogCache {
    CodexModelListCache() : ModelCatalogCache(kCodexModelCatalogsSettingKey, kCodexModelCatalogFreshFor) {}
};

using CodexModelListCacheSlot = utils::seams::ProcessSlot<model_catalog::ModelCatalogCache, CodexModelListCache>;

// The slot is allocated once and never deleted, so code that still runs during static destruction
// can use it. Initialization of the local static is thread-safe.
CodexModelListCacheSlot& codex_model_list_cache_slot() {
    static auto* slot = new CodexModelListCacheSlot();
    return *slot;
}

// Folds byte by byte and serves only as a comparison key. The lambda takes unsigned char because
// tolower is undefined for negative char values.
std::string model_id_fold(std::string_view id) {
    std::string folded(id);
    std::ranges::transform(folded, folded.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

// A plain function, so the fetch handed to the cache holds copies, not a frame.
platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> fetch_codex_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto catalog = co_await load_chat_model_catalog(std::move(app), std::move(runtime));
    co_return catalog;
}

} // namespace

std::vector<runtime::ChatModelOption> normalize_codex_model_ids(std::vector<runtime::ChatModelOption> options) {
    std::vector<runtime::ChatModelOption> kept;
    std::set<std::string> seen;
    for (auto& option : options) {
        // Trimming has to come before the empty check and the fold. The ids " A-1 ", "a-1" and "
        // " leave one option, "A-1": the second folds to the same key and the third trims to
        // nothing.
        option.model = std::string(utils::text::trim(option.model));
        if (option.model.empty()) continue;
        if (!seen.insert(model_id_fold(option.model)).second) continue;
        kept.push_back(std::move(option));
    }
    return kept;
}

platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> load_chat_model_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto registry = app_server::registry::codex_app_server_registry(*app);
    auto leased = co_await registry->lease_codex_app_server_for_runtime(std::move(runtime));
    // Only gives the Result a starting value; both branches below overwrite it.
    Result<std::vector<runtime::ChatModelOption>> listed = Err(AppError::internal_error("unreachable"));
    if (leased) {
        listed = co_await leased->client->list_models();
        // Released as soon as the reply or the error is in.
        leased->lease.reset();
    } else {
        listed = Err(std::move(leased).error());
    }
    // Lease failures and listing failures meet here, so both are logged once and returned the same
    // way.
    if (!listed) {
        LOG_WARN(kModelCatalogLogTarget, "list_codex_app_server_models: {}", listed.error().to_string());
        co_return Err(std::move(listed).error());
    }
    auto normalized = normalize_codex_model_ids(std::move(*listed));
    if (normalized.empty()) {
        LOG_WARN(kModelCatalogLogTarget, "list_codex_app_server_models: no models returned");
    } else {
        LOG_INFO(kModelCatalogLogTarget, "list_codex_app_server_models: got {} model(s)", normalized.size());
    }
    co_return normalized;
}

std::shared_ptr<model_catalog::ModelCatalogCache> codex_model_list_cache() {
    return codex_model_list_cache_slot().current();
}

std::shared_ptr<model_catalog::ModelCatalogCache> install_codex_model_list_cache(
    std::shared_ptr<model_catalog::ModelCatalogCache> cache) {
    return codex_model_list_cache_slot().install(std::move(cache));
}

platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> list_models_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<runtime::Session> session) {
    std::optional<std::string> session_id;
    if (session) session_id = session->id;
    auto runtime = co_await auth::resolve_agent_chat_codex_runtime_for_session(app, std::move(session_id));
    if (!runtime) co_return Err(std::move(runtime).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // Copied before the runtime is moved into the loader; read afterwards, the id would come from
    // a moved-from object.
    std::string key = runtime->storage_profile_id;
    // The loader owns its captures and passes copies on, so it does not depend on this frame and
    // can be called more than once.
    model_catalog::ModelCatalogCache::Loader fetch = [app, runtime = std::move(*runtime)] {
        return fetch_codex_catalog(app, runtime);
    };
    // This local shared_ptr keeps the cache alive across the await, even if another instance is
    // installed meanwhile.
    auto cache = codex_model_list_cache();
    auto listed = co_await cache->models(std::move(*settings), std::move(key), std::move(fetch));
    co_return listed;
}

} // namespace tovalo::agents::codex::models::catalog
