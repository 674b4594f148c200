#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>

namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation {

namespace {

bool cancellation_text_contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

std::string lower_display_text(const AppError& error) {
    auto text = error.to_string();
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

constexpr std::string_view kCancellationLogTarget = "app::agents::codex::turns::lifecycle::recovery::cancellation";

std::uint64_t next_cancellation_attempt(std::uint64_t attempt) {
    return attempt == std::numeric_limits<std::uint64_t>::max() ? attempt : attempt + 1;
}

bool cancellation_attempt_is_logged(std::uint64_t attempt) { return attempt == 1 || attempt % 10 == 0; }

platform::async::Task<Result<void>> abandon_started_turn_until_settled(CancellationRegistry registry,
                                                                       auth::owned_runtime::AppOwnedCodexRuntime runtime,
                                                                       std::string thread_id, std::string turn_id,
                                                                       std::string run_id) {
    std::uint64_t attempt = 0;
    while (true) {
        auto abandoned =
            co_await abandon_turn_with_codex_app_server_for_runtime(registry, runtime, thread_id, turn_id);
        if (abandoned) co_return Result<void>{};
        const auto text = lower_display_text(abandoned.error());
        switch (classify_cancellation_request_error(abandoned.error(), text)) {
        case CancellationErrorClass::Ignorable:
            co_return Result<void>{};
        case CancellationErrorClass::Refused:
            co_return Err(std::move(abandoned).error());
        case CancellationErrorClass::Transient:
            break;
        }
        attempt = next_cancellation_attempt(attempt);
        if (cancellation_attempt_is_logged(attempt)) {
            LOG_WARN(kCancellationLogTarget,
                     "Failed to abandon newly-started Codex app-server turn '{}:{}' for aborted run '{}' (attempt {}); "
                     "retaining run authority and retrying: {}",
                     thread_id, turn_id, run_id, attempt, abandoned.error().to_string());
        }
        co_await platform::async::sleep(kCancellationRetryDelay);
    }
}

} // namespace

CancellationErrorClass classify_goal_pause_error(const AppError& error) {
    const auto text = lower_display_text(error);
    if (cancellation_text_contains_any(text, {"no goal exists", "goals feature is disabled"})) {
        return CancellationErrorClass::Ignorable;
    }
    return classify_cancellation_request_error(error, text);
}

CancellationErrorClass classify_cancellation_request_error(const AppError& error, std::string_view lower_text) {
    if (lower_text.find("shutting down") != lower_text.npos) return CancellationErrorClass::Ignorable;
    switch (error.kind()) {
    case ErrorKind::IoError:
    case ErrorKind::InternalError:
    case ErrorKind::ExternalServiceError:
        if (cancellation_text_contains_any(lower_text, {"timed out", "timeout", "unavailable", "connection reset",
                                                        "connection closed", "channel closed", "queue closed",
                                                        "actor is closed"})) {
            return CancellationErrorClass::Transient;
        }
        return CancellationErrorClass::Refused;
    case ErrorKind::NetworkError:
    case ErrorKind::TooManyRequests:
        return CancellationErrorClass::Transient;
    default:
        return CancellationErrorClass::Refused;
    }
}

std::expected<void, std::string> ensure_codex_app_server_run_not_aborted(std::string_view run_id) {
    if (chat::runs::registry::is_aborted_run(run_id)) return std::unexpected(std::string(kCodexRunAbortedMessage));
    return {};
}


platform::async::Task<Result<void>> set_thread_goal_with_codex_app_server_for_runtime(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id) {
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        std::move(registry), std::move(runtime));
    if (!leased) co_return Err(std::move(leased).error());
    // The lease lives in this frame until the request has ended.
    auto held = std::move(*leased);
    namespace goals = app_server::types::goals_and_access;
    nlohmann::json params{{"threadId", thread_id},
                          {"status", std::string(goals::goal_status::name(goals::CodexAppServerThreadGoalStatus::Paused))}};
    auto set = co_await held.client->request("thread/goal/set", std::move(params));
    if (!set) co_return Err(std::move(set).error());
    // Answered: the goal is paused. What the reply says of the goal is no
    // reason to withdraw the stop that asked for the pause.
    const auto goal = set->is_object() ? set->find("goal") : set->end();
    if (!set->is_object() || goal == set->end()) {
        LOG_WARN(kCancellationLogTarget, "Paused the goal of thread '{}', but thread/goal/set returned no goal",
                 thread_id);
    } else if (auto read = goals::read_thread_goal(*goal); !read) {
        LOG_WARN(kCancellationLogTarget, "Paused the goal of thread '{}', but thread/goal/set returned invalid goal: {}",
                 thread_id, read.error().detail());
    }
    co_return Result<void>{};
}

platform::async::Task<Result<void>> abandon_turn_with_codex_app_server_for_runtime(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string turn_id) {
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        std::move(registry), std::move(runtime));
    if (!leased) co_return Err(std::move(leased).error());
    auto held = std::move(*leased);
    auto abandoned = co_await held.client->abandon_turn(std::move(thread_id), std::move(turn_id));
    co_return abandoned;
}

