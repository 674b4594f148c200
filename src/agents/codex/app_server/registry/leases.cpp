/*
 * Keeps the app-servers keyed by runtime pair and counts the leases that keep them in use. The map
 * of servers sits behind an async lock, while use stamps, sign-in generations, start marks and
 * running sign-ins share state_mutex_; code that needs both takes the async lock first and never
 * awaits while holding state_mutex_. A client is registered with the present generation of its
 * execution profile, goes stale when the end of a sign-in raises that generation, is marked
 * retiring, and leaves the map once it has stopped. Leases count on creation and uncount on
 * destruction, and the drop of a pair's last lease starts a pending retirement.
 */
#include "agents/codex/app_server/registry/leases.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/program_leaving.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::codex::app_server::registry {

namespace {

// Shared by all registries of the process, and atomic because lease destructors read it without
// taking a lock.
std::atomic<std::uint8_t> g_shutdown_state{kShutdownNormal};

std::mutex g_probe_mutex;
ActiveTurnsProbe g_active_turns_probe;

// A lease's last drop while a retirement is pending runs it.
void after_last_release(CodexAppServerRegistry& registry, bool last) {
    // In the exit state nothing is spawned either, since the test is for the pending state alone.
    // The callers are destructors, which cannot await, so the retirement runs as a detached task
    // that holds the registry alive through its shared pointer.
    if (!last || shutdown_state() != kShutdownRetirementPending) return;
    platform::async::spawn(registry.runtime(), shutdown::finish_pending_app_server_shutdown(registry.shared_from_this()));
}

} // namespace

CodexRuntimePair runtime_key(const AppOwnedCodexRuntime& runtime) { return runtime.pair(); }

std::uint8_t shutdown_state() { return g_shutdown_state.load(); }
// `expected` is a copy, so the caller learns only whether the swap happened, not which state stood
// in the way. Swapping 0 for 1 while the state is 2 returns false and leaves 2, which is how a
// late retirement request cannot undo the exit.
bool swap_shutdown_state(std::uint8_t expected, std::uint8_t desired) {
    return g_shutdown_state.compare_exchange_strong(expected, desired);
}
// An unconditional store, unlike swap_shutdown_state: it also overwrites a pending retirement, and
// from then on after_last_release starts none.
void mark_codex_app_servers_shutting_down() { g_shutdown_state.store(kShutdownExiting); }
bool codex_app_servers_shutting_down() {
    // From the termination request on, before this registry's own stop has begun.
    return tovalo::runtime::program_leaving() || shutdown_state() == kShutdownExiting;
}
#ifdef TOVALO_TEST_SEAMS
void reset_codex_shutdown_mark_for_tests() { g_shutdown_state.store(kShutdownNormal); }
#endif
AppError codex_shutting_down_error() { return AppError::application_error(std::string(kCodexShuttingDownMessage)); }

bool has_active_codex_app_server_turns_for_profile(std::string_view profile_id) {
    ActiveTurnsProbe probe;
    {
        std::lock_guard lock(g_probe_mutex);
        // Copied under the lock and called after it is released, so a slow probe blocks nobody and
        // a probe may itself call set_active_turns_probe without deadlocking.
        probe = g_active_turns_probe;
    }
    return probe ? probe(profile_id)
                 : turns::lifecycle::active_turns::has_active_codex_app_server_turns_for_profile(profile_id);
}

// Hands back the previous probe so that the caller can restore it; an empty probe brings back the
// real active-turns check.
ActiveTurnsProbe set_active_turns_probe(ActiveTurnsProbe probe) {
    std::lock_guard lock(g_probe_mutex);
    return std::exchange(g_active_turns_probe, std::move(probe));
}

Result<void> configuration_change_allowed(bool turns_active, bool operations_active, bool sign_in_active) {
    // Tested first because a sign-in can hold a server lease of its own, so both conditions may be
    // true at once; the user then gets the message that says how to end it.
    if (sign_in_active) {
        return Err(AppError::validation_error(
            "Cannot change this Codex subscription while its browser sign-in is still in progress. Finish or cancel "
            "the sign-in, then try again."));
    }
    if (turns_active || operations_active) {
        return Err(AppError::validation_error(
            "Cannot change this Codex subscription while it is running an app-server operation. Wait for its current "
            "operation to finish, then try again."));
    }
    return {};
}

