/*
 * Hands out leases on running Codex app-servers, starting, replacing and evicting the processes
 * behind them. A lease request resolves a runtime, takes the start lock of its pair, reuses the
 * live client or starts a new one in a task of its own, and then evicts idle servers above the
 * cap. The registry's server map is the shared state; where both locks are needed, the start lock
 * is taken before the map lock. A client is marked retiring before it is shut down, and the
 * leasing paths here pass over retiring entries. Checks are repeated after waits, because shutdown
 * or another task may have stepped in.
 */
#include "agents/codex/app_server/registry/client_lifecycle.hpp"

#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/auth/service.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

using platform::async::Task;
using auth::owned_runtime::AppOwnedCodexRuntime;
using auth::owned_runtime::CodexRuntimePair;

namespace {

constexpr std::string_view kLifecycleTarget = "app::agents::codex::app_server::registry::client_lifecycle";

AppError lifecycle_shutting_down() { return AppError::validation_error(std::string(kCodexShuttingDownMessage)); }

bool lifecycle_refuses_work() { return codex_app_servers_shutting_down(); }

std::unique_ptr<CodexAppServerLease> counted_lease_of(Registry registry, const AppOwnedCodexRuntime& runtime) {
    return CountedCodexAppServerLease::acquire(std::move(registry), runtime);
}

// The start task: the registration and the home lease end with it, whoever
// waits for it and however long.
Task<Result<Client>> run_start_task(Registry registry, AppOwnedCodexRuntime runtime, bool starts_login,
                                    RuntimeStartRegistration registration, CodexHomeOperationLease home) {
    // Neither the configuration lock nor a start lock is taken in this task. What it holds itself
    // are the registration and the home lease, which it received as parameters.
    Result<Client> outcome = co_await registry->spawn_app_server(runtime, starts_login);
    if (outcome) {
        Client client = *outcome;
        // Another client may have taken the place in the map while this process was starting. The
        // newcomer then gives way: it is shut down while the home lease is still held, and the
        // outcome turns into an error.
        const bool published = co_await registry->register_client_if_vacant(client);
        if (!published) {
            co_await shutdown::shutdown_unregistered_client_before_home_release(registry, client);
            outcome = Err(AppError::external_service_error("A Codex app-server appeared while this runtime was starting"));
        } else {
            registry->touch_runtime(client->runtime().pair());
            // Shutdown may have begun during the start, after the caller's own check. The client
            // is already registered by now, so it is fenced and stopped here, and the caller gets
            // the shutting-down error instead of a client.
            if (lifecycle_refuses_work()) {
                if (auto fenced = co_await registry->mark_client_retiring_if_matches(client)) {
                    co_await shutdown::shutdown_registered_client_before_home_release(registry, fenced);
                }
                outcome = Err(lifecycle_shutting_down());
            }
        }
    }
    {
        // Home lease first (its last drop may start a retirement), then the mark.
        CodexHomeOperationLease ending_home = std::move(home);
        RuntimeStartRegistration ending_registration = std::move(registration);
    }
    co_return outcome;
}

std::string process_id_text(const CodexAppServerClient& client) {
    auto pid = client.process_id();
    return pid ? std::to_string(*pid) : std::string("<unknown>");
}

// One step of the eviction: the candidate fenced under its start lock, or none.
Task<Client> mark_next_evictable_client_over_cap(Registry registry) {
    CodexRuntimePair pair;
    Client candidate;
    {
        // The choice is made under the map lock alone, and that lock is released at the end of the
        // block. The candidate's start lock has to come before the map lock, so it cannot be taken
        // while the map is held.
        auto guard = co_await registry->servers().lock.lock();
        auto& entries = registry->servers().entries;
        std::size_t not_retiring = 0;
        // Entries already retiring do not count against the cap, since they are on their way out.
        for (const auto& [p, entry] : entries) not_retiring += entry.retiring ? 0 : 1;
        if (not_retiring <= kRegisteredAppServerCap) co_return nullptr;
        std::optional<std::uint64_t> lowest;
        for (const auto& [p, entry] : entries) {
            if (entry.retiring || !registry->runtime_server_is_idle(p)) continue;
            // A server without a use stamp counts as 0 and so goes first. With stamps 7, 3 and
            // none, the one with none is picked; on a tie the first one met stays, because the
            // comparison is strict.
            const std::uint64_t stamp = registry->last_used(p).value_or(0);
            if (!lowest || stamp < *lowest) {
                lowest = stamp;
                pair = p;
                candidate = entry.client;
            }
        }
        // When the cap is exceeded but the servers are all busy, nothing is evicted, so the count
        // can stay above the cap for a while.
        if (!candidate) co_return nullptr;
    }
    auto start_lock = registry->start_lock_for_runtime(pair);
    auto start_guard = co_await start_lock->lock();
    auto guard = co_await registry->servers().lock.lock();
    auto& entries = registry->servers().entries;
    // No lock was held between the two blocks, so the count, the entry, the client behind it and
    // its idleness are all checked again. If one of them has changed, this step gives up.
    std::size_t not_retiring = 0;
    for (const auto& [p, entry] : entries) not_retiring += entry.retiring ? 0 : 1;
    auto it = entries.find(pair);
    if (not_retiring <= kRegisteredAppServerCap || it == entries.end() || it->second.retiring ||
        it->second.client != candidate || !registry->runtime_server_is_idle(pair)) {
        co_return nullptr;
    }
    // The mark is set with both locks held, so a lease that checks the entry under the start lock
    // sees it either before the mark or after it, not halfway.
    co_return registry->mark_registered_client_retiring(pair, it->second);
}

} // namespace

