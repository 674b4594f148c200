/*
 * Carries out control requests on a chat's Codex thread: rollback of turns, changed settings for a
 * running turn, and abandoning a turn that would not be interrupted. The rollback functions share
 * one path: the session is resolved to a thread plus a leased app-server, external rollout files
 * are refused, and then the client is called. Settings skip that path and use the runtime and
 * thread recorded with the active turn. Leases live in local results, so a client call must finish
 * before its holder goes out of scope.
 */
#include "agents/codex/session/thread_controls.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/options.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/session/mapping.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/send/mapping.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/codex_profile_id.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <utility>

namespace tovalo::agents::codex::session::thread_controls {

CodexThreadResolver::~CodexThreadResolver() = default;

// Turns a chat session into a thread id, a leased app-server and a flag for an external rollout
// file. The steps run from the session's agent to its link, then the runtime, then the lease, and
// the first failure ends the call.
platform::async::Task<Result<ResolvedCodexThread>> resolve_linked_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id) {
    auto chat_session = co_await agents::dispatch::session(app, session_id);
    if (!chat_session) co_return Err(std::move(chat_session).error());
    // Claude sessions are refused before any Codex link is looked up or an app-server is leased.
    if (chat_session->agent == runtime::ChatAgent::Claude) {
        co_return Err(AppError::validation_error(std::string(kClaudeSessionControl)));
    }

    auto mapped = co_await turns::send::mapping::resolve_send_mapping(app, std::move(settings), std::move(session_id),
                                                                     std::move(thread_id));
    if (!mapped) co_return Err(AppError::validation_error(std::move(mapped).error()));

    // Both branches below overwrite this initial error before the result is tested.
    Result<auth::owned_runtime::AppOwnedCodexRuntime> runtime = Err(AppError::internal_error(""));
    // A link with a profile must run on that profile's runtime; a link without one takes the
    // runtime resolved for agent chats in general.
    if (mapped->profile_id) {
        auto profile = ProfileId::parse(*mapped->profile_id);
        if (!profile) co_return Err(std::move(profile).error());
        runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app, profile->as_str());
    } else {
        runtime = co_await auth::resolve_storage_neutral_agent_chat_codex_runtime(app);
    }
    if (!runtime) co_return Err(std::move(runtime).error());
    // Copied now because the runtime is moved into the lease call, while the folder is still
    // needed to judge the rollout path.
    const std::filesystem::path storage_home = runtime->storage_home;

    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) co_return Err(std::move(leased).error());
    // With storage home "/p/codex", "/p/codex/sessions/a.jsonl" is not external but
    // "/data/a.jsonl" is. A path that cannot be canonicalised, such as a missing file, also counts
    // as external. A link without a path does not.
    const bool external = mapped->rollout_path &&
                          !mapping::rollout_path_is_owned_by_runtime(*mapped->rollout_path, storage_home);
    // Returning the error drops the lease.
    if (!mapped->codex_thread_id) co_return Err(AppError::validation_error(std::string(kNoCodexThreadAttached)));

    ResolvedCodexThread resolved;
    resolved.thread_id = std::move(*mapped->codex_thread_id);
    // The lease moves into the result, so the app-server stays leased for as long as the caller
    // keeps `resolved`.
    resolved.server = std::move(*leased);
    resolved.exact_jsonl_source = external;
    co_return resolved;
}

platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id) {
    // A registered resolver replaces the whole linked lookup, including the refusal of Claude
    // sessions. `app` must not be null here. The resolver is fetched before `app` is moved and is
    // held across the await.
    if (auto resolver = app->try_state<CodexThreadResolver>()) {
        auto scripted = co_await resolver->resolve_codex_thread_for_chat(std::move(app), std::move(settings),
                                                                         std::move(session_id), std::move(thread_id));
        co_return scripted;
    }
    auto resolved = co_await resolve_linked_codex_thread_for_chat(std::move(app), std::move(settings),
                                                                  std::move(session_id), std::move(thread_id));
    co_return resolved;
}

namespace {

// Gives the refusal as text because the rollback functions report errors as strings; none means
// the rollback may go on. It must be asked before the client call, which names the turn's thread
// by id alone and so could not point at the external file.
std::optional<std::string> exact_source_refusal(const ResolvedCodexThread& resolved) {
    if (!resolved.exact_jsonl_source) return std::nullopt;
    return AppError::validation_error("Rollback is unavailable for an exact external JSONL source because this "
                                      "app-server operation accepts only a thread ID")
        .to_string();
}

} // namespace

// Resolution, refusal and client errors are all flattened to strings, so callers cannot tell the
// stages apart by error type.
platform::async::Task<LatestTurnRollback> rollback_latest_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::shared_ptr<db_utils::SettingsRepository> settings,
                                                               std::string session_id,
                                                               std::optional<std::string> thread_id) {
    auto resolved = co_await resolve_codex_thread_for_chat(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(thread_id));
    if (!resolved) co_return std::unexpected(resolved.error().to_string());
    if (auto refused = exact_source_refusal(*resolved)) co_return std::unexpected(std::move(*refused));
    // The lease ends with `resolved`, when this returns.
    auto reverted = co_await resolved->server.client->revert_latest_turn(resolved->thread_id);
    if (!reverted) co_return std::unexpected(reverted.error().to_string());
    co_return std::move(*reverted);
}

