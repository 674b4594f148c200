/*
 * Carries out a window's request to follow a child thread, or to stop. The ids are checked first,
 * then the clean-up for the window is registered, the claim acquired and stored under (window,
 * watch id). That order matters because the window can close during the acquisition. Requests that
 * end with no claim to hold remove the earlier one under the same key, while errors leave it
 * untouched.
 */
#include "chat/entrypoints/ipc_commands/watch_thread.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "agents/codex/turns/watched_threads/window_claims.hpp"
#include "agents/dispatch/runs.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::entrypoints::ipc_commands {

namespace watched_threads = agents::codex::turns::watched_threads;
namespace window_claims = watched_threads::window_claims;

namespace {

// A Claude session has no child threads to follow; a Codex session may.
// Anything short of two usable ids is decided by the checks that follow.
platform::async::Task<Result<bool>> child_threads_possible(std::shared_ptr<platform::shell::AppHandle> app,
                                                           const std::optional<std::string>& app_session_id,
                                                           const std::optional<std::string>& thread_id) {
    // True here only means "go on": two nulls then end the watch, one null gets the half-set error
    // and a blank id the blank-ids error. Asking the dispatch with such ids would put another
    // error in front of these.
    if (!app_session_id || !thread_id || utils::text::is_blank(*app_session_id) || utils::text::is_blank(*thread_id)) {
        co_return true;
    }
    auto possible = co_await agents::dispatch::runs::session_has_child_threads(
        std::move(app), std::string(utils::text::trim(*app_session_id)));
    co_return possible;
}

} // namespace

platform::async::Task<ipc::IpcAnswer> chat_watch_thread_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto watch_id = CO_ARG_TRY(args.string("watchId"));
    auto app_session_id = CO_ARG_TRY(args.optional_string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.optional_string("threadId"));

    // Asked first but acted on only further down, once the ids are known to be usable. A failure
    // here is answered even when the watch id is invalid too.
    auto possible = co_await child_threads_possible(ctx.shell, app_session_id, thread_id);
    if (!possible) co_return ipc::answer_serializable(std::move(possible).error());
    auto trimmed_watch_id = window_claims::validate_watch_id(watch_id);
    if (!trimmed_watch_id) co_return ipc::answer_serializable(std::move(trimmed_watch_id).error());

    auto claims = window_claims::window_watch_claims(*ctx.shell);
    const window_claims::WindowWatchKey key{ctx.window_label, std::move(*trimmed_watch_id)};
    // Both null is the page's way to end a watch. No clean-up is needed, as nothing is stored.
    if (!app_session_id && !thread_id) {
        claims->remove(key);
        co_return ipc::answer_null();
    }
    if (!app_session_id || !thread_id) {
        co_return ipc::answer_serializable(AppError::validation_error(std::string(kWatchIdsHalfSet)));
    }
    auto thread = watched_threads::watched_thread_key(*app_session_id, *thread_id);
    if (!thread) co_return ipc::answer_serializable(AppError::validation_error(std::string(kWatchedThreadIdsBlank)));

    // Has to come before the acquisition: the check after the insert takes a missing registration
    // as the sign that the window has closed.
    claims->register_window_watch_cleanup(ctx.shell, ctx.window_label);
    // The session cannot have child threads, so there is nothing to follow; a claim left under
    // this key from another session would otherwise live on.
    if (!*possible) {
        claims->remove(key);
        co_return ipc::answer_null();
    }
    auto claim = co_await watched_threads::acquire_watched_thread_claim(ctx.shell, thread->app_session_id,
                                                                        thread->thread_id);
    // A failed acquisition leaves the window's previous claim in place.
    if (!claim) co_return ipc::answer_serializable(std::move(claim).error());
    // Acquired without error but with no claim to hold: unlike a failure, this ends the previous
    // watch.
    if (!*claim) {
        claims->remove(key);
        co_return ipc::answer_null();
    }
    claims->insert(key, window_claims::WindowWatchedThreadClaim{std::move(*thread), std::move(*claim)});
    // The window may have gone while the claim was acquired: its clean-up ran
    // before this claim existed, so the claim goes now.
    if (!claims->window_watch_cleanup_registered(ctx.window_label)) claims->remove(key);
    co_return ipc::answer_null();
}

} // namespace tovalo::chat::entrypoints::ipc_commands