// ---- the program's registry ----

Task<Result<LeasedCodexAppServer>> AppCodexAppServerRegistry::lease_global_codex_app_server() {
    // The qualified name reaches the free function, which the member of the same name would
    // otherwise hide. shared_from_this needs the registry to be owned by a shared_ptr, as it is
    // when made below.
    co_return co_await client_lifecycle::lease_global_codex_app_server(shared_from_this());
}

std::shared_ptr<CodexAppServerRegistry> process_codex_app_server_registry() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static const std::shared_ptr<CodexAppServerRegistry> registry = std::make_shared<AppCodexAppServerRegistry>();
    return registry;
}

// ---- approvals ----

Task<Result<std::vector<LeasedCodexAppServer>>> lease_app_servers_for_approval_resolution(Registry registry) {
    CO_TRY(registry->ensure_accepts_operations());
    auto live = co_await registry->live_clients_by_recency();
    std::vector<LiveCodexAppServer> current;
    for (auto& server : live) {
        // Filtering keeps the order by recency, which decides who is asked first. It is only a
        // first pass; the loop below checks again under the locks.
        const bool is_current = co_await registry->client_is_current(server);
        if (is_current) current.push_back(std::move(server));
    }
    std::vector<LeasedCodexAppServer> leased;
    for (const auto& server : current) {
        // A runtime whose profile is signing in is passed over, not treated as a failure of the
        // whole call.
        if (registry->has_active_login_for_profile(server.runtime.execution_profile_id)) continue;
        // Start lock first, then the map: the order every registry user keeps.
        auto start_lock = registry->start_lock_for_runtime(server.runtime);
        auto start_guard = co_await start_lock->lock();
        auto& servers = registry->servers();
        auto servers_guard = co_await servers.lock.lock();
        auto entry = servers.entries.find(server.runtime);
        // The server may have been retired, replaced or given a new sign-in since it was listed.
        // Only the same client under the same auth generation is leased.
        if (entry != servers.entries.end() && !entry->second.retiring && entry->second.client == server.client &&
            entry->second.auth_generation == registry->auth_generation(server.runtime)) {
            auto lease = CodexAppServerLease::acquire(*registry, entry->first);
            if (lease) leased.push_back(LeasedCodexAppServer{server.client, std::move(*lease)});
        }
        servers_guard.reset();
        start_guard.reset();
    }
    // Callers may count on a list with at least one entry, since an empty one becomes this error.
    if (leased.empty()) co_return Err(AppError::validation_error("The permission request is no longer active."));
    co_return leased;
}

