// The registry of the app's Codex app-servers and the leases on them. While a
// lease is held its app-server is neither evicted nor replaced; dropping the
// lease releases it.
//
// The registry is found in the application handle's shared state, where the
// program registers its one registry at start-up (client_lifecycle.hpp).
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/keyed_locks.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::app_server::registry {

class CodexAppServerRegistry;

// The pair of a storage profile and an execution profile: one app-server each.
using CodexRuntimePair = auth::owned_runtime::CodexRuntimePair;
using auth::owned_runtime::AppOwnedCodexRuntime;

CodexRuntimePair runtime_key(const AppOwnedCodexRuntime& runtime);

struct RuntimePairOrder {
    bool operator()(const CodexRuntimePair& a, const CodexRuntimePair& b) const {
        return std::tie(a.storage_profile_id, a.execution_profile_id) <
               std::tie(b.storage_profile_id, b.execution_profile_id);
    }
};

// Counted leases per profile (as storage or execution profile) and per pair;
// an entry exists only while its count is at least 1.
class ProfileLeaseCounters {
public:
    void acquire(const std::string& profile_id);
    void release(const std::string& profile_id);
    void acquire_runtime(const CodexRuntimePair& pair);
    // True when this was the pair's last lease.
    bool release_runtime(const CodexRuntimePair& pair);
    bool is_active_for_runtime(const CodexRuntimePair& pair) const;
    bool is_active_for_profile(std::string_view profile_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> by_profile_;
    std::unordered_map<CodexRuntimePair, std::size_t> by_runtime_;
};

class CodexAppServerLease {
public:
    // A lease that counts nothing (scripted registries hand these out).
    CodexAppServerLease() = default;
    virtual ~CodexAppServerLease();
    CodexAppServerLease(const CodexAppServerLease&) = delete;
    CodexAppServerLease& operator=(const CodexAppServerLease&) = delete;
    // A counted lease on the pair's app-server (the registry's acquire_lease).
    static Result<std::unique_ptr<CodexAppServerLease>> acquire(CodexAppServerRegistry& registry,
                                                                const CodexRuntimePair& runtime);
};

// A counted lease on a runtime's Codex homes, without an app-server. Its
// drop may start the retirement of stale app-servers.
class CodexHomeOperationLease {
public:
    static CodexHomeOperationLease acquire(std::shared_ptr<CodexAppServerRegistry> registry, AppOwnedCodexRuntime runtime);
    CodexHomeOperationLease(CodexHomeOperationLease&& other) noexcept = default;
    CodexHomeOperationLease& operator=(CodexHomeOperationLease&&) noexcept = default;
    ~CodexHomeOperationLease();

private:
    CodexHomeOperationLease(std::shared_ptr<CodexAppServerRegistry> registry, AppOwnedCodexRuntime runtime)
        : registry_(std::move(registry)), runtime_(std::move(runtime)) {}
    std::shared_ptr<CodexAppServerRegistry> registry_;
    AppOwnedCodexRuntime runtime_;
};

// The counted app-server lease of a runtime: a home lease, a server count and
// a use stamp at both ends.
class CountedCodexAppServerLease final : public CodexAppServerLease {
public:
    static std::unique_ptr<CountedCodexAppServerLease> acquire(std::shared_ptr<CodexAppServerRegistry> registry,
                                                               AppOwnedCodexRuntime runtime);
    ~CountedCodexAppServerLease() override;

private:
    CountedCodexAppServerLease(std::shared_ptr<CodexAppServerRegistry> registry, AppOwnedCodexRuntime runtime,
                               CodexHomeOperationLease home)
        : registry_(std::move(registry)), runtime_(std::move(runtime)), home_(std::move(home)) {}
    std::shared_ptr<CodexAppServerRegistry> registry_;
    AppOwnedCodexRuntime runtime_;
    std::optional<CodexHomeOperationLease> home_;
};

// Held while a browser sign-in of the profile runs; its drop makes every
// app-server of the profile stale, whether the sign-in succeeded or not.
class CodexAppServerLoginLease {
public:
    CodexAppServerLoginLease(std::shared_ptr<CodexAppServerRegistry> registry, std::string profile_id,
                             std::unique_ptr<CodexAppServerLease> server_lease);
    CodexAppServerLoginLease(CodexAppServerLoginLease&&) noexcept = default;
    ~CodexAppServerLoginLease();

private:
    std::shared_ptr<CodexAppServerRegistry> registry_;
    std::string profile_id_;
    std::unique_ptr<CodexAppServerLease> server_lease_;
};

// One registered app-server: its client, the sign-in generation of its
// execution profile when it was registered, and whether it is being retired.
struct RegisteredCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    std::uint64_t auth_generation = 0;
    bool retiring = false;
};

// The registry map (SERVERS). Its lock is always taken after a runtime's
// start lock, never before.
struct CodexAppServerMap {
    platform::async::AsyncMutex lock;
    std::unordered_map<CodexRuntimePair, RegisteredCodexAppServer> entries;
};

struct LiveCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    CodexRuntimePair runtime;
};