// Follows the same route as the rollback of the latest turn, so an external source is refused here
// too, and both return the same result type. Only the client call differs.
platform::async::Task<LatestTurnRollback> latest_turn_to_roll_back(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                   std::string session_id,
                                                                   std::optional<std::string> thread_id) {
    auto resolved = co_await resolve_codex_thread_for_chat(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(thread_id));
    if (!resolved) co_return std::unexpected(resolved.error().to_string());
    if (auto refused = exact_source_refusal(*resolved)) co_return std::unexpected(std::move(*refused));
    auto latest = co_await resolved->server.client->latest_turn_to_revert(resolved->thread_id);
    if (!latest) co_return std::unexpected(latest.error().to_string());
    co_return std::move(*latest);
}

// The turn id and `only_if_latest` go to the client as given; whether the turn exists or is the
// latest is not checked here.
platform::async::Task<TurnRollback> roll_back_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, std::optional<std::string> thread_id,
                                                   std::string turn_id, bool only_if_latest) {
    auto resolved = co_await resolve_codex_thread_for_chat(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(thread_id));
    if (!resolved) co_return std::unexpected(resolved.error().to_string());
    if (auto refused = exact_source_refusal(*resolved)) co_return std::unexpected(std::move(*refused));
    auto reverted =
        co_await resolved->server.client->revert_turn(resolved->thread_id, std::move(turn_id), only_if_latest);
    if (!reverted) co_return std::unexpected(reverted.error().to_string());
    co_return *reverted;
}

// "  high " becomes "high", and a blank string becomes none. The trimmed view points into `value`,
// so it is copied into a new string before returning.
std::optional<std::string> normalized_thread_setting(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view trimmed = utils::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

platform::async::Task<Result<bool>> update_thread_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string app_session_id,
                                                           std::optional<std::string> model,
                                                           std::optional<std::string> reasoning_effort,
                                                           std::optional<std::string> access_mode) {
    model = normalized_thread_setting(std::move(model));
    reasoning_effort = normalized_thread_setting(std::move(reasoning_effort));
    // Runs after trimming, so a model sent with a blank effort counts as a model alone and is
    // refused. Both present or both absent passes.
    if (model.has_value() != reasoning_effort.has_value()) {
        co_return Err(AppError::invalid_argument(std::string(kModelAndEffortTogether)));
    }
    app_server::options::CodexAppServerThreadSettingsUpdate update;
    update.model = std::move(model);
    update.effort = std::move(reasoning_effort);
    // Unlike the other two settings, this is not trimmed here: any present value goes to the
    // parser, and a parse error ends the call before anything is sent.
    if (access_mode) {
        auto mode = runtime::access_mode_from_optional_wire_name(std::string_view(*access_mode));
        if (!mode) co_return Err(AppError::invalid_argument(mode.error()));
        update.access_mode = *mode;
    }
    // Testing the model covers the effort as well, since the two are present or absent together by
    // now. An empty request is therefore an error even when no turn is active.
    if (!update.model && !update.access_mode) co_return Err(AppError::invalid_argument(std::string(kNothingToUpdate)));

    // A copy: the turn itself is neither told nor changed.
    auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(app_session_id);
    // False means that no turn was active and nothing was sent; true means the app-server accepted
    // the update. Failures come back as errors, so callers have three outcomes to handle.
    if (!turn) co_return false;
    // Leases by the turn's own runtime rather than through the session's link, so the update goes
    // to the runtime the turn was recorded with.
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), turn->runtime);
    if (!leased) co_return Err(std::move(leased).error());
    // `leased` holds the app-server until the request has been answered.
    auto sent = co_await leased->client->update_thread_settings(turn->thread_id, std::move(update));
    if (!sent) co_return Err(std::move(sent).error());
    co_return true;
}

// The fallback for a turn that refused its interrupt. If abandoning works, the call succeeds and
// `interrupt_error` is dropped; it reaches the caller only when both attempts fail.
platform::async::Task<std::expected<void, std::string>> abandon_after_interrupt_failure(
    std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry,
    auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string session_id, std::string thread_id,
    std::string turn_id, std::string interrupt_error) {
    LOG_WARN(kThreadControlsLogTarget,
             "Codex app-server turn '{}' for session '{}' did not accept interrupt; abandoning it directly", turn_id,
             session_id);
    // The two ids are passed without a move because the failure log and message below still need
    // them.
    auto abandoned = co_await turns::lifecycle::recovery::cancellation::abandon_turn_with_codex_app_server_for_runtime(
        std::move(registry), std::move(runtime), thread_id, turn_id);
    if (abandoned) co_return std::expected<void, std::string>{};
    const auto cause = abandoned.error().to_string();
    LOG_WARN(kThreadControlsLogTarget, "Failed to abandon Codex app-server turn '{}:{}' after interrupt failure: {}",
             thread_id, turn_id, cause);
    // The format string is parsed at run time, so a malformed one throws instead of failing to
    // compile. Its placeholders are filled in this order: thread, turn, interrupt error, abandon
    // error.
    co_return std::unexpected(
        fmt::format(fmt::runtime(kInterruptAndAbandonFailed), thread_id, turn_id, interrupt_error, cause));
}

} // namespace tovalo::agents::codex::session::thread_controls