// ---- leasing for a runtime ----

Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(Registry registry, AppOwnedCodexRuntime runtime) {
    auto leased = co_await registry->lease_codex_app_server_for_runtime(std::move(runtime));
    co_return leased;
}

Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime_holding_configuration(
    Registry registry, AppOwnedCodexRuntime runtime) {
    // The shared hold lasts until this coroutine ends. The function called next does not take the
    // configuration lock in its own body, so its callers take it first.
    auto hold = co_await registry->configuration_lock()->lock_shared();
    auto leased = co_await lease_codex_app_server_for_runtime_while_stable(registry, std::move(runtime));
    co_return leased;
}

Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime_while_stable(Registry registry,
                                                                                    AppOwnedCodexRuntime runtime) {
    if (lifecycle_refuses_work()) co_return Err(lifecycle_shutting_down());
    LeasedCodexAppServer leased;
    {
        // The start lock covers the look-up, a replacement and the start, so two requests for the
        // same pair that come this way do not both start a process.
        auto start_lock = registry->start_lock_for_runtime(runtime.pair());
        auto start_guard = co_await start_lock->lock();
        auto client = co_await codex_app_server_for_runtime_while_locked(registry, std::move(runtime), false);
        if (!client) co_return Err(std::move(client).error());
        // Leased before the start lock goes: a replacement of the pair sees it busy.
        leased.lease = counted_lease_of(registry, (*client)->runtime());
        leased.client = std::move(*client);
    }
    // Eviction runs after the start lock is released, because it takes the start locks of other
    // pairs; keeping this one could leave two requests waiting for each other. The server just
    // leased counts as busy and is not a candidate.
    co_await evict_servers_over_cap(registry);
    co_return leased;
}

Task<Result<Client>> codex_app_server_for_runtime_while_locked(Registry registry, AppOwnedCodexRuntime runtime,
                                                               bool starts_login) {
    // The caller holds the start lock of this pair. The steps run in order: finish off a client
    // that is still retiring, reuse a live one if allowed, stop what is left, then start anew.
    if (lifecycle_refuses_work()) co_return Err(lifecycle_shutting_down());
    const CodexRuntimePair pair = runtime.pair();
    auto no_retiring_client = co_await ensure_runtime_has_no_live_retiring_client(registry, pair);
    if (!no_retiring_client) co_return Err(std::move(no_retiring_client).error());
    const std::string profile_id = runtime.execution_profile_id;
    // Only a plain lease may reuse a live client. A sign-in skips this block, so it goes on to
    // replace whatever is there, and it is not stopped by the check for a running sign-in.
    if (!starts_login) {
        LiveCodexAppServer probe{nullptr, pair};
        const bool current = co_await registry->client_is_current(probe);
        if (current) {
            if (auto live = co_await registry->live_client_for_runtime(pair)) co_return live;
        }
        CO_TRY(ensure_profile_is_not_signing_in(*registry, profile_id));
    }
    auto replaced = co_await stop_existing_client_before_replacement(registry, pair, starts_login);
    if (!replaced) co_return Err(std::move(replaced).error());
    const bool pending = co_await registry->any_rotation_pending();
    // With no rotation pending, a retirement-pending state is first put back to normal, so the
    // check below judges the state after that. The check is repeated because the awaits above
    // leave time for a shutdown to begin.
    if (!pending) (void)swap_shutdown_state(kShutdownRetirementPending, kShutdownNormal);
    if (lifecycle_refuses_work()) co_return Err(lifecycle_shutting_down());

    auto clock = co_await platform::async::current_clock();
    const auto started_at = clock->monotonic_now();
    LOG_INFO(kLifecycleTarget, "Starting codex app-server for profile_id='{}' starts_login={}", profile_id,
             starts_login ? "true" : "false");
    auto handle = start_available_client(registry, std::move(runtime), starts_login);
    if (!handle) co_return Err(std::move(handle).error());
    // The limit applies to waiting for the task. The registration belongs to the task, so while a
    // slow start is still running, a further attempt can end with the still-starting error.
    auto joined = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kAppServerStartLimit), handle->join());
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - started_at).count();
    // The time-out error is the default and is overwritten once the task has been joined. Three
    // layers are told apart: the wait ran out, the task itself failed, or the start returned its
    // own client or error.
    Result<Client> outcome = Err(AppError::external_service_error(
        fmt::format("Timed out starting codex app-server after {} seconds", kAppServerStartLimit.count())));
    if (joined) {
        if (*joined) {
            outcome = std::move(**joined);
        } else {
            outcome = Err(AppError::internal_error(fmt::format("Codex app-server startup task failed: {}", joined->error())));
        }
    }
    if (!outcome) {
        LOG_WARN(kLifecycleTarget, "Failed to start codex app-server for profile_id='{}' elapsed_ms={} error={}",
                 profile_id, elapsed_ms, outcome.error().to_string());
        co_return outcome;
    }
    LOG_INFO(kLifecycleTarget, "Started codex app-server for profile_id='{}' process_id={} elapsed_ms={}", profile_id,
             process_id_text(**outcome), elapsed_ms);
    co_return outcome;
}

