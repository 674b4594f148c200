// The model lists of one agent, keyed by a catalog key: a fresh list at once,
// a stale one at once with a refresh in the background, otherwise one shared
// read per key through the caller's loader. Every list is also kept in one
// settings row, so that the lists are there at once after a restart (restored
// lists are never fresh). The cache does not know how models are read.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::model_catalog {

class ModelCatalogCache {
public:
    using Options = std::vector<runtime::ChatModelOption>;
    // One read of a key's list; run only when a new read starts.
    using Loader = std::function<platform::async::Task<Result<Options>>()>;

    ModelCatalogCache(std::string_view settings_key, std::chrono::seconds freshness);
    ~ModelCatalogCache();
    ModelCatalogCache(const ModelCatalogCache&) = delete;
    ModelCatalogCache& operator=(const ModelCatalogCache&) = delete;

    // The list of `key`. A fresh list is answered at once; a stale one too
    // when `require_fresh` is false, with one read started (or joined) in the
    // background; otherwise the caller starts or joins the key's read and
    // waits for its result. The first lookup restores the saved row once.
    // Reads run in tasks of their own on the caller's executor: a caller that
    // stops waiting does not stop its read.
    platform::async::Task<Result<Options>> lookup(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                  std::string key, bool require_fresh, Loader loader);
    platform::async::Task<Result<Options>> models(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                  std::string key, Loader loader);
    platform::async::Task<Result<Options>> fresh_models(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                        std::string key, Loader loader);

    // Forgets every list, in memory and in the settings row (at the first
    // lookup when no lookup has supplied the repository yet). Running reads go
    // on; their results reach their waiters but are neither stored nor saved.
    platform::async::Task<void> invalidate();

    std::string_view settings_key() const;
    std::chrono::seconds freshness() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

} // namespace tovalo::agents::model_catalog
