/*
 * Fails each call with a not-implemented error: `get` ignores both its arguments, so the fetch is
 * not run, and `invalidate` reports failure rather than a cleared cache.
 */
#include "agents/dispatch/selection/model_catalog_cache.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::agents::dispatch::selection {

platform::async::Task<Result<ModelCatalogCache::Options>> PlaceholderModelCatalogCache::get(std::string, Fetch) {
    co_return Err(AppError::not_implemented(std::string(kModelCatalogCacheUnavailable)));
}

platform::async::Task<Result<void>> PlaceholderModelCatalogCache::invalidate() {
    co_return Err(AppError::not_implemented(std::string(kModelCatalogCacheUnavailable)));
}

} // namespace tovalo::agents::dispatch::selection
