#include "agents/codex/auth/service.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::auth {

namespace fs = std::filesystem;
using platform::async::Task;
using owned_runtime::AppOwnedCodexRuntime;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

CodexAuthService::~CodexAuthService() = default;

namespace {

constexpr std::string_view kCodexProfileUnavailableStatus = "unavailable";
constexpr std::string_view kCodexProfileAuthenticatedStatus = "authenticated";

Result<std::shared_ptr<db_utils::SettingsRepository>> auth_service_settings(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) return Err(AppError::internal_error("The settings repository is not initialized."));
    return settings;
}

bool codex_profile_usable(const std::optional<db_utils::CodexProfile>& row) {
    return row && row->status != kCodexProfileUnavailableStatus;
}

Task<Result<std::optional<db_utils::CodexProfile>>> read_codex_profile_row(AppPtr app, std::string profile_id) {
    auto settings = auth_service_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto row = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), profile_id = std::move(profile_id)] {
            return settings->get_codex_profile(profile_id);
        });
    co_return row;
}

Task<Result<AppOwnedCodexRuntime>> runtime_for_profile_text(AppPtr app, std::string profile_id) {
    auto parsed = ProfileId::parse(profile_id);
    if (!parsed) co_return Err(std::move(parsed).error());
    co_return AppOwnedCodexRuntime::for_profile(*app, parsed->as_str());
}

CodexAuthService& auth_service_of(const platform::shell::AppHandle& app) {
    if (auto service = app.try_state<CodexAuthService>()) return *service;
    // A handle set up without the service (small tools, tests) gets the same behaviour.
    static auto* fallback = new CodexAuthService();
    return *fallback;
}

std::string plural_count(std::int64_t count, std::string_view one, std::string_view many) {
    if (count == 1) return fmt::format("1 {}", one);
    return fmt::format("{} {}", count, many);
}

} // namespace

// ---- the service ----

