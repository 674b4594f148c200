// Leases on the app's Codex app-servers. While a lease is held its app-server
// is neither evicted nor replaced; dropping the lease releases it.
//
// The registry is found in the application handle's shared state; until the
// app-server registry is registered there, a placeholder answers every lease
// with NOT_IMPLEMENTED "The Codex app-server is not available yet.".
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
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

// The pair of a sign-in profile and the app-server runtime started for it.
struct CodexRuntimePair {
    std::string profile_id;
    std::string runtime_key;
    auto operator<=>(const CodexRuntimePair&) const = default;
};

class CodexAppServerLease {
public:
    virtual ~CodexAppServerLease();
    // Counts a home and a server lease on the runtime's profiles and marks its
    // app-server as the most recently used.
    static Result<std::unique_ptr<CodexAppServerLease>> acquire(CodexAppServerRegistry& registry,
                                                                const CodexRuntimePair& runtime);
};

// One registered app-server: its client, the auth generation it was started
// under, and whether it is being retired.
struct RegisteredCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    std::uint64_t auth_generation = 0;
    bool retiring = false;
};

// The registry map (SERVERS). Its lock is always taken after a runtime's
// start lock, never before.
struct CodexAppServerMap {
    platform::async::AsyncMutex lock;
    std::map<CodexRuntimePair, RegisteredCodexAppServer> entries;
};

struct LiveCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    CodexRuntimePair runtime;
};

struct LeasedCodexAppServer {
    std::shared_ptr<CodexAppServerClient> client;
    std::unique_ptr<CodexAppServerLease> lease;
};

class CodexAppServerRegistry {
public:
    virtual ~CodexAppServerRegistry();

    // Leases the app-wide app-server of the active sign-in profile, starting
    // it when none runs. Fails with "Codex is unavailable while Tovalo is
    // shutting down." during shutdown, "Tovalo application handle is not
    // initialized." before set-up, or the error of resolving or starting it.
    virtual platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() = 0;

    // Leases the app-server of one runtime, starting it when none runs, under
    // the registry's own limits. Until the registry leases per runtime:
    // NOT_IMPLEMENTED "The Codex app-server is not available yet.".
    virtual platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime);

    // Marks the registry as shutting down (never cleared), takes every
    // app-server out and stops them all. Never fails; failures are logged.
    // Until app-servers exist, setting the mark is all there is to do.
    virtual platform::async::Task<void> shutdown_codex_app_server_for_app_exit();

    // VALIDATION_ERROR "Codex is unavailable while Tovalo is shutting down."
    // once the exit has begun.
    virtual Result<void> ensure_accepts_operations();
    // Registered clients that are not retiring and whose command channel is
    // open, most recently used first. Until app-servers exist: none.
    virtual platform::async::Task<std::vector<LiveCodexAppServer>> live_clients_by_recency();
    // Whether `server` is still the registered app-server of its runtime pair.
    virtual platform::async::Task<bool> client_is_current(const LiveCodexAppServer& server);
    // Whether a browser sign-in is running for the profile.
    virtual bool has_active_login_for_profile(std::string_view profile_id);
    // The start lock of a runtime pair, one per pair, created on demand.
    virtual std::shared_ptr<platform::async::AsyncMutex> start_lock_for_runtime(const CodexRuntimePair& runtime);
    // SERVERS.
    virtual CodexAppServerMap& servers();
    virtual std::uint64_t auth_generation(const CodexRuntimePair& runtime);

protected:
    friend class CodexAppServerLease;
    // CodexAppServerLease::acquire. Until the registry exists: NOT_IMPLEMENTED.
    virtual Result<std::unique_ptr<CodexAppServerLease>> acquire_lease(const CodexRuntimePair& runtime);

private:
    std::mutex start_locks_mutex_;
    std::map<CodexRuntimePair, std::weak_ptr<platform::async::AsyncMutex>> start_locks_;
    CodexAppServerMap servers_;
};

// The refusal of every new app-server operation once the exit has begun.
inline constexpr std::string_view kCodexShuttingDownMessage = "Codex is unavailable while Tovalo is shutting down.";

// The process-wide shutting-down mark; set by the exit, never cleared.
void mark_codex_app_servers_shutting_down();
bool codex_app_servers_shutting_down();
// For tests only: clears the mark, as at launch.
void reset_codex_shutdown_mark_for_tests();
// AppError::ApplicationError carrying kCodexShuttingDownMessage.
AppError codex_shutting_down_error();

// Through the registered registry, else the placeholder.
platform::async::Task<void> shutdown_codex_app_server_for_app_exit(std::shared_ptr<platform::shell::AppHandle> app);

// The registered registry, else the placeholder.
std::shared_ptr<CodexAppServerRegistry> codex_app_server_registry(const platform::shell::AppHandle& app);

using CodexClientOperation = std::function<platform::async::Task<Result<nlohmann::json>>(CodexAppServerClient&)>;

// Leases the app-wide app-server, runs `operation` on its client and releases
// the lease when the operation ends. A failed lease is answered as it is,
// without running the operation.
platform::async::Task<Result<nlohmann::json>> read_account_rate_limits_with_codex_app_server(
    std::shared_ptr<platform::shell::AppHandle> app, CodexClientOperation operation);

} // namespace tovalo::agents::codex::app_server::registry