struct LeasedCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    std::unique_ptr<CodexAppServerLease> lease;
};

// Marks a pair as being started; its drop removes the mark.
class RuntimeStartRegistration {
public:
    RuntimeStartRegistration(std::shared_ptr<CodexAppServerRegistry> registry, CodexRuntimePair pair)
        : registry_(std::move(registry)), pair_(std::move(pair)) {}
    RuntimeStartRegistration(RuntimeStartRegistration&&) noexcept = default;
    ~RuntimeStartRegistration();

private:
    std::shared_ptr<CodexAppServerRegistry> registry_;
    CodexRuntimePair pair_;
};

// The registry of the app's Codex app-servers: at most one per runtime pair,
// its start lock, sign-in generations, use order, lease counts and sign-ins.
// One lives in the application handle's shared state (see
// codex_app_server_registry); the entry points that lease and start
// app-servers are overridden by the registry that builds them.
class CodexAppServerRegistry : public std::enable_shared_from_this<CodexAppServerRegistry> {
public:
    CodexAppServerRegistry();
    virtual ~CodexAppServerRegistry();

    // Leases the app-wide app-server of the active sign-in profile, starting
    // it when none runs. Fails with "Codex is unavailable while Tovalo is
    // shutting down." during shutdown, "Tovalo application handle is not
    // initialized." before set-up, or the error of resolving or starting it.
    virtual platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() = 0;

    // Leases the app-server of one runtime, starting it when none runs, under
    // a read hold of the configuration lock (client_lifecycle.hpp).
    virtual platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime);
    // Starts a new app-server process for the runtime on this registry's
    // runtime and registers it nowhere; `for_login` for a browser sign-in or
    // an isolated client.
    virtual platform::async::Task<Result<std::shared_ptr<CodexAppServerClient>>> spawn_app_server(
        auth::owned_runtime::AppOwnedCodexRuntime runtime, bool for_login);

    // Stores the exit state, marks every app-server retiring and stops them
    // all with proof of exit. Never fails; failures are logged.
    virtual platform::async::Task<void> shutdown_codex_app_server_for_app_exit();

    // VALIDATION_ERROR "Codex is unavailable while Tovalo is shutting down."
    // once the exit has begun.
    virtual Result<void> ensure_accepts_operations();
    // Registered clients that are not retiring and whose command channel is
    // open, most recently used first.
    virtual platform::async::Task<std::vector<LiveCodexAppServer>> live_clients_by_recency();
    // Whether `server`'s pair is current: registered, not retiring, and of the
    // present sign-in generation of its execution profile.
    virtual platform::async::Task<bool> client_is_current(const LiveCodexAppServer& server);
    // Whether a browser sign-in is running for the profile.
    virtual bool has_active_login_for_profile(std::string_view profile_id);
    // The start lock of a runtime pair, one per pair while anyone holds it.
    virtual std::shared_ptr<platform::async::AsyncMutex> start_lock_for_runtime(const CodexRuntimePair& runtime);
    // SERVERS.
    virtual CodexAppServerMap& servers();
    // The present generation of the pair's execution profile.
    virtual std::uint64_t auth_generation(const CodexRuntimePair& runtime);

    // ---- registry state ----
    std::uint64_t auth_generation_for_profile(std::string_view profile_id) const;
    void request_rotation(const std::string& profile_id);
    void clear_auth_generation_for_profile(const std::string& profile_id);
    void touch_runtime(const CodexRuntimePair& pair);
    std::optional<std::uint64_t> last_used(const CodexRuntimePair& pair) const;
    void clear_last_used();
    std::optional<RuntimeStartRegistration> register_runtime_start(const CodexRuntimePair& pair);
    bool runtime_start_registered(const CodexRuntimePair& pair) const;
    // Under SERVERS, with the pair's entry.
    std::shared_ptr<CodexAppServerClient> mark_registered_client_retiring(const CodexRuntimePair& pair,
                                                                          RegisteredCodexAppServer& entry);
    std::vector<std::shared_ptr<CodexAppServerClient>> mark_all_clients_retiring(
        std::unordered_map<CodexRuntimePair, RegisteredCodexAppServer>& entries);
    platform::async::Task<bool> publish_retiring_client_if_vacant(CodexRuntimePair pair,
                                                                  std::shared_ptr<CodexAppServerClient> client);
    // Registers `client` for its pair at the present generation (the start path's last step).
    platform::async::Task<bool> register_client_if_vacant(std::shared_ptr<CodexAppServerClient> client);
    platform::async::Task<std::shared_ptr<CodexAppServerClient>> live_client_for_runtime(CodexRuntimePair pair);
    platform::async::Task<bool> any_rotation_pending();
    platform::async::Task<std::shared_ptr<CodexAppServerClient>> mark_client_retiring_if_matches(
        std::shared_ptr<CodexAppServerClient> client);
    platform::async::Task<bool> remove_client_after_shutdown_proof(std::shared_ptr<CodexAppServerClient> client);
    platform::async::Task<bool> remove_stopped_client_if_matches(std::shared_ptr<CodexAppServerClient> client);

    // ---- leases, sign-ins, activity ----
    ProfileLeaseCounters& home_leases() { return home_leases_; }
    ProfileLeaseCounters& server_leases() { return server_leases_; }
    bool has_active_home_leases_for_profile(std::string_view profile_id) const;
    bool has_active_server_leases_for_profile(std::string_view profile_id) const;
    void begin_login_for_profile(const std::string& profile_id);
    void end_login_for_profile(const std::string& profile_id);
    bool runtime_server_is_idle(const CodexRuntimePair& pair) const;
    // The app-server's runtime for its detached stop and retirement tasks.
    platform::async::Runtime& runtime() const { return *rt_; }