Task<Result<void>> ensure_runtime_has_no_live_retiring_client(Registry registry, CodexRuntimePair pair) {
    Client retiring;
    {
        // The map lock ends with this block, so it is not held while a shutdown is awaited below.
        auto guard = co_await registry->servers().lock.lock();
        auto& entries = registry->servers().entries;
        if (auto it = entries.find(pair); it != entries.end() && it->second.retiring) retiring = it->second.client;
    }
    if (!retiring) co_return Result<void>{};
    // With the process already gone, only its map entry and the pair's descendant activity are
    // left to clear, and no shutdown is needed.
    if (retiring->process_has_stopped()) {
        (void)co_await registry->remove_stopped_client_if_matches(retiring);
        clear_descendant_thread_activity(pair);
        co_return Result<void>{};
    }
    co_return co_await shutdown::shutdown_registered_client(registry, retiring);
}

Task<Result<void>> stop_existing_client_before_replacement(Registry registry, CodexRuntimePair pair, bool starts_login) {
    Client existing = co_await available_client_for_runtime(registry, pair);
    if (!existing) co_return Result<void>{};
    // A client whose actor is gone is replaced even while its runtime is busy.
    if (existing->command_channel_open() && !registry->runtime_server_is_idle(pair)) {
        co_return Err(existing_client_busy_error(starts_login));
    }
    if (existing->process_has_stopped()) {
        (void)co_await registry->remove_stopped_client_if_matches(existing);
        clear_descendant_thread_activity(pair);
        co_return Result<void>{};
    }
    // The client is fenced before it is stopped, so the leasing paths pass it over in the
    // meantime. No fenced client means the mark could not be set, and the replacement is refused.
    Client fenced = co_await registry->mark_client_retiring_if_matches(existing);
    if (!fenced) {
        co_return Err(AppError::external_service_error("Could not fence the existing Codex app-server before replacement"));
    }
    co_return co_await shutdown::shutdown_registered_client(registry, fenced);
}

Result<platform::async::TaskHandle<Result<Client>>> start_available_client(Registry registry,
                                                                          AppOwnedCodexRuntime runtime,
                                                                          bool starts_login) {
    // The registration is made before the task is spawned, so a second start for the pair fails
    // right here. It moves into the task together with the home lease, and both outlast this call.
    auto registration = registry->register_runtime_start(runtime.pair());
    if (!registration) return Err(AppError::validation_error(std::string(kStillStartingMessage)));
    auto home = CodexHomeOperationLease::acquire(registry, runtime);
    auto& rt = registry->runtime();
    return platform::async::spawn_with_handle(
        rt, run_start_task(registry, std::move(runtime), starts_login, std::move(*registration), std::move(home)));
}