// ---- counters ----

void ProfileLeaseCounters::acquire(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    ++by_profile_[profile_id];
}

// A profile without an entry is ignored, so the count cannot wrap below zero.
void ProfileLeaseCounters::release(const std::string& profile_id) {
    std::lock_guard lock(mutex_);
    auto it = by_profile_.find(profile_id);
    if (it == by_profile_.end()) return;
    // The entry must go at zero, because is_active_for_profile tests only whether it exists.
    if (--it->second == 0) by_profile_.erase(it);
}

// Counts the pair once and each distinct profile once. Leases on (A, B) and (A, A) give A a count
// of 2 and B a count of 1. The lock is confined to the inner block because acquire takes the same
// non-recursive mutex.
void ProfileLeaseCounters::acquire_runtime(const CodexRuntimePair& pair) {
    {
        std::lock_guard lock(mutex_);
        ++by_runtime_[pair];
    }
    acquire(pair.storage_profile_id);
    if (pair.execution_profile_id != pair.storage_profile_id) acquire(pair.execution_profile_id);
}

// The result speaks of the pair, not of its profiles. With one lease each on (A, B) and (A, A),
// releasing (A, B) returns true and removes B, yet A stays active with a count of 1. An unknown
// pair returns false, so it never triggers a retirement.
bool ProfileLeaseCounters::release_runtime(const CodexRuntimePair& pair) {
    release(pair.storage_profile_id);
    if (pair.execution_profile_id != pair.storage_profile_id) release(pair.execution_profile_id);
    std::lock_guard lock(mutex_);
    auto it = by_runtime_.find(pair);
    if (it == by_runtime_.end()) return false;
    if (--it->second > 0) return false;
    by_runtime_.erase(it);
    return true;
}

bool ProfileLeaseCounters::is_active_for_runtime(const CodexRuntimePair& pair) const {
    std::lock_guard lock(mutex_);
    return by_runtime_.contains(pair);
}

bool ProfileLeaseCounters::is_active_for_profile(std::string_view profile_id) const {
    std::lock_guard lock(mutex_);
    return by_profile_.find(profile_id) != by_profile_.end();
}

// ---- leases ----

CodexAppServerLease::~CodexAppServerLease() = default;

Result<std::unique_ptr<CodexAppServerLease>> CodexAppServerLease::acquire(CodexAppServerRegistry& registry,
                                                                          const CodexRuntimePair& runtime) {
    return registry.acquire_lease(runtime);
}

CodexHomeOperationLease CodexHomeOperationLease::acquire(std::shared_ptr<CodexAppServerRegistry> registry,
                                                         AppOwnedCodexRuntime runtime) {
    registry->home_leases().acquire_runtime(runtime.pair());
    return CodexHomeOperationLease(std::move(registry), std::move(runtime));
}

CodexHomeOperationLease::~CodexHomeOperationLease() {
    // Moving a lease empties its registry pointer, so the moved-from object stops here and the
    // count is released only once, by the final owner.
    if (!registry_) return;
    const bool last = registry_->home_leases().release_runtime(runtime_.pair());
    after_last_release(*registry_, last);
}

std::unique_ptr<CountedCodexAppServerLease> CountedCodexAppServerLease::acquire(
    std::shared_ptr<CodexAppServerRegistry> registry, AppOwnedCodexRuntime runtime) {
    // Both arguments are passed as copies, since they are used again below and moved only into the
    // finished lease. The home count is taken before the server count, the reverse of the release
    // order.
    auto home = CodexHomeOperationLease::acquire(registry, runtime);
    registry->server_leases().acquire_runtime(runtime.pair());
    registry->touch_runtime(runtime.pair());
    return std::unique_ptr<CountedCodexAppServerLease>(
        new CountedCodexAppServerLease(std::move(registry), std::move(runtime), std::move(home)));
}

