/*
 * Runs a short account operation on the app-server of a runtime pair, and unloads a thread from
 * live app-servers. The operation uses the pair's current server if there is one; otherwise a
 * background task starts a server just for it. That task owns the start mark, the home lease and
 * the server's shutdown. Two one-shot channels link it to the caller: one delivers the client or
 * the start error, the other tells the task to stop the server. The caller takes the client once,
 * runs the operation, then calls finish() to wait for the cleanup.
 */
#include "agents/codex/app_server/registry/isolated_clients.hpp"

#include "agents/codex/app_server/client/session/account.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

using platform::async::Task;
using auth::owned_runtime::AppOwnedCodexRuntime;
using auth::owned_runtime::CodexRuntimePair;

namespace {

// The lease and the start mark are taken by value, so they live in this task and stay held until
// the server has been stopped, even if the caller has gone on.
Task<bool> run_isolated_lifecycle(Registry registry, CodexRuntimePair pair, RuntimeStartRegistration registration,
                                  CodexHomeOperationLease home, Task<Result<Client>> spawn,
                                  platform::async::OneshotSender<Result<Client>> client_result,
                                  platform::async::OneshotReceiver<std::monostate> release) {
    auto spawned = co_await std::move(spawn);
    if (spawned) {
        Client client = *spawned;
        // Published as retiring from the outset, so the pair counts as occupied while lookups for
        // an available client do not hand this one out.
        const bool published = co_await registry->publish_retiring_client_if_vacant(pair, client);
        if (!published) {
            // The client never got a registry entry, so it takes the unregistered path. The stop
            // comes before the send: the caller hears of the clash only once the shutdown has been
            // awaited.
            co_await shutdown::shutdown_unregistered_client_before_home_release(registry, client);
            client_result.send(Err(AppError::internal_error("A Codex app-server appeared while an isolated probe was starting")));
        } else {
            // From here the caller works with the client while this task waits for the release.
            // The outcome of that wait is ignored, so the shutdown follows whether a value arrives
            // or the channel closes.
            client_result.send(client);
            (void)co_await release.receive();
            co_await shutdown::shutdown_registered_client_before_home_release(registry, client);
        }
    } else {
        client_result.send(Err(std::move(spawned).error()));
    }
    {
        // The home lease only after the stop, then the start mark.
        CodexHomeOperationLease ending_home = std::move(home);
        RuntimeStartRegistration ending_registration = std::move(registration);
    }
    co_return true;
}

} // namespace

Result<IsolatedClientLifecycle> IsolatedClientLifecycle::start(Registry registry, AppOwnedCodexRuntime runtime,
                                                               CodexHomeOperationLease home,
                                                               Task<Result<Client>> spawn) {
    const CodexRuntimePair pair = runtime.pair();
    auto registration = registry->register_runtime_start(pair);
    // A start mark already held for the pair refuses this one. Nothing has been spawned yet, and
    // the home lease passed in is released on return.
    if (!registration) return Err(AppError::validation_error(std::string(kStillStartingMessage)));
    auto [result_sender, result_receiver] = platform::async::oneshot<Result<Client>>();
    auto [release_sender, release_receiver] = platform::async::oneshot<std::monostate>();
    IsolatedClientLifecycle lifecycle;
    lifecycle.client_result_.emplace(std::move(result_receiver));
    lifecycle.release_.emplace(std::move(release_sender));
    auto& rt = registry->runtime();
    lifecycle.task_.emplace(platform::async::spawn_with_handle(
        rt, run_isolated_lifecycle(registry, pair, std::move(*registration), std::move(home), std::move(spawn),
                                   std::move(result_sender), std::move(release_receiver))));
    return lifecycle;
}

Task<Result<Client>> IsolatedClientLifecycle::client() {
    // The receiver is used up by the first call, so a second call gets this error.
    if (!client_result_) co_return Err(AppError::internal_error("Isolated Codex app-server result is missing"));
    auto receiver = std::move(*client_result_);
    client_result_.reset();
    auto received = co_await receiver.receive();
    // Two layers of failure: here the task ended without sending anything, while a failed start
    // arrives inside the received value.
    if (!received) co_return Err(AppError::internal_error("Isolated Codex app-server startup task stopped"));
    co_return std::move(*received);
}

Task<Result<void>> IsolatedClientLifecycle::finish() {
    // After a failed start nobody reads this value; sending it is harmless and the join below
    // still waits for the task's end.
    if (release_) {
        release_->send(std::monostate{});
        release_.reset();
    }
    if (!task_) co_return Err(AppError::internal_error("Isolated Codex app-server cleanup task is missing"));
    auto task = std::move(*task_);
    task_.reset();
    auto ended = co_await task.join();
    // The task's own value is always true, so only a task that did not end normally is reported
    // here. A second call fails earlier, as the handle has been moved out.
    if (!ended) {
        co_return Err(AppError::internal_error(fmt::format("Isolated Codex app-server cleanup task failed: {}", ended.error())));
    }
    co_return Result<void>{};
}