Task<Client> available_client_for_runtime(Registry registry, CodexRuntimePair pair) {
    auto guard = co_await registry->servers().lock.lock();
    auto& entries = registry->servers().entries;
    auto it = entries.find(pair);
    // A retiring client counts as absent, just like a pair without an entry.
    if (it == entries.end() || it->second.retiring) co_return nullptr;
    co_return it->second.client;
}

AppError existing_client_busy_error(bool starts_login) {
    return AppError::validation_error(std::string(starts_login ? kSignInBusyMessage : kAuthenticationChangedMessage));
}

Result<void> ensure_profile_is_not_signing_in(CodexAppServerRegistry& registry, std::string_view profile_id) {
    if (registry.has_active_login_for_profile(profile_id)) {
        return Err(AppError::validation_error(std::string(kSignInInProgressMessage)));
    }
    return {};
}

// ---- entry points ----

Task<Result<AgentChatSessionLease>> lease_codex_app_server_for_agent_chat_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> session_id) {
    auto registry = codex_app_server_registry(*app);
    // The configuration is held before the runtime is resolved and until the lease exists, so an
    // exclusive holder cannot come in between the choice and its use.
    auto hold = co_await registry->configuration_lock()->lock_shared();
    if (lifecycle_refuses_work()) co_return Err(lifecycle_shutting_down());
    auto runtime = co_await auth::resolve_agent_chat_codex_runtime_for_session(app, std::move(session_id));
    if (!runtime) co_return Err(std::move(runtime).error());
    // The runtime is passed as a copy, because it is also returned with the lease below.
    auto leased = co_await lease_codex_app_server_for_runtime_while_stable(registry, *runtime);
    if (!leased) co_return Err(std::move(leased).error());
    co_return AgentChatSessionLease{std::move(*runtime), std::move(leased->client), std::move(leased->lease)};
}

Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server(Registry registry) {
    auto hold = co_await registry->configuration_lock()->lock_shared();
    if (lifecycle_refuses_work()) co_return Err(lifecycle_shutting_down());
    auto app = platform::shell::global_app_handle();
    if (!app) co_return Err(AppError::config_error("Tovalo application handle is not initialized."));
    auto runtime = co_await auth::resolve_agent_chat_codex_runtime(app);
    if (!runtime) co_return Err(std::move(runtime).error());
    co_return co_await lease_codex_app_server_for_runtime_while_stable(registry, std::move(*runtime));
}

Task<std::optional<LeasedCodexAppServer>> lease_registered_client(Registry registry, Client client) {
    const CodexRuntimePair pair = client->runtime().pair();
    auto start_lock = registry->start_lock_for_runtime(pair);
    auto start_guard = co_await start_lock->lock();
    bool usable = false;
    {
        // The lease is for this very client: if the pair now has another one, or this one is
        // retiring, the result is none. The start lock stays held after the map lock is released,
        // and eviction needs that lock before it can fence the client.
        auto guard = co_await registry->servers().lock.lock();
        auto& entries = registry->servers().entries;
        auto it = entries.find(pair);
        usable = it != entries.end() && !it->second.retiring && it->second.client == client;
    }
    if (!usable) co_return std::nullopt;
    LeasedCodexAppServer leased;
    // The lease is taken first because it reads the runtime from the client, which the next line
    // moves away.
    leased.lease = counted_lease_of(registry, client->runtime());
    leased.client = std::move(client);
    co_return leased;
}

Task<void> evict_servers_over_cap(Registry registry) {
    while (true) {
        // One server is handled at a time and the count is taken afresh in each round. The loop
        // ends when the cap is met, no idle server can be fenced, or a shutdown fails. Such a
        // failure is only logged, so the lease that led here still succeeds.
        Client fenced = co_await mark_next_evictable_client_over_cap(registry);
        if (!fenced) co_return;
        auto stopped = co_await shutdown::shutdown_registered_client(registry, fenced);
        if (!stopped) {
            LOG_WARN(kLifecycleTarget, "Failed to evict idle Codex app-server: {}", stopped.error().to_string());
            co_return;
        }
    }
}

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
