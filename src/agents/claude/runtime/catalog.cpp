/*
 * Supplies the list of Claude models for a directory under the active account, going through a
 * replaceable process-wide cache. `models` and `fresh_models` share one path: `catalog_read` pairs
 * a key with a loader, and the cache's `lookup` receives both along with the freshness demand. The
 * loader leads to `read`, which asks the host and passes the "models" member to `parse_models`.
 * There, entries that name the same model are merged and the default is marked.
 */
#include "agents/claude/runtime/catalog.hpp"

#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/process_slot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace tovalo::agents::claude::runtime::catalog {

namespace {

namespace pj = platform::json;
using nlohmann::json;
using platform::async::Task;
using tovalo::runtime::ChatModelOption;

struct ClaudeCatalogs final : model_catalog::ModelCatalogCache {
    ClaudeCatalogs() : ModelCatalogCache(kClaudeModelCatalogsSettingKey, kClaudeModelCatalogFreshFor) {}
};

using ClaudeCatalogsSlot = utils::seams::ProcessSlot<model_catalog::ModelCatalogCache, ClaudeCatalogs>;

// Allocated once and never deleted, so the slot stays valid for code that still runs while static
// objects are being destroyed at exit.
ClaudeCatalogsSlot& claude_catalogs_slot() {
    static auto* slot = new ClaudeCatalogsSlot();
    return *slot;
}

constexpr std::string_view kDefaultEntryValue = "default";

// One entry of the host's catalog.
struct NativeModel {
    std::string value;
    // When present, this replaces `value` as the model's id, so several entries can resolve to one
    // model.
    std::optional<std::string> resolved_model;
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    std::vector<std::string> supported_effort_levels;
};

// A string member that may be null or absent.
Result<std::optional<std::string>> read_optional_text(const json& entry, std::string_view key) {
    auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(pj::read_string(*found)));
}

Result<NativeModel> read_native_model(const json& entry) {
    if (!entry.is_object()) return Err(pj::invalid_type(entry, "struct NativeModel"));
    NativeModel model;
    auto value = entry.find("value");
    if (value == entry.end()) return Err(pj::missing_field("value"));
    model.value = TRY(pj::read_string(*value));
    model.resolved_model = TRY(read_optional_text(entry, "resolvedModel"));
    model.display_name = TRY(read_optional_text(entry, "displayName"));
    model.description = TRY(read_optional_text(entry, "description"));
    if (auto efforts = entry.find("supportedEffortLevels"); efforts != entry.end()) {
        model.supported_effort_levels = TRY(pj::read_array(*efforts, pj::read_string));
    }
    return model;
}

// Parameters, not captures: the loader's frame owns its copies.
Task<Result<Options>> read_catalog_of(std::shared_ptr<platform::shell::AppHandle> app, accounts::ClaudeHome home,
                                      std::string directory) {
    auto listed = co_await read(std::move(app), std::move(home), std::move(directory));
    co_return listed;
}

Task<Result<Options>> through_catalogs(std::shared_ptr<platform::shell::AppHandle> app, std::string directory,
                                       bool require_fresh) {
    auto made = co_await catalog_read(app, std::move(directory));
    if (!made) co_return Err(std::move(made).error());
    auto settings = accounts::settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // The local shared pointer keeps this cache alive across the wait, even if `install_catalogs`
    // puts another one in the slot meanwhile.
    auto cache = catalogs();
    auto listed = co_await cache->lookup(std::move(*settings), std::move(made->first), require_fresh,
                                         std::move(made->second));
    co_return listed;
}

} // namespace

std::shared_ptr<model_catalog::ModelCatalogCache> catalogs() { return claude_catalogs_slot().current(); }

std::shared_ptr<model_catalog::ModelCatalogCache> install_catalogs(
    std::shared_ptr<model_catalog::ModelCatalogCache> cache) {
    return claude_catalogs_slot().install(std::move(cache));
}

// The line feed keeps the two parts apart: without it, account "ab" with directory "c" and account
// "a" with directory "bc" would share a key.
std::string catalog_key(const accounts::ClaudeHome& home, std::string_view directory) {
    return fmt::format("{}\n{}", home.account_id(), directory);
}

