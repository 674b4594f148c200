/*
 * Takes one message through a whole Claude run in two layers. HostClaudeRunStarter::send finds the
 * active account, spawns a host and passes it to run_owned, which registers the run, executes the
 * turn and takes the run down. When run_owned returns, send stops the host once more and repeats
 * the clean-up of both registries, which also covers the paths where run_owned left early. A host
 * that fails to stop makes the result uncertain, whatever the turn answered.
 */
#include "agents/claude/run/start.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/turn/execute.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::claude::run {

namespace {

using chat::send::ChatSendOutcome;

std::unexpected<chat::send::ChatSendError> start_unadmitted(const AppError& error) {
    return std::unexpected(unadmitted(error.to_string()));
}

} // namespace

platform::async::Task<ChatSendOutcome> HostClaudeRunStarter::send(chat::send::ChatSendRequest request,
                                                                  std::string model, std::string reasoning_effort) {
    if (!request.app) {
        co_return start_unadmitted(AppError::internal_error("the application handle is missing"));
    }
    auto home = co_await runtime::accounts::active(request.app, options_.host.runtime);
    if (!home) co_return start_unadmitted(home.error());
    auto paths = runtime::paths::ClaudePaths::resolve(*request.app);
    if (!paths) co_return start_unadmitted(paths.error());
    auto spawned = co_await runtime::process::ClaudeHost::spawn(*paths, *home, options_.host);
    if (!spawned) co_return start_unadmitted(spawned.error());
    auto host = spawned->host;
    // The ids are copied because the request is moved into run_owned, and the clean-up after it
    // still needs them.
    const std::string session_id = request.session_id;
    const std::string run_id = request.run_id;

    auto outcome = co_await run_owned(std::move(request), tovalo::runtime::SessionChatSettingsPair{std::move(model), std::move(reasoning_effort)},
                                      home->account_id(), host, std::move(spawned->events), options_);
    // Again, harmless when it has stopped: a run refused before its turn
    // stops its host here.
    auto stopped = co_await host->shutdown();
    // This replaces even a successful outcome and skips the clean-up below, so a run that is still
    // registered remains there for cancel to find.
    if (!stopped) co_return std::unexpected(uncertain(stopped.error().to_string()));
    runtime::accounts::snapshot::forget(home->account_id());
    chat::runs::registry::finish_chat_run(session_id, run_id);
    // When run_owned refused because the session already had a run, the entry carries that other
    // run's id, and the comparison in erase_run leaves it in place.
    RUNS().erase_run(session_id, run_id);
    co_return outcome;
}

platform::async::Task<ChatSendOutcome> run_owned(chat::send::ChatSendRequest request,
                                                 tovalo::runtime::SessionChatSettingsPair selection,
                                                 std::string account_id,
                                                 std::shared_ptr<runtime::process::ClaudeHost> host,
                                                 runtime::process::ClaudeHostEvents events, RunStartOptions options) {
    // Whatever ends the run, its host's events are no longer read: closing
    // them lets the host's answers through while it is stopped.
    struct CloseEvents {
        runtime::process::ClaudeHostEvents events;
        ~CloseEvents() { events.close(); }
    } closing{events};

    auto session = co_await dispatch::session(request.app, request.session_id);
    if (!session) co_return start_unadmitted(session.error());
    auto database = pool(*request.app);
    if (!database) co_return start_unadmitted(database.error());
    auto native_session_id = co_await runtime::storage::binding(*database, request.session_id, options.host.runtime);
    if (!native_session_id) co_return start_unadmitted(native_session_id.error());
    // A request without a thread id is taken as meant for the session's own conversation. With a
    // binding of s1, no thread or s1 passes and s2 is refused.
    if (request.thread_id && *request.thread_id != *native_session_id) {
        co_return std::unexpected(unadmitted(std::string(kClaudeChildThread)));
    }

    auto parts = make_active_run(ActiveRunFields{request.run_id, *native_session_id, std::move(account_id),
                                                 selection.model, selection.reasoning_effort, host});
    // Of two starts racing for one session, the loser returns here with its host already spawned;
    // send then stops that host.
    if (!RUNS().try_insert(request.session_id, parts.run)) {
        co_return std::unexpected(unadmitted(std::string(kSessionHasActiveRun)));
    }
    const std::string session_id = request.session_id;
    const std::string run_id = request.run_id;
    chat::runs::registry::record_chat_run_primary_operation(session_id, run_id, request.operation_id);

    // The events and the steer receiver are passed without a move because both are needed again
    // after the turn, while the abort receiver is given away.
    auto outcome = co_await turn::execute(std::move(request), std::move(selection), std::move(*session),
                                          std::move(*native_session_id), parts.run, events, std::move(parts.abort),
                                          parts.steers, options.host, options.timings);
    // Closed explicitly, since the guard above acts only when this coroutine ends, which is after
    // the shutdown below.
    events.close();
    // Steers left in the queue are answered before the host is stopped, so their senders need not
    // wait for the shutdown. The run is still in RUNS at this point, and a new steer that finds it
    // meets a closed queue.
    refuse_waiting_steers(parts.steers);
    auto stopped = co_await host->shutdown();
    // The host may still act on the message: the run stays registered and
    // its end is never signalled, until `run::cancel` stops the host.
    if (!stopped) co_return std::unexpected(uncertain(stopped.error().to_string()));
    chat::runs::registry::finish_chat_run(session_id, run_id);
    RUNS().erase_run(session_id, run_id);
    // Signalled last: cancel returns true on this value, and its caller should then find the run
    // already finished in the chat registry and gone from RUNS.
    parts.ended.send(true);
    co_return outcome;
}

} // namespace tovalo::agents::claude::run