platform::async::Task<Result<void>> pause_goal_for_aborted_run(CancellationRegistry registry,
                                                               auth::owned_runtime::AppOwnedCodexRuntime runtime,
                                                               std::string thread_id, std::string run_id) {
    std::uint64_t attempt = 0;
    while (true) {
        auto paused = co_await set_thread_goal_with_codex_app_server_for_runtime(registry, runtime, thread_id);
        if (paused) co_return Result<void>{};
        switch (classify_goal_pause_error(paused.error())) {
        case CancellationErrorClass::Ignorable:
            co_return Result<void>{};
        case CancellationErrorClass::Refused:
            co_return Err(std::move(paused).error());
        case CancellationErrorClass::Transient:
            break;
        }
        attempt = next_cancellation_attempt(attempt);
        if (cancellation_attempt_is_logged(attempt)) {
            LOG_WARN(kCancellationLogTarget,
                     "Failed to pause goal for aborted run '{}' on thread '{}' (attempt {}); retaining run authority "
                     "and retrying: {}",
                     run_id, thread_id, attempt, paused.error().to_string());
        }
        co_await platform::async::sleep(kCancellationRetryDelay);
    }
}

platform::async::Task<std::expected<void, std::string>> pause_goal_and_fail_if_run_aborted(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string run_id) {
    if (!chat::runs::registry::is_aborted_run(run_id)) co_return std::expected<void, std::string>{};
    auto paused = co_await pause_goal_for_aborted_run(std::move(registry), std::move(runtime), thread_id, run_id);
    if (paused) co_return std::unexpected(std::string(kCodexRunAbortedMessage));
    chat::runs::registry::forget_aborted_run(run_id);
    LOG_WARN(kCancellationLogTarget,
             "Cancellation for run '{}' on thread '{}' could not pause its goal; continuing the authoritative run: {}",
             run_id, thread_id, paused.error().to_string());
    co_return std::expected<void, std::string>{};
}

platform::async::Task<std::expected<void, std::string>> abandon_started_turn_if_run_aborted(
    CancellationRegistry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string thread_id,
    std::string turn_id, std::string run_id) {
    if (!chat::runs::registry::is_aborted_run(run_id)) co_return std::expected<void, std::string>{};
    // The goal first: otherwise the app-server may start a continuation turn
    // in the gap after the abandon.
    auto paused = co_await pause_goal_for_aborted_run(registry, runtime, thread_id, run_id);
    if (!paused) {
        chat::runs::registry::forget_aborted_run(run_id);
        LOG_WARN(kCancellationLogTarget,
                 "Cancellation for newly-started run '{}' on thread '{}' could not pause its goal; continuing the "
                 "authoritative turn: {}",
                 run_id, thread_id, paused.error().to_string());
        co_return std::expected<void, std::string>{};
    }
    auto abandoned = co_await abandon_started_turn_until_settled(registry, runtime, thread_id, turn_id, run_id);
    if (abandoned) co_return std::unexpected(std::string(kCodexRunAbortedMessage));
    chat::runs::registry::forget_aborted_run(run_id);
    LOG_WARN(kCancellationLogTarget,
             "Cancellation for newly-started run '{}' could not abandon turn '{}:{}'; continuing the authoritative "
             "turn: {}",
             run_id, thread_id, turn_id, abandoned.error().to_string());
    co_return std::expected<void, std::string>{};
}

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation
