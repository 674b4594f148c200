// Leases on the app's Codex app-servers. While a lease is held its app-server
// is neither evicted nor replaced; dropping the lease releases it.
//
// The registry is found in the application handle's shared state; until the
// app-server registry is registered there, a placeholder answers every lease
// with NOT_IMPLEMENTED "The Codex app-server is not available yet.".
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::app_server::registry {

class CodexAppServerLease {
public:
    virtual ~CodexAppServerLease();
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

    // Marks the registry as shutting down (never cleared), takes every
    // app-server out and stops them all. Never fails; failures are logged.
    // Until app-servers exist, setting the mark is all there is to do.
    virtual platform::async::Task<void> shutdown_codex_app_server_for_app_exit();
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