CountedCodexAppServerLease::~CountedCodexAppServerLease() {
    // Stamped while the count is still held, so the end of a long operation counts as its last use
    // and not its beginning.
    registry_->touch_runtime(runtime_.pair());
    const bool last = registry_->server_leases().release_runtime(runtime_.pair());
    after_last_release(*registry_, last);
    // Released last: when this drop ends the pair's last home lease and starts the retirement, the
    // server count is already gone and no longer makes the pair look busy.
    home_.reset();
}

CodexAppServerLoginLease::CodexAppServerLoginLease(std::shared_ptr<CodexAppServerRegistry> registry,
                                                   std::string profile_id,
                                                   std::unique_ptr<CodexAppServerLease> server_lease)
    : registry_(std::move(registry)), profile_id_(std::move(profile_id)), server_lease_(std::move(server_lease)) {}

// The order of these steps matters. The generation rises first, so the profile's servers are
// already stale when a retirement looks for them, and the state turns pending before the server
// lease drops, because that drop starts a retirement only if it finds the state pending.
CodexAppServerLoginLease::~CodexAppServerLoginLease() {
    if (!registry_) return;
    registry_->request_rotation(profile_id_);
    (void)swap_shutdown_state(kShutdownNormal, kShutdownRetirementPending);
    server_lease_.reset();
    // Comes last, so the profile still reports a running sign-in until its server lease has been
    // released.
    registry_->end_login_for_profile(profile_id_);
}

RuntimeStartRegistration::~RuntimeStartRegistration() {
    // The temporary that register_runtime_start moves into its optional is destroyed with a null
    // pointer and must leave the mark in place for the real owner.
    if (!registry_) return;
    std::lock_guard lock(registry_->state_mutex_);
    registry_->starting_.erase(pair_);
}

// ---- registry ----

CodexAppServerRegistry::CodexAppServerRegistry()
    : configuration_lock_(platform::async::RwLock::create()), rt_(&platform::async::Runtime::global()) {}

CodexAppServerRegistry::~CodexAppServerRegistry() = default;

// shared_from_this keeps the registry alive until the stop has finished, so a registry must be
// owned by a shared_ptr before this is called.
platform::async::Task<void> CodexAppServerRegistry::shutdown_codex_app_server_for_app_exit() {
    co_await shutdown::shutdown_codex_app_server_for_app_exit(shared_from_this());
}

platform::async::Task<Result<LeasedCodexAppServer>> CodexAppServerRegistry::lease_codex_app_server_for_runtime(
    auth::owned_runtime::AppOwnedCodexRuntime runtime) {
    co_return co_await client_lifecycle::lease_codex_app_server_for_runtime_holding_configuration(shared_from_this(),
                                                                                                std::move(runtime));
}

platform::async::Task<Result<std::shared_ptr<CodexAppServerClient>>> CodexAppServerRegistry::spawn_app_server(
    auth::owned_runtime::AppOwnedCodexRuntime runtime, bool for_login) {
    if (for_login) co_return co_await CodexAppServerClient::spawn_for_login(std::move(runtime), rt_);
    co_return co_await CodexAppServerClient::spawn(std::move(runtime), rt_);
}

Result<void> CodexAppServerRegistry::ensure_accepts_operations() {
    if (codex_app_servers_shutting_down()) return Err(AppError::validation_error(std::string(kCodexShuttingDownMessage)));
    return {};
}

