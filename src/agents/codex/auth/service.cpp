/*
 * Resolves which profile Codex work runs under and builds its runtime. The free functions look up
 * the `CodexAuthService` in the application handle and forward to it, so a registered subclass
 * answers their callers; the base class reads the active setting, checks the profile's row and
 * asks `AppOwnedCodexRuntime` for the result. Database reads go through `spawn_blocking`, so that
 * they do not hold up other tasks. "No profile chosen" travels as an empty optional until a
 * runtime is needed, and there becomes an error or a fallback.
 */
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

// The returned pointer shares ownership, so a task can keep the repository while suspended or hand
// it to a blocking job.
Result<std::shared_ptr<db_utils::SettingsRepository>> codex_auth_settings(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) return Err(AppError::internal_error("The settings repository is not initialized."));
    return settings;
}

namespace {

constexpr std::string_view kCodexProfileUnavailableStatus = "unavailable";
constexpr std::string_view kCodexProfileAuthenticatedStatus = "authenticated";

// Usable says nothing about sign-in: a signed-out row passes, while a missing row fails like an
// "unavailable" one.
bool codex_profile_usable(const std::optional<db_utils::CodexProfile>& row) {
    return row && row->status != kCodexProfileUnavailableStatus;
}

// A missing row is a success holding an empty optional, so callers must test both layers. The
// handle and the id are taken by value because the coroutine may still need them after the
// caller's own variables are gone.
Task<Result<std::optional<db_utils::CodexProfile>>> read_codex_profile_row(AppPtr app, std::string profile_id) {
    auto settings = codex_auth_settings(*app);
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

// The reference does not own a registered service, so it is good only while the handle's state
// keeps that service.
CodexAuthService& auth_service_of(const platform::shell::AppHandle& app) {
    if (auto service = app.try_state<CodexAuthService>()) return *service;
    // A handle set up without the service (small tools, tests) gets the same behaviour.
    static auto* fallback = new CodexAuthService();
    // Shared by the whole process and not destroyed, so the reference stays valid even for a task
    // still running at exit.
    return *fallback;
}

} // namespace

// ---- the service ----

Task<Result<std::optional<std::string>>> CodexAuthService::active_codex_auth_profile_id(AppPtr app) {
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto value = co_await platform::async::spawn_blocking(
        [settings = *settings] { return settings->get_setting(kActiveCodexProfileSettingKey); });
    if (!value) co_return Err(std::move(value).error());
    if (!*value) co_return std::optional<std::string>{};
    // A blank or malformed setting is a fault to show, never "no profile".
    auto parsed = ProfileId::parse(**value);
    if (!parsed) co_return Err(std::move(parsed).error());
    // The row is looked up on each call because the profile may have been removed or become
    // unavailable since the setting was written.
    auto row = co_await read_codex_profile_row(app, parsed->as_str());
    if (!row) co_return Err(std::move(row).error());
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    co_return std::optional<std::string>(parsed->as_str());
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_agent_chat_codex_runtime(AppPtr app) {
    // A virtual call, so a subclass that overrides only the active profile also steers the
    // resolvers built on it.
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    if (!*active) co_return Err(no_active_profile_error());
    auto runtime = co_await runtime_for_profile_text(std::move(app), std::move(**active));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::for_profile(AppPtr app, ProfileId profile_id) {
    // Neither the row nor its status is looked at here. A caller that needs an existing profile
    // must check it first, as deletion does with `existing_profile_id`.
    co_return AppOwnedCodexRuntime::for_profile(*app, profile_id.as_str());
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_storage_neutral_agent_chat_codex_runtime(AppPtr app) {
    auto active = co_await active_codex_auth_profile_id(app);
    // A broken setting ends the call; only an unset one falls through to the list of profiles.
    if (!active) co_return Err(std::move(active).error());
    if (*active) {
        auto runtime = co_await runtime_for_profile_text(std::move(app), std::move(**active));
        co_return runtime;
    }
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto profiles =
        co_await platform::async::spawn_blocking([settings = *settings] { return settings->list_codex_profiles(); });
    if (!profiles) co_return Err(std::move(profiles).error());
    // Oldest first; a signed-out profile still holds readable storage.
    for (auto& profile : *profiles) {
        if (profile.status == kCodexProfileUnavailableStatus) continue;
        // The loop ends with the first usable profile, and a failure to make its runtime is
        // returned without trying the next. That is also why `app` may be moved inside the loop.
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
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // The link is looked up by the base id, so session ids with the same base share one link.
    auto link = co_await platform::async::spawn_blocking(
        [settings = *settings, base_id = *base_id] { return settings->get_codex_session_link(base_id); });
    if (!link) co_return Err(std::move(link).error());
    if (!*link) {
        auto runtime = co_await resolve_agent_chat_codex_runtime(std::move(app));
        co_return runtime;
    }
    // An absent path becomes `""`, which the next test refuses together with a blank one. A
    // relative path is refused too, since its meaning would depend on the process's working
    // directory.
    const std::string rollout_path((*link)->rollout_path ? utils::text::trim(*(*link)->rollout_path) : "");
    if (rollout_path.empty() || !fs::path(rollout_path).is_absolute()) {
        co_return Err(AppError::codex_source_error(fmt::format(
            "Codex source is missing: session '{}' needs an explicit JSONL attachment", *base_id)));
    }
    std::error_code ec;
    // With an `error_code` this gives false instead of throwing when the path is missing or cannot
    // be examined; a directory is refused as well.
    if (!fs::is_regular_file(rollout_path, ec)) {
        co_return Err(AppError::codex_source_error(
            fmt::format("Codex source is missing: JSONL '{}' is not available", rollout_path)));
    }
    // The path has only been checked and is not passed on; the runtime comes from the profiles
    // alone.
    auto runtime = co_await resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

Task<Result<AppOwnedCodexRuntime>> CodexAuthService::resolve_and_freeze_agent_chat_codex_runtime_for_send(
    AppPtr app, std::optional<std::string> profile_id) {
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    auto execution = send_profile_id(*active);
    if (!execution) co_return Err(std::move(execution).error());
    // Storage starts as the execution profile and is replaced only by a given id. With A active,
    // no id gives storage A and execution A; id B gives storage B and execution A.
    ProfileId storage = *execution;
    if (profile_id && !utils::text::trim(*profile_id).empty()) {
        auto parsed = ProfileId::parse(*profile_id);
        if (!parsed) co_return Err(std::move(parsed).error());
        storage = std::move(*parsed);
    }
    // Only the execution profile's sign-in runs the turn; the storage row is not read.
    auto row = co_await read_codex_profile_row(app, execution->as_str());
    if (!row) co_return Err(std::move(row).error());
    // The active lookup returned only an id, so the row was read again for its status. It may have
    // changed in between, and this test also guards the dereference below.
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    if ((*row)->status != kCodexProfileAuthenticatedStatus) {
        co_return Err(AppError::validation_error(std::string(kSignInBeforeSendingMessage)));
    }
    // Both ids are settled by now, so a later change of the active setting does not alter what is
    // passed here.
    co_return AppOwnedCodexRuntime::for_storage_and_execution_profiles(*app, storage.as_str(), execution->as_str());
}

// ---- through the registered service ----

Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr app) {
    // Has to stay ahead of the next statement, which moves `app` away and leaves it null. The same
    // order holds in the forwarding functions below.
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
    // Activation, deletion and listing come through here, so a registered subclass also decides
    // which folder they work on.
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
    // The answer holds for the moment of the read. Work that needs the profile to stay must hold
    // the lifecycle lock around this check and what follows, as activation and deletion do.
    if (!codex_profile_usable(*row)) co_return Err(missing_profile_error());
    co_return Result<void>{};
}

Task<Result<ProfileId>> existing_profile_id(AppPtr app, std::string text) {
    auto parsed = ProfileId::parse(text);
    if (!parsed) co_return Err(std::move(parsed).error());
    // The check gets a copy because the parsed id is returned afterwards, for callers to use in
    // place of the raw text.
    auto exists = co_await ensure_profile_exists(std::move(app), *parsed);
    if (!exists) co_return Err(std::move(exists).error());
    co_return std::move(*parsed);
}

} // namespace tovalo::agents::codex::auth
