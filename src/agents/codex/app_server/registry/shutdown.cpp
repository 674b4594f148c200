/*
 * Stops app-server processes and takes them out of the registry, for stale servers, configuration
 * changes and app exit. Clients are first marked retiring under the map lock; then a spawned task
 * per client queues the shutdown command, waits for the process to exit, and only after that
 * removes the client and clears its descendant thread activity. Most paths give up with an error
 * after a time limit, while the two that precede a home release return only once the process is
 * gone. A shared shutdown state tells whether stale servers still wait to be retired.
 */
#include "agents/codex/app_server/registry/shutdown.hpp"

#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::app_server::registry::shutdown {

using platform::async::Task;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::registry::shutdown";
// Serves as message and as signal: wait_for_exit_after_failed_stop recognises this failure by its
// text.
constexpr std::string_view kQueueingTimedOut = "timed out while queueing shutdown";

// Either role counts: a pair with storage profile "a" and execution profile "b" matches both "a"
// and "b".
bool has_profile(const CodexRuntimePair& pair, std::string_view profile_id) {
    return pair.storage_profile_id == profile_id || pair.execution_profile_id == profile_id;
}

template <class D>
platform::async::Duration duration(D d) {
    return std::chrono::duration_cast<platform::async::Duration>(d);
}

// The next stale, idle, not yet retiring app-server, marked retiring under
// its start lock and the map; none when there is none.
Task<Client> mark_next_idle_rotation_client(Registry registry) {
    // The keys are copied so that the map lock is free while each start lock is awaited. Below,
    // the start lock is taken first and the map lock second.
    std::vector<CodexRuntimePair> pairs;
    {
        auto guard = co_await registry->servers().lock.lock();
        for (const auto& [pair, entry] : registry->servers().entries) pairs.push_back(pair);
    }
    for (const auto& pair : pairs) {
        auto start_lock = registry->start_lock_for_runtime(pair);
        auto start_guard = co_await start_lock->lock();
        auto guard = co_await registry->servers().lock.lock();
        auto& entries = registry->servers().entries;
        // Looked up afresh because the entry may have been removed or marked since the keys were
        // copied.
        auto it = entries.find(pair);
        if (it == entries.end() || it->second.retiring) continue;
        const auto present = registry->auth_generation_for_profile(it->second.client->runtime().execution_profile_id);
        // An entry of generation 3 is stale when the profile is at 4; at 3 it is current and
        // skipped. A stale server that is still busy is skipped too and stays for a later pass.
        if (it->second.auth_generation >= present || !registry->runtime_server_is_idle(pair)) continue;
        co_return registry->mark_registered_client_retiring(pair, it->second);
    }
    co_return nullptr;
}

// While a rotation is pending the state is left alone, since finish_pending_app_server_shutdown
// returns at once in any other state.
Task<void> reset_state_unless_rotation_pending(Registry registry) {
    const bool pending = co_await registry->any_rotation_pending();
    if (!pending) (void)swap_shutdown_state(kShutdownRetirementPending, kShutdownNormal);
}

// After a failed stop: when the shutdown command never reached the actor,
// nothing will end the child, so it is killed; then the wait has no limit.
Task<void> wait_for_exit_after_failed_stop(Client client, const AppError& failure) {
    // Compares the whole text as await_process_stop_or_error formats it, so the two formats must
    // stay identical. After other failures the process is not killed, only waited for.
    if (failure.detail() == fmt::format("Codex app-server {}", kQueueingTimedOut)) client->kill_process();
    co_await client->wait_until_process_stopped();
}

} // namespace

Task<Result<void>> stop_client_process(Client client) {
    if (client->process_has_stopped()) co_return Result<void>{};
    // The answer end is not awaited; the exit of the process is what proves the stop.
    auto [reply, answer] = platform::async::oneshot<std::monostate>();
    // This text describes a closed channel and is replaced when the command was sent or when the
    // reservation timed out. In each case the exit wait below still runs, so a process that ends
    // by itself counts as stopped.
    std::string context = "closed its command channel before shutdown was queued";
    auto permit = co_await client->shared().commands.reserve(duration(kShutdownQueueTimeout));
    if (permit) {
        client::CodexAppServerCommand command = client::Shutdown{std::move(reply)};
        if (permit->send(std::move(command))) context = "timed out while stopping";
    } else if (permit.error() == platform::async::Sender<client::CodexAppServerCommand>::ReserveError::TimedOut) {
        context = std::string(kQueueingTimedOut);
    }
    co_return co_await await_process_stop_or_error(std::move(client), std::move(context));
}

// The context is used only when the exit is not seen in time; it says how far the shutdown had
// got.
Task<Result<void>> await_process_stop_or_error(Client client, std::string context) {
    auto stopped = co_await platform::async::timeout(duration(kProcessExitProofTimeout), client->wait_until_process_stopped());
    if (stopped) co_return Result<void>{};
    co_return Err(AppError::external_service_error(fmt::format("Codex app-server {}", context)));
}

Task<Result<void>> stop_registered_client(Registry registry, Client client) {
    auto stopped = co_await stop_client_process(client);
    // On failure the client stays registered and its thread activity is kept, because the process
    // may still be running.
    if (!stopped) co_return stopped;
    (void)co_await registry->remove_client_after_shutdown_proof(client);
    clear_descendant_thread_activity(client->runtime().pair());
    co_return Result<void>{};
}

Task<Result<void>> shutdown_registered_client(Registry registry, Client client) {
    auto& rt = registry->runtime();
    co_return co_await await_shutdown_task(platform::async::spawn_with_handle(rt, stop_registered_client(registry, client)));
}