#ifdef TOVALO_TEST_SEAMS
    void set_runtime_for_tests(platform::async::Runtime& rt) { rt_ = &rt; }
#endif
    // Held for reading by whatever may start or lease an app-server, for
    // writing by a change of a profile's configuration.
    std::shared_ptr<platform::async::RwLock> configuration_lock() const { return configuration_lock_; }

protected:
    friend class CodexAppServerLease;
    // CodexAppServerLease::acquire: a counted lease of the pair.
    virtual Result<std::unique_ptr<CodexAppServerLease>> acquire_lease(const CodexRuntimePair& runtime);

private:
    friend class RuntimeStartRegistration;
    platform::async::KeyedLocks<CodexRuntimePair, platform::async::AsyncMutex, RuntimePairOrder> start_locks_;
    CodexAppServerMap servers_;
    mutable std::mutex state_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> auth_generations_;
    std::unordered_set<CodexRuntimePair> starting_;
    std::unordered_map<CodexRuntimePair, std::uint64_t> last_used_;
    std::set<std::string, std::less<>> active_logins_;
    std::atomic<std::uint64_t> use_clock_{0};
    ProfileLeaseCounters home_leases_;
    ProfileLeaseCounters server_leases_;
    std::shared_ptr<platform::async::RwLock> configuration_lock_;
    platform::async::Runtime* rt_;
};

// The refusal of every new app-server operation once the exit has begun.
inline constexpr std::string_view kCodexShuttingDownMessage = "Codex is unavailable while Tovalo is shutting down.";

// SHUTDOWN_STATE, process-wide: 0 normal, 1 a retirement of stale
// app-servers is pending, 2 the application is exiting (never left).
inline constexpr std::uint8_t kShutdownNormal = 0;
inline constexpr std::uint8_t kShutdownRetirementPending = 1;
inline constexpr std::uint8_t kShutdownExiting = 2;
std::uint8_t shutdown_state();
// Compare-and-swap; true when it changed the state.
bool swap_shutdown_state(std::uint8_t expected, std::uint8_t desired);
// Stores the exit state.
void mark_codex_app_servers_shutting_down();
// Whether every new app-server operation is refused: the exit state, or the
// program leaving (runtime/program_leaving.hpp) before the exit's stop came here.
bool codex_app_servers_shutting_down();
#ifdef TOVALO_TEST_SEAMS
// For tests only: back to 0, as at launch.
void reset_codex_shutdown_mark_for_tests();
#endif

// Whether the profile runs a Codex turn: the registered active turns, unless
// a test sets a probe of its own.
using ActiveTurnsProbe = std::function<bool(std::string_view profile_id)>;
bool has_active_codex_app_server_turns_for_profile(std::string_view profile_id);
ActiveTurnsProbe set_active_turns_probe(ActiveTurnsProbe probe);

// The checks that refuse a change of a profile's configuration.
Result<void> configuration_change_allowed(bool turns_active, bool operations_active, bool sign_in_active);
// AppError::ApplicationError carrying kCodexShuttingDownMessage.
AppError codex_shutting_down_error();

// Through the registered registry, else the process-wide one.
platform::async::Task<void> shutdown_codex_app_server_for_app_exit(std::shared_ptr<platform::shell::AppHandle> app);

// The registered registry, else the process-wide program registry.
std::shared_ptr<CodexAppServerRegistry> codex_app_server_registry(const platform::shell::AppHandle& app);

using CodexClientOperation = std::function<platform::async::Task<Result<nlohmann::json>>(CodexAppServerClient&)>;

// Leases the app-wide app-server, runs `operation` on its client and releases
// the lease when the operation ends. A failed lease is answered as it is,
// without running the operation.
platform::async::Task<Result<nlohmann::json>> read_account_rate_limits_with_codex_app_server(
    std::shared_ptr<platform::shell::AppHandle> app, CodexClientOperation operation);

} // namespace tovalo::agents::codex::app_server::registry
