// The per-agent cache of model lists keyed by text, owned by the agent
// dispatch: a fresh list at once, a stale one with a background refresh,
// otherwise one shared read per key through the caller's fetch function, kept
// in memory and in its settings row. Until the dispatch builds it, a
// placeholder answers NOT_IMPLEMENTED kModelCatalogCacheUnavailable.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::dispatch::selection {

inline constexpr std::string_view kModelCatalogCacheUnavailable = "The model catalog cache is not available yet.";

class ModelCatalogCache {
public:
    using Options = std::vector<runtime::ChatModelOption>;
    using Fetch = std::function<platform::async::Task<Result<Options>>()>;

    virtual ~ModelCatalogCache() = default;

    // The list under `key`, read through `fetch` when none is fresh.
    virtual platform::async::Task<Result<Options>> get(std::string key, Fetch fetch) = 0;
    // Drops every list, in memory and in the settings table.
    virtual platform::async::Task<Result<void>> invalidate() = 0;
};

class PlaceholderModelCatalogCache final : public ModelCatalogCache {
public:
    platform::async::Task<Result<Options>> get(std::string key, Fetch fetch) override;
    platform::async::Task<Result<void>> invalidate() override;
};

} // namespace tovalo::agents::dispatch::selection