// The active home is determined once and used for both key and loader. If the loader looked it up
// again, an account switch in between could file one account's models under another's key.
Task<Result<std::pair<std::string, model_catalog::ModelCatalogCache::Loader>>> catalog_read(
    std::shared_ptr<platform::shell::AppHandle> app, std::string directory) {
    auto home = co_await accounts::active(app);
    if (!home) co_return Err(std::move(home).error());
    std::string key = catalog_key(*home, directory);
    // Owns copies of all it needs, since it may run after this coroutine has ended. It hands on
    // copies as well, so it can be called more than once.
    model_catalog::ModelCatalogCache::Loader loader = [app, home = std::move(*home), directory] {
        return read_catalog_of(app, home, directory);
    };
    co_return std::pair{std::move(key), std::move(loader)};
}

Task<Result<Options>> read(std::shared_ptr<platform::shell::AppHandle> app, accounts::ClaudeHome home,
                           std::string directory) {
    auto paths = paths::ClaudePaths::resolve(*app);
    if (!paths) co_return Err(std::move(paths).error());
    // nlohmann/json reads a braced list of pairs whose first parts are strings as an object, so
    // this is {"method": ..., "cwd": ...}.
    json request = {{"method", "catalog"}, {"cwd", directory}};
    auto answer = co_await process::ClaudeHost::one_shot(std::move(*paths), std::move(home), std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    // Needed before the indexing below: on a non-const object `[]` would insert a null for a
    // missing "models", and on most other types it throws. A "models" of the wrong type passes
    // here and is refused by `parse_models`.
    if (!answer->is_object() || !answer->contains("models")) {
        co_return Err(AppError::invalid_response(std::string(kNoModelCatalogText)));
    }
    co_return parse_models((*answer)["models"]);
}

// Every entry is read before any is merged, so one malformed entry fails the whole catalog. For
// example, value "default" resolving to "m-1", followed by value "m-1" named "One", gives a single
// option: "m-1", named "One" and marked as default.
Result<Options> parse_models(const json& models) {
    if (!models.is_array()) return Err(pj::invalid_type(models, "a sequence"));
    std::vector<NativeModel> natives;
    natives.reserve(models.size());
    for (const auto& entry : models) natives.push_back(TRY(read_native_model(entry)));

    Options options;
    std::optional<std::string> default_id;
    for (auto& native : natives) {
        std::string id = native.resolved_model ? *native.resolved_model : native.value;
        const bool is_default_entry = native.value == kDefaultEntryValue;
        if (is_default_entry) default_id = id;
        // A default entry only marks the default: it brings no name of its own.
        std::optional<std::string> display_name = is_default_entry ? std::nullopt : native.display_name;
        auto found = std::ranges::find(options, id, &ChatModelOption::model);
        if (found != options.end()) {
            // The first entry with a name wins. An option without one, such as one created by a
            // default entry, takes name and description from a later entry but keeps the efforts
            // it was created with.
            if (found->display_name) continue;
            found->display_name = std::move(display_name);
            found->description = native.description;
            continue;
        }
        ChatModelOption option;
        option.model = std::move(id);
        option.supported_reasoning_efforts = std::move(native.supported_effort_levels);
        // Guarantees at least one effort, which `front()` below relies on. The default is "high"
        // when offered, otherwise the first: "low" for {"low", "medium"}.
        if (option.supported_reasoning_efforts.empty()) option.supported_reasoning_efforts = {"default"};
        const auto& efforts = option.supported_reasoning_efforts;
        option.default_reasoning_effort =
            std::ranges::find(efforts, std::string("high")) != efforts.end() ? std::string("high") : efforts.front();
        option.display_name = std::move(display_name);
        if (!is_default_entry) option.description = native.description;
        options.push_back(std::move(option));
    }
    // Marked after merging, so at most one option is the default; with several default entries the
    // last one decides.
    if (default_id) {
        auto marked = std::ranges::find(options, *default_id, &ChatModelOption::model);
        if (marked != options.end()) marked->is_default = true;
    }
    return options;
}

Task<Result<Options>> models(std::shared_ptr<platform::shell::AppHandle> app, std::string directory) {
    return through_catalogs(std::move(app), std::move(directory), false);
}

// Differs from `models` only in passing true for `require_fresh`; the key and loader are made the
// same way.
Task<Result<Options>> fresh_models(std::shared_ptr<platform::shell::AppHandle> app, std::string directory) {
    return through_catalogs(std::move(app), std::move(directory), true);
}

} // namespace tovalo::agents::claude::runtime::catalog