Task<Result<std::optional<std::string>>> CodexAuthService::active_codex_auth_profile_id(AppPtr app) {
    auto settings = auth_service_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto value = co_await platform::async::spawn_blocking(
        [settings = *settings] { return settings->get_setting(kActiveCodexProfileSettingKey); });
    if (!value) co_return Err(std::move(value).error());
    if (!*value) co_return std::optional<std::string>{};
    // A blank or malformed setting is a fault to show, never "no profile".
    auto parsed = ProfileId::parse(**value);
    if (!parsed) co_return Err(std::move(parsed).error());
    auto row = co_await read_codex_profile_row(app, parsed->as_str());
    if (!row) co_return Err(std::move(row).error());
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    co_return std::optional<std::string>(parsed->as_str());
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_agent_chat_codex_runtime(AppPtr app) {
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    if (!*active) co_return Err(no_active_profile_error());
    auto runtime = co_await runtime_for_profile_text(std::move(app), std::move(**active));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::for_profile(AppPtr app, ProfileId profile_id) {
    co_return AppOwnedCodexRuntime::for_profile(*app, profile_id.as_str());
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_storage_neutral_agent_chat_codex_runtime(AppPtr app) {
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    if (*active) {
        auto runtime = co_await runtime_for_profile_text(std::move(app), std::move(**active));
        co_return runtime;
    }
    auto settings = auth_service_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto profiles =
        co_await platform::async::spawn_blocking([settings = *settings] { return settings->list_codex_profiles(); });
    if (!profiles) co_return Err(std::move(profiles).error());
    // Oldest first; a signed-out profile still holds readable storage.
    for (auto& profile : *profiles) {
        if (profile.status == kCodexProfileUnavailableStatus) continue;
        auto runtime = co_await runtime_for_profile_text(std::move(app), std::move(profile.profile_id));
        co_return runtime;
    }
    co_return Err(no_active_profile_error());
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_agent_chat_codex_runtime_for_session(
    AppPtr app, std::optional<std::string> session_id) {
    if (!session_id || utils::text::trim(*session_id).empty()) {
        auto runtime = co_await resolve_agent_chat_codex_runtime(std::move(app));
        co_return runtime;
    }
    auto base_id = normalized_base_session_id(*session_id);
    if (!base_id) co_return Err(std::move(base_id).error());
    auto settings = auth_service_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto link = co_await platform::async::spawn_blocking(
        [settings = *settings, base_id = *base_id] { return settings->get_codex_session_link(base_id); });
    if (!link) co_return Err(std::move(link).error());
    if (!*link) {
        auto runtime = co_await resolve_agent_chat_codex_runtime(std::move(app));
        co_return runtime;
    }
    const std::string rollout_path((*link)->rollout_path ? utils::text::trim(*(*link)->rollout_path) : "");
    if (rollout_path.empty() || !fs::path(rollout_path).is_absolute()) {
        co_return Err(AppError::codex_source_error(fmt::format(
            "Codex source is missing: session '{}' needs an explicit JSONL attachment", *base_id)));
    }
    std::error_code ec;
    if (!fs::is_regular_file(rollout_path, ec)) {
        co_return Err(AppError::codex_source_error(
            fmt::format("Codex source is missing: JSONL '{}' is not available", rollout_path)));
    }
    auto runtime = co_await resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_and_freeze_agent_chat_codex_runtime_for_send(
    AppPtr app, std::optional<std::string> profile_id) {
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    auto execution = send_profile_id(*active);
    if (!execution) co_return Err(std::move(execution).error());
    ProfileId storage = *execution;
    if (profile_id && !utils::text::trim(*profile_id).empty()) {
        auto parsed = ProfileId::parse(*profile_id);
        if (!parsed) co_return Err(std::move(parsed).error());
        storage = std::move(*parsed);
    }
    // Only the execution profile's sign-in runs the turn; the storage row is not read.
    auto row = co_await read_codex_profile_row(app, execution->as_str());
    if (!row) co_return Err(std::move(row).error());
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    if ((*row)->status != kCodexProfileAuthenticatedStatus) {
        co_return Err(AppError::validation_error(std::string(kSignInBeforeSendingMessage)));
    }
    co_return AppOwnedCodexRuntime::for_storage_and_execution_profiles(*app, storage.as_str(), execution->as_str());
}

// ---- through the registered service ----

Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr app) {
    auto& service = auth_service_of(*app);
    auto answer = co_await service.active_codex_auth_profile_id(std::move(app));
    co_return answer;
}

Task<Result<AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(AppPtr app) {
    auto& service = auth_service_of(*app);
    auto runtime = co_await service.resolve_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(AppPtr app,
                                                                             std::optional<std::string> session_id) {
    auto& service = auth_service_of(*app);
    auto runtime = co_await service.resolve_agent_chat_codex_runtime_for_session(std::move(app), std::move(session_id));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> for_profile(AppPtr app, ProfileId profile_id) {
    auto& service = auth_service_of(*app);
    auto runtime = co_await service.for_profile(std::move(app), std::move(profile_id));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(AppPtr app) {
    auto& service = auth_service_of(*app);
    auto runtime = co_await service.resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> resolve_and_freeze_agent_chat_codex_runtime_for_send(
    AppPtr app, std::optional<std::string> profile_id) {
    auto& service = auth_service_of(*app);
    auto runtime =
        co_await service.resolve_and_freeze_agent_chat_codex_runtime_for_send(std::move(app), std::move(profile_id));
    co_return runtime;
}

// ---- profile checks ----

Task<Result<void>> ensure_profile_exists(AppPtr app, ProfileId profile_id) {
    auto row = co_await read_codex_profile_row(std::move(app), profile_id.as_str());
    if (!row) co_return Err(std::move(row).error());
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    co_return Result<void>{};
}

Task<Result<ProfileId>> existing_profile_id(AppPtr app, std::string text) {
    auto parsed = ProfileId::parse(text);
    if (!parsed) co_return Err(std::move(parsed).error());
    auto exists = co_await ensure_profile_exists(std::move(app), *parsed);
    if (!exists) co_return Err(std::move(exists).error());
    co_return std::move(*parsed);
}

// ---- plain rules ----

Result<ProfileId> send_profile_id(const std::optional<std::string>& text) {
    if (!text || utils::text::trim(*text).empty()) return Err(no_active_profile_error());
    return ProfileId::parse(*text);
}

Result<std::string> normalized_base_session_id(std::string_view session_id) {
    std::string base(utils::sessions::base_session_id(utils::text::trim(session_id)));
    if (base.empty()) return Err(AppError::validation_error("Session id is required."));
    return base;
}

Result<std::string> session_codex_profile_setting_key(std::string_view session_id) {
    auto base = TRY(normalized_base_session_id(session_id));
    return fmt::format("agent.chat.session.{}.codex_profile_id", base);
}

std::string codex_profile_label(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& account_email, bool signed_in) {
    if (account_email) return *account_email;
    if (display_name) return *display_name;
    return signed_in ? "ChatGPT account" : "Sign-in not finished";
}

std::optional<fs::path> normalize_absolute_path_without_io(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    fs::path root = path.root_path();
    std::vector<fs::path> parts;
    for (const auto& component : path.relative_path()) {
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(component);
    }
    for (const auto& part : parts) root /= part;
    return root;
}

std::int64_t linked_source_count_in_profile_root(const std::vector<std::string>& rollout_paths,
                                                 const fs::path& profile_root) {
    auto root = normalize_absolute_path_without_io(profile_root);
    if (!root) return 0;
    std::int64_t count = 0;
    for (const auto& rollout : rollout_paths) {
        auto normalized = normalize_absolute_path_without_io(fs::path(rollout));
        if (!normalized) continue;
        auto it = normalized->begin();
        bool inside = true;
        for (const auto& part : *root) {
            if (part.empty()) continue; // the trailing separator of "/p/"
            if (it == normalized->end() || *it != part) {
                inside = false;
                break;
            }
            ++it;
        }
        if (inside) ++count;
    }
    return count;
}

AppError missing_profile_error() { return AppError::validation_error(std::string(kMissingCodexProfileMessage)); }
AppError no_active_profile_error() { return AppError::validation_error(std::string(kSelectCodexProfileMessage)); }

AppError linked_sources_block_delete_error(std::int64_t count) {
    return AppError::validation_error(
        fmt::format("This Codex subscription directory still contains {}. Detach those exact JSONL sources before "
                    "removing the subscription.",
                    plural_count(count, "linked transcript source", "linked transcript sources")));
}

AppError owned_sessions_block_delete_error(std::int64_t count) {
    return AppError::validation_error(
        fmt::format("This Codex subscription still holds {}. Only a subscription with no sessions can be removed.",
                    plural_count(count, "session", "sessions")));
}

std::shared_ptr<platform::async::AsyncMutex> profile_lifecycle_lock() {
    // Never destroyed: holders may outlive static destruction order.
    static auto* lock = new std::shared_ptr<platform::async::AsyncMutex>(std::make_shared<platform::async::AsyncMutex>());
    return *lock;
}

// ---- the record ----

CodexAuthProfile CodexAuthProfile::from_row(const db_utils::CodexProfile& row, bool is_active_agent_chat,
                                            bool can_delete, std::int64_t owned_session_link_count) {
    const bool signed_in = row.status == kCodexProfileAuthenticatedStatus;
    CodexAuthProfile profile;
    profile.profile_id = row.profile_id;
    profile.label = codex_profile_label(row.display_name, row.account_email, signed_in);
    if (signed_in) profile.auth_mode = "chatgpt";
    profile.account_id = row.account_id;
    profile.email = row.account_email;
    profile.name = row.display_name;
    profile.plan_type = row.account_plan_type;
    profile.workspace_name = row.workspace_name;
    profile.workspace_kind = row.workspace_kind;
    profile.is_authenticated = signed_in;
    profile.is_active_agent_chat = is_active_agent_chat;
    profile.can_delete = can_delete;
    profile.owned_session_link_count = owned_session_link_count;
    return profile;
}

namespace {
nlohmann::ordered_json optional_text_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}
} // namespace

nlohmann::ordered_json to_ordered_json(const CodexAuthProfile& profile) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["profileId"] = profile.profile_id;
    out["label"] = profile.label;
    out["authMode"] = optional_text_json(profile.auth_mode);
    out["accountId"] = optional_text_json(profile.account_id);
    out["email"] = optional_text_json(profile.email);
    out["name"] = optional_text_json(profile.name);
    out["planType"] = optional_text_json(profile.plan_type);
    out["workspaceName"] = optional_text_json(profile.workspace_name);
    out["workspaceKind"] = optional_text_json(profile.workspace_kind);
    out["isAuthenticated"] = profile.is_authenticated;
    out["isActiveAgentChat"] = profile.is_active_agent_chat;
    out["canDelete"] = profile.can_delete;
    out["ownedSessionLinkCount"] = profile.owned_session_link_count;
    out["errorMessage"] = optional_text_json(profile.error_message);
    return out;
}

nlohmann::ordered_json to_ordered_json(const std::vector<CodexAuthProfile>& profiles) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& profile : profiles) out.push_back(to_ordered_json(profile));
    return out;
}

} // namespace tovalo::agents::codex::auth