Task<Result<CodexAccountSnapshot>> with_isolated_app_server_for_runtime(Registry registry, AppOwnedCodexRuntime runtime,
                                                                        IsolatedAccountOperation operation,
                                                                        std::string start_timeout_text) {
    // Held until the coroutine ends, so the configuration stays stable through the start, the
    // operation and the stop.
    auto hold = co_await registry->configuration_lock()->lock_shared();
    // Tested after the wait for the lock, as a shutdown may have begun in the meantime.
    if (codex_app_servers_shutting_down()) {
        co_return Err(AppError::validation_error(std::string(kCodexShuttingDownMessage)));
    }
    auto home = CodexHomeOperationLease::acquire(registry, runtime);
    const CodexRuntimePair pair = runtime.pair();
    auto start_lock = registry->start_lock_for_runtime(pair);
    // Also held to the end: another start that takes this pair's lock waits until the isolated
    // server is gone.
    auto start_guard = co_await start_lock->lock();
    // A leftover retiring entry is cleared first, because the new client can be published only
    // into a vacant pair.
    auto no_retiring_client = co_await ensure_runtime_has_no_live_retiring_client(registry, pair);
    if (!no_retiring_client) co_return Err(std::move(no_retiring_client).error());
    LiveCodexAppServer probe{nullptr, pair};
    const bool current = co_await registry->client_is_current(probe);
    if (current) {
        // The client can vanish between the two awaits; the lookup then yields none and control
        // falls through to an isolated start.
        if (auto live = co_await registry->live_client_for_runtime(pair)) {
            // Not used by name: its lifetime marks the shared server as in use until the operation
            // has finished.
            auto lease = CountedCodexAppServerLease::acquire(registry, live->runtime());
            auto result = co_await operation(live);
            co_return result;
        }
    }
    // Reached only when a new server is needed; reusing a live one skips this check.
    CO_TRY(ensure_profile_is_not_signing_in(*registry, runtime.execution_profile_id));
    auto spawn = registry->spawn_app_server(runtime, true);
    auto lifecycle = IsolatedClientLifecycle::start(registry, runtime, std::move(home), std::move(spawn));
    if (!lifecycle) co_return Err(std::move(lifecycle).error());
    // The limit covers the start alone, not the operation. The result is nested: an empty outer
    // value means timeout, an inner error means a failed start, and the innermost value is the
    // client.
    auto client = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kIsolatedClientStartLimit), lifecycle->client());
    // The timeout returns without finish(), so the caller does not wait for a slow start to end.
    if (!client) co_return Err(AppError::external_service_error(std::move(start_timeout_text)));
    if (!*client) {
        // The probe's task ends at once after a failed start: its start mark and
        // home lease go before the caller hears of the failure, so a caller that
        // looks finds the runtime idle.
        (void)co_await lifecycle->finish();
        co_return Err(std::move(*client).error());
    }
    // Kept rather than returned directly, so that the server is stopped before the caller sees the
    // result, whether the operation succeeded or failed.
    auto result = co_await operation(**client);
    auto finished = co_await lifecycle->finish();
    // A failed cleanup replaces the operation's result, even a successful one.
    if (!finished) co_return Err(std::move(finished).error());
    co_return result;
}

Task<Result<CodexAccountSnapshot>> read_account_snapshot_with_client(Client client) {
    auto account = co_await client->request("account/read", nlohmann::json::object());
    if (!account) co_return Err(std::move(account).error());
    std::optional<nlohmann::json> sessions;
    // Optional: if the listing fails, the account is built from the first response alone. A
    // failure of the account read or of the rate limits fails the whole snapshot.
    if (auto listed = co_await client->request("account/sessions/list", {{"refreshWorkspaceMetadata", true}})) {
        sessions = std::move(*listed);
    }
    CodexAccountSnapshot snapshot;
    snapshot.account = client::session::account::profile_account_from_responses(*account, sessions);
    auto limits = co_await client->read_account_rate_limits();
    if (!limits) co_return Err(std::move(limits).error());
    snapshot.rate_limits = std::move(*limits);
    co_return snapshot;
}

Task<Result<CodexAccountSnapshot>> read_account_snapshot_for_runtime(Registry registry, AppOwnedCodexRuntime runtime) {
    co_return co_await with_isolated_app_server_for_runtime(std::move(registry), std::move(runtime),
                                                            &read_account_snapshot_with_client,
                                                            std::string(kAccountSnapshotStartTimeout));
}

namespace {

// One lease at a time, most recently used first; a client that can no longer
// be leased is skipped, and the first failed unload ends it with `failure`
// (filled with the thread id and the unload's error).
Task<Result<void>> unload_thread_from_live_servers(Registry registry, Client skipped, std::string thread_id,
                                                   std::string_view failure) {
    // A snapshot of the list: servers can go away while earlier unloads are awaited, so each one
    // is leased again before use.
    auto live = co_await registry->live_clients_by_recency();
    for (const auto& server : live) {
        // Compared by object identity; a null `skipped` excludes no server.
        if (skipped && server.client == skipped) continue;
        auto leased = co_await lease_registered_client(registry, server.client);
        if (!leased) continue;
        auto unloaded = co_await leased->client->unload_thread(thread_id);
        // Dropped before the outcome is examined, so no server is kept in use longer than its own
        // unload.
        leased.reset();
        // Earlier unloads are not undone: with three servers and a failure on the second, the
        // first has released the thread and the third was not asked.
        if (!unloaded) {
            co_return Err(AppError::external_service_error(
                fmt::format(fmt::runtime(failure), thread_id, unloaded.error().to_string())));
        }
    }
    co_return Result<void>{};
}

} // namespace

Task<Result<void>> release_thread_from_other_profile_servers(Registry registry, Client client, std::string thread_id) {
    co_return co_await unload_thread_from_live_servers(std::move(registry), std::move(client), std::move(thread_id),
                                                       "The previous subscription is still using Codex thread '{}': {}");
}

Task<Result<void>> release_thread_from_all_profile_servers(Registry registry, std::string thread_id) {
    co_return co_await unload_thread_from_live_servers(std::move(registry), nullptr, std::move(thread_id),
                                                       "Codex thread '{}' could not release its previous source: {}");
}

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