// Collects shared pointers under the map lock and sorts after releasing it. Stamps of 5, none and
// 9 come out as 9, 5, none; a pair without a stamp ranks as 0, and the stable sort keeps ties in
// the order they were found.
platform::async::Task<std::vector<LiveCodexAppServer>> CodexAppServerRegistry::live_clients_by_recency() {
    std::vector<std::pair<std::uint64_t, LiveCodexAppServer>> found;
    {
        auto guard = co_await servers_.lock.lock();
        for (const auto& [pair, entry] : servers_.entries) {
            if (entry.retiring || !entry.client->command_channel_open()) continue;
            found.emplace_back(last_used(pair).value_or(0), LiveCodexAppServer{entry.client, pair});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<LiveCodexAppServer> out;
    for (auto& [stamp, server] : found) out.push_back(std::move(server));
    co_return out;
}

// Looks the pair up and does not compare server.client, so the answer concerns whichever client is
// registered for the pair now.
platform::async::Task<bool> CodexAppServerRegistry::client_is_current(const LiveCodexAppServer& server) {
    auto guard = co_await servers_.lock.lock();
    auto it = servers_.entries.find(server.runtime);
    co_return it != servers_.entries.end() && !it->second.retiring &&
        it->second.auth_generation == auth_generation(server.runtime);
}

bool CodexAppServerRegistry::has_active_login_for_profile(std::string_view profile_id) {
    std::lock_guard lock(state_mutex_);
    return active_logins_.find(profile_id) != active_logins_.end();
}

std::shared_ptr<platform::async::AsyncMutex> CodexAppServerRegistry::start_lock_for_runtime(
    const CodexRuntimePair& runtime) {
    return start_locks_.get(runtime);
}

CodexAppServerMap& CodexAppServerRegistry::servers() { return servers_; }

std::uint64_t CodexAppServerRegistry::auth_generation(const CodexRuntimePair& runtime) {
    return auth_generation_for_profile(runtime.execution_profile_id);
}

// A profile that was never rotated reads as 0. Its first rotation makes that 1, which is above the
// 0 stamped on clients registered earlier.
std::uint64_t CodexAppServerRegistry::auth_generation_for_profile(std::string_view profile_id) const {
    std::lock_guard lock(state_mutex_);
    auto it = auth_generations_.find(profile_id);
    return it == auth_generations_.end() ? 0 : it->second;
}

void CodexAppServerRegistry::request_rotation(const std::string& profile_id) {
    std::lock_guard lock(state_mutex_);
    ++auth_generations_[profile_id];
}

// The profile reads as 0 again. A client still registered with stamp 2 is then not current, as 2
// differs from 0, but any_rotation_pending does not report it, as 2 is not below 0.
void CodexAppServerRegistry::clear_auth_generation_for_profile(const std::string& profile_id) {
    std::lock_guard lock(state_mutex_);
    auth_generations_.erase(profile_id);
}

void CodexAppServerRegistry::touch_runtime(const CodexRuntimePair& pair) {
    // A counter rather than a time, so later draws get higher stamps whatever the system clock
    // does.
    const std::uint64_t stamp = use_clock_.fetch_add(1);
    std::lock_guard lock(state_mutex_);
    last_used_.insert_or_assign(pair, stamp);
}

std::optional<std::uint64_t> CodexAppServerRegistry::last_used(const CodexRuntimePair& pair) const {
    std::lock_guard lock(state_mutex_);
    auto it = last_used_.find(pair);
    if (it == last_used_.end()) return std::nullopt;
    return it->second;
}

void CodexAppServerRegistry::clear_last_used() {
    std::lock_guard lock(state_mutex_);
    last_used_.clear();
}

// Returns nothing when the pair is already being started. Otherwise the mark lasts as long as the
// returned object, so the caller must keep it until the start has ended.
std::optional<RuntimeStartRegistration> CodexAppServerRegistry::register_runtime_start(const CodexRuntimePair& pair) {
    {
        std::lock_guard lock(state_mutex_);
        if (!starting_.insert(pair).second) return std::nullopt;
    }
    return RuntimeStartRegistration(shared_from_this(), pair);
}

bool CodexAppServerRegistry::runtime_start_registered(const CodexRuntimePair& pair) const {
    std::lock_guard lock(state_mutex_);
    return starting_.contains(pair);
}

// The caller must hold the map lock, since the entry is changed in place. The gate closes before
// the flag is set, and the stamp goes because a retiring server no longer takes part in the use
// order. Returns the client for the caller to stop.
std::shared_ptr<CodexAppServerClient> CodexAppServerRegistry::mark_registered_client_retiring(
    const CodexRuntimePair& pair, RegisteredCodexAppServer& entry) {
    entry.client->close_turn_start_admission_gate();
    entry.retiring = true;
    std::lock_guard lock(state_mutex_);
    last_used_.erase(pair);
    return entry.client;
}

// Needs the map lock held by the caller. Clients that were already retiring are returned too, and
// use stamps are left alone; clear_last_used drops those in bulk.
std::vector<std::shared_ptr<CodexAppServerClient>> CodexAppServerRegistry::mark_all_clients_retiring(
    std::unordered_map<CodexRuntimePair, RegisteredCodexAppServer>& entries) {
    std::vector<std::shared_ptr<CodexAppServerClient>> out;
    for (auto& [pair, entry] : entries) {
        entry.client->close_turn_start_admission_gate();
        entry.retiring = true;
        out.push_back(entry.client);
    }
    return out;
}

// Occupies the pair with a client that is retiring from the start, so live_client_for_runtime
// never returns it and register_client_if_vacant fails for the pair. A retiring entry counts as
// occupied too. `pair` must equal the client's own pair, because the removal methods look the
// entry up by that.
platform::async::Task<bool> CodexAppServerRegistry::publish_retiring_client_if_vacant(
    CodexRuntimePair pair, std::shared_ptr<CodexAppServerClient> client) {
    auto guard = co_await servers_.lock.lock();
    if (servers_.entries.contains(pair)) co_return false;
    client->close_turn_start_admission_gate();
    const auto generation = auth_generation_for_profile(client->runtime().execution_profile_id);
    servers_.entries.emplace(pair, RegisteredCodexAppServer{client, generation, true});
    std::lock_guard lock(state_mutex_);
    last_used_.erase(pair);
    co_return true;
}

// False means that the pair is occupied, even by a retiring entry; the client is then not
// registered and the caller has to deal with its process. The pair is copied first because the
// client is moved into the entry.
platform::async::Task<bool> CodexAppServerRegistry::register_client_if_vacant(
    std::shared_ptr<CodexAppServerClient> client) {
    const CodexRuntimePair pair = client->runtime().pair();
    auto guard = co_await servers_.lock.lock();
    if (servers_.entries.contains(pair)) co_return false;
    const auto generation = auth_generation(pair);
    servers_.entries.emplace(pair, RegisteredCodexAppServer{std::move(client), generation, false});
    co_return true;
}

// Returns null for an absent, retiring or closed server, and counts a hit as a use. The generation
// is not checked, so a client made stale by a sign-in is still returned; client_is_current answers
// that question.
platform::async::Task<std::shared_ptr<CodexAppServerClient>> CodexAppServerRegistry::live_client_for_runtime(
    CodexRuntimePair pair) {
    std::optional<RegisteredCodexAppServer> entry;
    {
        auto guard = co_await servers_.lock.lock();
        if (auto it = servers_.entries.find(pair); it != servers_.entries.end()) entry = it->second;
    }
    if (!entry || entry->retiring || !entry->client->command_channel_open()) co_return nullptr;
    touch_runtime(pair);
    co_return entry->client;
}

platform::async::Task<bool> CodexAppServerRegistry::any_rotation_pending() {
    auto guard = co_await servers_.lock.lock();
    for (const auto& [pair, entry] : servers_.entries) {
        // Retiring entries count as well, so the answer can stay true until the stale server has
        // been removed from the map.
        if (entry.auth_generation < auth_generation_for_profile(entry.client->runtime().execution_profile_id)) co_return true;
    }
    co_return false;
}

platform::async::Task<std::shared_ptr<CodexAppServerClient>> CodexAppServerRegistry::mark_client_retiring_if_matches(
    std::shared_ptr<CodexAppServerClient> client) {
    const CodexRuntimePair pair = client->runtime().pair();
    auto guard = co_await servers_.lock.lock();
    auto it = servers_.entries.find(pair);
    // Compares the client itself, so a caller holding an old client cannot retire the one that has
    // since taken its place under the same pair.
    if (it == servers_.entries.end() || it->second.client != client) co_return nullptr;
    co_return mark_registered_client_retiring(pair, it->second);
}

// Does not check the process: the caller must already have proof that it exited. Erasing the entry
// makes the pair vacant, so a new server could otherwise start beside the old one.
platform::async::Task<bool> CodexAppServerRegistry::remove_client_after_shutdown_proof(
    std::shared_ptr<CodexAppServerClient> client) {
    const CodexRuntimePair pair = client->runtime().pair();
    auto guard = co_await servers_.lock.lock();
    auto it = servers_.entries.find(pair);
    if (it == servers_.entries.end() || !it->second.retiring || it->second.client != client) co_return false;
    servers_.entries.erase(it);
    std::lock_guard lock(state_mutex_);
    last_used_.erase(pair);
    co_return true;
}

// For a server that ended by itself: it need not be retiring, but process_has_stopped must confirm
// the end here, under the map lock.
platform::async::Task<bool> CodexAppServerRegistry::remove_stopped_client_if_matches(
    std::shared_ptr<CodexAppServerClient> client) {
    const CodexRuntimePair pair = client->runtime().pair();
    auto guard = co_await servers_.lock.lock();
    auto it = servers_.entries.find(pair);
    if (it == servers_.entries.end() || it->second.client != client || !client->process_has_stopped()) co_return false;
    servers_.entries.erase(it);
    std::lock_guard lock(state_mutex_);
    last_used_.erase(pair);
    co_return true;
}

bool CodexAppServerRegistry::has_active_home_leases_for_profile(std::string_view profile_id) const {
    return home_leases_.is_active_for_profile(profile_id);
}

bool CodexAppServerRegistry::has_active_server_leases_for_profile(std::string_view profile_id) const {
    return server_leases_.is_active_for_profile(profile_id);
}

// A set, not a count: a second begin for the same profile adds nothing, and a single end clears
// the mark.
void CodexAppServerRegistry::begin_login_for_profile(const std::string& profile_id) {
    std::lock_guard lock(state_mutex_);
    active_logins_.insert(profile_id);
}

void CodexAppServerRegistry::end_login_for_profile(const std::string& profile_id) {
    std::lock_guard lock(state_mutex_);
    active_logins_.erase(profile_id);
}

// Home leases are asked about separately because one can exist without a server lease. The checks
// lock one after another, so the answer holds only for the moment unless the caller keeps new
// leases out.
bool CodexAppServerRegistry::runtime_server_is_idle(const CodexRuntimePair& pair) const {
    return !server_leases_.is_active_for_runtime(pair) && !home_leases_.is_active_for_runtime(pair) &&
           !has_descendant_threads_for_runtime(pair);
}

// Only the two profile ids are filled in, which is enough because the lease uses its runtime for
// nothing but the pair.
Result<std::unique_ptr<CodexAppServerLease>> CodexAppServerRegistry::acquire_lease(const CodexRuntimePair& pair) {
    AppOwnedCodexRuntime runtime;
    runtime.storage_profile_id = pair.storage_profile_id;
    runtime.execution_profile_id = pair.execution_profile_id;
    return std::unique_ptr<CodexAppServerLease>(CountedCodexAppServerLease::acquire(shared_from_this(), std::move(runtime)));
}

platform::async::Task<void> shutdown_codex_app_server_for_app_exit(std::shared_ptr<platform::shell::AppHandle> app) {
    auto registry = codex_app_server_registry(*app);
    co_await registry->shutdown_codex_app_server_for_app_exit();
}

std::shared_ptr<CodexAppServerRegistry> codex_app_server_registry(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<CodexAppServerRegistry>()) return registered;
    return client_lifecycle::process_codex_app_server_registry();
}

platform::async::Task<Result<nlohmann::json>> read_account_rate_limits_with_codex_app_server(
    std::shared_ptr<platform::shell::AppHandle> app, CodexClientOperation operation) {
    auto registry = codex_app_server_registry(*app);
    auto leased = co_await registry->lease_global_codex_app_server();
    if (!leased) co_return Err(std::move(leased).error());
    // The lease lives in this frame until the operation has ended.
    LeasedCodexAppServer held = std::move(*leased);
    auto result = co_await operation(*held.client);
    co_return result;
}

} // namespace tovalo::agents::codex::app_server::registry