// A task that could not be joined becomes an internal error; otherwise the task's own result is
// passed through.
Task<Result<void>> await_shutdown_task(platform::async::TaskHandle<Result<void>> task) {
    auto ended = co_await task.join();
    if (!ended) co_return Err(AppError::internal_error(fmt::format("Codex app-server shutdown task failed: {}", ended.error())));
    co_return std::move(*ended);
}

namespace {
// Same order as stop_registered_client, without the removal from the registry.
Task<Result<void>> stop_unregistered_client(Client client) {
    auto stopped = co_await stop_client_process(client);
    if (stopped) clear_descendant_thread_activity(client->runtime().pair());
    co_return stopped;
}
} // namespace

platform::async::TaskHandle<Result<void>> spawn_unregistered_client_shutdown(Registry registry, Client client) {
    return platform::async::spawn_with_handle(registry->runtime(), stop_unregistered_client(std::move(client)));
}

Task<void> shutdown_registered_client_before_home_release(Registry registry, Client client) {
    auto stopped = co_await shutdown_registered_client(registry, client);
    if (stopped) co_return;
    LOG_WARN(kTarget, "Registered Codex app-server cleanup is waiting for process exit after shutdown failed: {}",
             stopped.error().to_string());
    // The failed task skipped the removal and the clearing, so both are done below once the
    // process has really ended.
    co_await wait_for_exit_after_failed_stop(client, stopped.error());
    (void)co_await registry->remove_client_after_shutdown_proof(client);
    clear_descendant_thread_activity(client->runtime().pair());
}

// The client is not in the registry, so after the exit only its thread activity is left to clear.
Task<void> shutdown_unregistered_client_before_home_release(Registry registry, Client client) {
    auto stopped = co_await await_shutdown_task(spawn_unregistered_client_shutdown(registry, client));
    if (stopped) co_return;
    LOG_WARN(kTarget, "Codex app-server cleanup is waiting for process exit after shutdown failed: {}",
             stopped.error().to_string());
    co_await wait_for_exit_after_failed_stop(client, stopped.error());
    clear_descendant_thread_activity(client->runtime().pair());
}

Task<void> finish_pending_app_server_shutdown(Registry registry) {
    if (shutdown_state() != kShutdownRetirementPending) co_return;
    auto hold = co_await registry->configuration_lock()->lock_shared();
    // Each candidate comes back marked retiring and is not found again, so the loop ends when no
    // idle stale server is left. A failed stop ends it early, and the state check below still
    // runs.
    while (true) {
        Client candidate = co_await mark_next_idle_rotation_client(registry);
        if (!candidate) break;
        auto stopped = co_await shutdown_registered_client(registry, candidate);
        if (!stopped) {
            LOG_WARN(kTarget, "Failed to retire stale Codex app-server: {}", stopped.error().to_string());
            break;
        }
    }
    co_await reset_state_unless_rotation_pending(registry);
}

Task<Result<void>> shutdown_registered_clients(Registry registry, Selection selection) {
    std::vector<Client> selected;
    {
        auto guard = co_await registry->servers().lock.lock();
        auto& entries = registry->servers().entries;
        // No profile id selects every server.
        if (!selection.profile_id) {
            selected = registry->mark_all_clients_retiring(entries);
            registry->clear_last_used();
        } else {
            for (auto& [pair, entry] : entries) {
                // Marking happens under the map lock, while the stops start after this block has
                // released it.
                if (has_profile(pair, *selection.profile_id)) selected.push_back(registry->mark_registered_client_retiring(pair, entry));
            }
        }
    }
    // All stops are spawned before the first is awaited, so they overlap instead of adding up
    // their time limits.
    std::vector<platform::async::TaskHandle<Result<void>>> tasks;
    for (const auto& client : selected) {
        tasks.push_back(platform::async::spawn_with_handle(registry->runtime(), stop_registered_client(registry, client)));
    }
    std::optional<AppError> first_failure;
    for (auto& task : tasks) {
        auto stopped = co_await await_shutdown_task(std::move(task));
        // Later tasks are still awaited after a failure. If the second and third of three clients
        // fail, the second's error is returned.
        if (!stopped && !first_failure) first_failure = std::move(stopped).error();
    }
    if (first_failure) co_return Err(std::move(*first_failure));
    co_return Result<void>{};
}

Task<void> shutdown_codex_app_server_for_app_exit(Registry registry) {
    // Set before the servers are selected, so that lease_for_login, which tests for shutdown,
    // refuses new sign-ins meanwhile.
    mark_codex_app_servers_shutting_down();
    Selection everything;
    auto stopped = co_await shutdown_registered_clients(registry, std::move(everything));
    if (!stopped) LOG_WARN(kTarget, "Failed to stop every Codex app-server during app exit: {}", stopped.error().to_string());
}

Task<Result<void>> stop_codex_app_server_for_configuration_change(Registry registry, std::string profile_id) {
    CO_TRY(registry->ensure_accepts_operations());
    const bool turns = has_active_codex_app_server_turns_for_profile(profile_id);
    const bool operations = registry->has_active_home_leases_for_profile(profile_id) ||
                            registry->has_active_server_leases_for_profile(profile_id) ||
                            has_active_descendant_threads_for_profile(profile_id);
    // Nothing has been marked or stopped yet, so a refusal leaves the profile's servers as they
    // were.
    CO_TRY(configuration_change_allowed(turns, operations, registry->has_active_login_for_profile(profile_id)));
    Selection of_profile{profile_id};
    auto stopped = co_await shutdown_registered_clients(registry, std::move(of_profile));
    if (!stopped) co_return stopped;
    // Reached only when every selected server has stopped; after a failure the generation is kept.
    registry->clear_auth_generation_for_profile(profile_id);
    // The servers just stopped may have been the last stale ones, so the pending state is checked
    // again.
    co_await reset_state_unless_rotation_pending(registry);
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::app_server::registry::shutdown
