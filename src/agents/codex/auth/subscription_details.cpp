#include "agents/codex/auth/subscription_details.hpp"

#include "agents/codex/app_server/registry/isolated_clients.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/profile_account_columns.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/usage_limits/usage_limits.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>

namespace tovalo::agents::codex::auth::subscription_details {

using platform::async::Task;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using app_server::types::profile_account::CodexAppServerProfileAccount;

namespace {

constexpr std::string_view kSubscriptionLogTarget = "agents::codex::auth::subscription_details";

struct CachedSubscriptionDetails {
    CodexSubscriptionDetails details;
    platform::async::Clock::MonoTime stored_at;
};

struct SubscriptionDetailsCache {
    std::mutex mutex;
    std::unordered_map<std::string, CachedSubscriptionDetails> entries;
};

SubscriptionDetailsCache& subscription_details_cache() {
    static auto* cache = new SubscriptionDetailsCache();
    return *cache;
}

platform::async::Clock::MonoTime subscription_cache_now() {
    return platform::async::Runtime::global().clock().monotonic_now();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

CodexSubscriptionDetails failed_details(std::string profile_id, std::string error_message) {
    CodexSubscriptionDetails details;
    details.profile_id = std::move(profile_id);
    details.error_message = std::move(error_message);
    return details;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const CodexSubscriptionDetails& details) {
    nlohmann::ordered_json out;
    out["profileId"] = details.profile_id;
    out["email"] = optional_text(details.email);
    out["displayName"] = optional_text(details.display_name);
    out["planType"] = optional_text(details.plan_type);
    out["workspaceName"] = optional_text(details.workspace_name);
    out["workspaceKind"] = optional_text(details.workspace_kind);
    // The limits' own writer keeps their key order and leaves absent members out.
    out["usage"] = details.usage ? nlohmann::ordered_json::parse(chat::contracts::to_json_text(*details.usage))
                                 : nlohmann::ordered_json(nullptr);
    out["errorMessage"] = optional_text(details.error_message);
    return out;
}

nlohmann::ordered_json to_ordered_json(const std::vector<CodexSubscriptionDetails>& details) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : details) out.push_back(to_ordered_json(entry));
    return out;
}

void store_details(const CodexSubscriptionDetails& details) {
    if (details.error_message) return;
    auto& cache = subscription_details_cache();
    const auto now = subscription_cache_now();
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(details.profile_id, CachedSubscriptionDetails{details, now});
}

std::optional<CodexSubscriptionDetails> cached_details(std::string_view profile_id) {
    auto& cache = subscription_details_cache();
    const auto now = subscription_cache_now();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(std::string(profile_id));
    if (it == cache.entries.end()) return std::nullopt;
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
    if (whole_seconds >= kSubscriptionDetailsFreshFor) return std::nullopt;
    return it->second.details;
}

void forget_subscription_details(std::string_view profile_id) {
    auto& cache = subscription_details_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(std::string(profile_id));
}

void clear_subscription_details_cache() {
    auto& cache = subscription_details_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

Task<void> persist_identity(AppPtr app, std::string profile_id, CodexAppServerProfileAccount account) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) {
        LOG_WARN(kSubscriptionLogTarget, "Could not persist Codex subscription identity: {}",
                 "the settings repository is not initialized");
        co_return;
    }
    const std::int64_t now_ms = codex_profile_account_now_ms();
    auto saved = co_await platform::async::spawn_blocking(
        [settings, profile_id = std::move(profile_id), account = std::move(account), now_ms] {
            return save_codex_profile_account(*settings, profile_id, account, now_ms);
        });
    if (!saved) LOG_WARN(kSubscriptionLogTarget, "Could not persist Codex subscription identity: {}", saved.error().to_string());
}

Task<Result<CodexSubscriptionDetails>> read_profile_snapshot(AppPtr app, std::string profile_text) {
    auto parsed = ProfileId::parse(profile_text);
    if (!parsed) co_return Err(std::move(parsed).error());
    auto runtime = co_await for_profile(app, *parsed);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto registry = app_server::registry::codex_app_server_registry(*app);
    auto snapshot = co_await app_server::registry::client_lifecycle::read_account_snapshot_for_runtime(
        std::move(registry), std::move(*runtime));
    if (!snapshot) co_return Err(std::move(snapshot).error());
    if (snapshot->account) co_await persist_identity(app, profile_text, *snapshot->account);

    CodexSubscriptionDetails details;
    details.profile_id = std::move(profile_text);
    if (const auto& account = snapshot->account) {
        details.email = account->email;
        details.display_name = account->display_name;
        details.plan_type = account->plan_type;
        details.workspace_name = account->workspace_name;
        details.workspace_kind = account->workspace_kind;
    }
    if (auto usage = usage_limits::codex_usage_limits_from_rate_limits_response(snapshot->rate_limits)) {
        details.usage = std::move(*usage);
    }
    co_return details;
}

Task<Result<std::vector<CodexSubscriptionDetails>>> read_codex_subscription_details(AppPtr app,
                                                                                   std::optional<bool> refresh) {
    if (refresh.value_or(false)) clear_subscription_details_cache();
    auto found = codex_auth_settings(*app);
    if (!found) co_return Err(std::move(found).error());
    auto settings = std::move(*found);
    auto rows = co_await platform::async::spawn_blocking([settings] { return settings->list_codex_profiles(); });
    if (!rows) co_return Err(std::move(rows).error());

    std::vector<CodexSubscriptionDetails> out;
    // One after another: each profile's read may start an app-server of its own.
    for (const auto& row : *rows) {
        if (row.status != "authenticated") continue;
        if (auto cached = cached_details(row.profile_id)) {
            out.push_back(std::move(*cached));
            continue;
        }
        auto read = co_await platform::async::timeout(
            std::chrono::duration_cast<platform::async::Duration>(kSubscriptionReadLimit),
            read_profile_snapshot(app, row.profile_id));
        CodexSubscriptionDetails details;
        if (!read) {
            details = failed_details(row.profile_id, std::string(kSubscriptionReadTimeoutMessage));
        } else if (!*read) {
            details = failed_details(row.profile_id, read->error().to_string());
        } else {
            details = std::move(**read);
        }
        store_details(details);
        out.push_back(std::move(details));
    }
    co_return out;
}

} // namespace tovalo::agents::codex::auth::subscription_details
