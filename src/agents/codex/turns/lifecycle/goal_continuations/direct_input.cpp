/*
 * Picks the thread a send runs on, swapping a child agent thread for its root before the request
 * is opened. The client looks up the root's id; when it differs from the requested one, the root
 * is opened, the caller's owner claim dropped, and the session's stored link rewritten if it still
 * points at the child. Database calls go through spawn_blocking so that they don't hold up the
 * coroutine's own thread. The rewrite is a check followed by a conditional UPDATE, so a link moved
 * to another thread in between is reported as a conflict and not overwritten.
 */
#include "agents/codex/turns/lifecycle/goal_continuations/direct_input.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input {

using platform::async::Task;
using app_server::types::turn_requests::CodexAppServerTurnRequest;

namespace {

constexpr std::string_view kAvailableCodexLinkStatus = "available";

// Unset and whitespace-only text count alike, so a thread id of "  " is handled as no thread at
// all.
bool names_blank_text(const std::optional<std::string>& text) { return !text || utils::text::is_blank(*text); }

// Success with an empty optional means the session has no link; an error means the read itself
// failed.
Task<Result<std::optional<db_utils::CodexSessionLink>>> read_direct_input_link(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id) {
    co_return co_await platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id)] {
            return settings->get_codex_session_link(session_id);
        });
}

// The thread ids must match exactly, so callers pass the child id already trimmed.
bool link_names_available_child(const std::optional<db_utils::CodexSessionLink>& link, std::string_view child_thread_id) {
    return link && link->status == kAvailableCodexLinkStatus && link->codex_thread_id == child_thread_id;
}

} // namespace

Task<Result<void>> repair_app_server_root_thread_mapping(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                         std::string session_id, std::string child_thread_id,
                                                         std::string root_thread_id) {
    auto link = co_await read_direct_input_link(settings, session_id);
    if (!link) co_return Err(std::move(link).error());
    if (!*link) co_return Err(AppError::not_found_error(fmt::format("Session '{}' has no Codex thread link", session_id)));
    // Checked before the lock is requested, so a link that has already moved on fails without
    // waiting for it.
    if (!link_names_available_child(*link, child_thread_id)) {
        co_return Err(AppError::conflict(
            fmt::format("Codex thread link for session '{}' is unavailable or changed", session_id)));
    }
    // Taken from the row just read: the UPDATE writes the same profile back and also requires it
    // to be unchanged.
    const std::string profile_id = (*link)->profile_id;

    // Writers of a session's saved-history sources hold this lock.
    auto held = co_await history::lock_restart_history_source_mutation_for_session(session_id);
    auto updated = co_await platform::async::spawn_blocking(
        [settings, session_id, profile_id, child_thread_id, root_thread_id]() -> Result<std::uint64_t> {
            // The WHERE clause repeats the profile and child thread read earlier. If the link went
            // from child T2 to T3 since then, no row matches, the count is 0 and T3 stays in
            // place.
            return settings->pool()->execute(
                "UPDATE codex_session_links SET profile_id = $1, codex_thread_id = $2, status = 'available', "
                "updated_at = $3 WHERE app_session_id = $4 AND profile_id = $5 AND codex_thread_id = $6",
                {profile_id, root_thread_id, utils::dates::get_timestamp(), session_id, profile_id, child_thread_id});
        });
    (void)held;
    if (!updated) {
        co_return Err(AppError::database_error(fmt::format("Failed to repair Codex session link: {}",
                                                           platform::sql::error_text(updated.error()))));
    }
    if (*updated == 0) {
        co_return Err(AppError::conflict(
            fmt::format("Codex session link for '{}' changed before it could be repaired", session_id)));
    }
    co_return Result<void>{};
}

Task<std::expected<DirectInputThread, std::string>> open_root_thread_for_direct_input(
    std::string session_id, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, CodexAppServerTurnRequest request,
    std::optional<thread_owners::CodexThreadOwnerGuard>& owner) {
    // No thread yet, or an exact saved history: the request is opened as it is.
    if (names_blank_text(request.thread_id) || !names_blank_text(request.options.path)) {
        auto opened = co_await client->open_thread_for_turn(request);
        if (!opened) co_return std::unexpected(opened.error().to_string());
        co_return DirectInputThread{std::move(*opened), std::move(request), false};
    }

    // The trimmed id serves the comparisons and the link check only; the client still gets the id
    // as the request spells it.
    const std::string child_thread_id(utils::text::trim(*request.thread_id));
    auto root = co_await client->root_thread_id_for_direct_input(*request.thread_id);
    if (!root) co_return std::unexpected(root.error().to_string());
    // Either spelling of the id means the thread is its own root: for a requested " T1 ", both
    // "T1" and " T1 " count as no redirect.
    if (*root == child_thread_id || *root == *request.thread_id) {
        auto opened = co_await client->open_thread_for_turn(request);
        if (!opened) co_return std::unexpected(opened.error().to_string());
        co_return DirectInputThread{std::move(*opened), std::move(request), false};
    }

    CodexAppServerTurnRequest redirected = request;
    redirected.thread_id = *root;
    // The root is opened before the claim or the link is touched, so a failure here leaves both as
    // they were.
    auto opened = co_await client->open_thread_for_turn(redirected);
    if (!opened) co_return std::unexpected(opened.error().to_string());

    LOG_WARN(kDirectInputLogTarget, "Redirecting direct input for session '{}' from child Codex thread '{}' to root thread '{}'",
             session_id, child_thread_id, *opened);
    // The claim was taken for the child thread.
    owner.reset();

    // A failed read of the link ends the send, with the claim already released; only a failed
    // repair is tolerated below.
    auto link = co_await read_direct_input_link(settings, session_id);
    if (!link) co_return std::unexpected(link.error().to_string());
    // A link that is missing, unavailable or already on another thread is left alone, and the send
    // goes on to the root.
    if (link_names_available_child(*link, child_thread_id)) {
        auto repaired = co_await repair_app_server_root_thread_mapping(settings, session_id, child_thread_id, *opened);
        if (!repaired) {
            LOG_WARN(kDirectInputLogTarget,
                     "Continuing redirected send for session '{}' after stale child-thread link repair failed: {}",
                     session_id, repaired.error().to_string());
        }
    }
    co_return DirectInputThread{std::move(*opened), std::move(redirected), true};
}

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input
