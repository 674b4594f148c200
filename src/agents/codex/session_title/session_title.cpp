/*
 * Produces a title by fixing the session's runtime once and then looping: check that the title is
 * still wanted, lease an app-server, run one ephemeral turn, clean the reply. The check and the
 * lease each resolve the session's runtime afresh and compare it with the fixed one, so a switch
 * at either point ends the work. An empty optional means the title is no longer wanted, while an
 * error means an attempt or a lookup failed. Only errors from the attempt itself can lead to a
 * retry.
 */
#include "agents/codex/session_title/session_title.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/one_shot/one_shot.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/service.hpp"
#include "chat/sessions/titles/text.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <array>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::session_title {

using platform::async::Task;

namespace {

constexpr std::string_view kSessionTitleLogTarget = "app::agents::codex::session_title";

// Matching profile ids are not enough: the same profiles with another home or working directory
// count as a different runtime, and generation then ends without a title.
bool same_title_runtime(const auth::owned_runtime::AppOwnedCodexRuntime& a,
                        const auth::owned_runtime::AppOwnedCodexRuntime& b) {
    return a.storage_profile_id == b.storage_profile_id && a.execution_profile_id == b.execution_profile_id &&
           a.storage_profile_root == b.storage_profile_root && a.storage_home == b.storage_home &&
           a.execution_home == b.execution_home && a.sidecar_cwd == b.sidecar_cwd;
}

// One attempt's answer: a title, or no title wanted any more.
using AttemptAnswer = std::optional<std::string>;

// Runs on its own lease, so nothing is held during the wait between attempts.
Task<Result<AttemptAnswer>> title_attempt(std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id,
                                          std::string prompt, auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
        std::move(app), std::move(base_session_id));
    if (!leased) co_return Err(std::move(leased).error());
    // The session may have moved to another runtime since the authorization check. The prompt is
    // not sent then, and the empty answer ends the loop without a retry.
    if (!same_title_runtime(leased->runtime, runtime)) co_return AttemptAnswer{};
    auto reply = co_await app_server::one_shot::complete_ephemeral_text(
        std::move(prompt), std::string(kTitleModel), std::string(kTitleReasoningEffort), std::nullopt, leased->client);
    // The client is not needed once the reply is here, so the lease goes back before the reply is
    // examined, on success and failure alike.
    leased->lease.reset();
    if (!reply) co_return Err(std::move(reply).error());
    auto title = ::tovalo::chat::sessions::titles::text::clean_generated_title(*reply);
    if (!title) co_return Err(AppError::invalid_response(std::string(kUnusableTitle)));
    co_return AttemptAnswer{std::move(*title)};
}

} // namespace

// With three attempts the waits add up to 10 seconds at most, as nothing is waited for after the
// last one.
std::chrono::seconds retry_delay_after_attempt(int attempt) {
    return attempt <= 1 ? std::chrono::seconds(2) : std::chrono::seconds(8);
}

// Compares exact error codes; a code outside the list ends generation at the first attempt.
bool is_retryable_title_error(const AppError& error) {
    constexpr std::array<std::string_view, 5> kRetryable{"IO_ERROR", "HTTP_ERROR", "NETWORK_ERROR",
                                                         "EXTERNAL_SERVICE_ERROR", "STREAM_ERROR"};
    for (const auto code : kRetryable) {
        if (error.code() == code) return true;
    }
    return false;
}

Task<Result<bool>> title_generation_still_authorized(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string base_session_id, std::string provisional_title,
                                                     auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    // The repository read blocks, so it runs off the async threads. The id is copied into the
    // lambda because the runtime lookup below still needs it.
    auto session = co_await platform::async::spawn_blocking(
        [repo = std::move(repo), base_session_id] { return repo->get_session_by_id(base_session_id); });
    if (!session) co_return Err(std::move(session).error());
    // A missing session is a plain "no", not an error. The name is compared as well as the source,
    // since a placeholder with another text is not the one this title was meant to replace.
    if (!*session || (*session)->title_source != ::tovalo::runtime::SessionTitleSource::Placeholder ||
        (*session)->name != provisional_title) {
        co_return false;
    }
    auto current = co_await auth::resolve_agent_chat_codex_runtime_for_session(std::move(app), std::move(base_session_id));
    if (!current) co_return Err(std::move(current).error());
    co_return same_title_runtime(*current, runtime);
}

Task<Result<std::optional<std::string>>> generate_session_title(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string base_session_id, std::string prompt,
                                                                std::string provisional_title) {
    // Stays the reference for every attempt; a later runtime is never adopted.
    auto runtime = co_await auth::resolve_agent_chat_codex_runtime_for_session(app, base_session_id);
    if (!runtime) co_return Err(std::move(runtime).error());
    for (int attempt = 1;; ++attempt) {
        // Repeated before each attempt because the session can change during the turn or the wait.
        // An error here is returned at once, even if its code is in the retryable list.
        auto authorized = co_await title_generation_still_authorized(app, base_session_id, provisional_title, *runtime);
        if (!authorized) co_return Err(std::move(authorized).error());
        if (!*authorized) co_return std::optional<std::string>{};
        auto answer = co_await title_attempt(app, base_session_id, prompt, *runtime);
        if (answer) co_return std::move(*answer);
        // A NETWORK_ERROR on attempts 1 and 2 goes on to the wait; on attempt 3 it is returned to
        // the caller unchanged.
        if (attempt >= kTitleAttempts || !is_retryable_title_error(answer.error())) {
            co_return Err(std::move(answer).error());
        }
        const auto delay = retry_delay_after_attempt(attempt);
        LOG_WARN(kSessionTitleLogTarget, "Luna session title attempt {} failed for session '{}'; retrying in {} seconds: {}",
                 attempt, base_session_id, delay.count(), answer.error().to_string());
        co_await platform::async::sleep(delay);
    }
}

} // namespace tovalo::agents::codex::session_title
