// Leasing the app-server of a runtime pair: reusing the current, live one,
// fencing and stopping a stale or lost one, and starting a new one in a task
// of its own. The entry points for a chat session, for work of no session
// and for an already registered client, and the eviction of idle app-servers
// over the cap, are built on it. The program's registry lives here too.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/task_handle.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

using Client = std::shared_ptr<CodexAppServerClient>;
using Registry = std::shared_ptr<CodexAppServerRegistry>;

// The leasing caller waits this long for a start; the start goes on after.
inline constexpr std::chrono::seconds kAppServerStartLimit{35};
// Idle app-servers are evicted while more than this many are not retiring.
inline constexpr std::size_t kRegisteredAppServerCap = 3;

inline constexpr std::string_view kStillStartingMessage =
    "This Codex subscription is still starting. Wait for it to finish, then try again.";
inline constexpr std::string_view kSignInInProgressMessage =
    "Cannot use this Codex subscription while browser sign-in is still in progress.";
inline constexpr std::string_view kSignInBusyMessage =
    "Cannot start Codex sign-in while this subscription is running an operation. Wait for it to finish, then try again.";
inline constexpr std::string_view kAuthenticationChangedMessage =
    "Codex authentication changed while this session is running. Wait for the current operation to finish, then try "
    "again.";

// The program's registry: the one registered in shared state at start-up.
// The global lease reads the stored application handle and the active
// sign-in profile; everything else is the registry's own behaviour.
class AppCodexAppServerRegistry : public CodexAppServerRegistry {
public:
    platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server() override;
};

// The process-wide program registry, created on first use.
std::shared_ptr<CodexAppServerRegistry> process_codex_app_server_registry();

// Every current app-server whose profile is not signing in, leased, most
// recently used first. Fails when the registry is shutting down, or with
// VALIDATION_ERROR "The permission request is no longer active." when none
// could be leased.
platform::async::Task<Result<std::vector<LeasedCodexAppServer>>> lease_app_servers_for_approval_resolution(
    Registry registry);

// The shared client of the runtime's app-server and the lease that keeps it in
// use until dropped, through the registry (which starts the app-server when
// none runs).
platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime);

// The lease under a read hold of the configuration lock for its whole run.
platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime_holding_configuration(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime);
// For callers that already hold the configuration lock for reading.
platform::async::Task<Result<LeasedCodexAppServer>> lease_codex_app_server_for_runtime_while_stable(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime);
// The caller holds the pair's start lock and the configuration read hold.
// `starts_login`: a browser sign-in, which never reuses a registered server.
platform::async::Task<Result<Client>> codex_app_server_for_runtime_while_locked(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, bool starts_login);
// A retiring entry of the pair is removed when its process has stopped,
// else stopped with proof of exit.
platform::async::Task<Result<void>> ensure_runtime_has_no_live_retiring_client(
    Registry registry, auth::owned_runtime::CodexRuntimePair pair);
platform::async::Task<Result<void>> stop_existing_client_before_replacement(
    Registry registry, auth::owned_runtime::CodexRuntimePair pair, bool starts_login);
// Spawns the start task: it registers its client only when the pair is vacant.
Result<platform::async::TaskHandle<Result<Client>>> start_available_client(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, bool starts_login);
// The registered, not retiring client of the pair, whatever its generation or channel.
platform::async::Task<Client> available_client_for_runtime(Registry registry, auth::owned_runtime::CodexRuntimePair pair);
AppError existing_client_busy_error(bool starts_login);
Result<void> ensure_profile_is_not_signing_in(CodexAppServerRegistry& registry, std::string_view profile_id);

// The runtime a chat session works under, with its leased app-server.
struct AgentChatSessionLease {
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::shared_ptr<CodexAppServerClient> client;
    std::unique_ptr<CodexAppServerLease> lease;
};
// Resolves the session's runtime (a blank or absent id: the active profile's)
// and leases its app-server. The resolver's and the lease's errors unchanged.
platform::async::Task<Result<AgentChatSessionLease>> lease_codex_app_server_for_agent_chat_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> session_id);
// The lease of the active agent-chat profile's runtime, for work of no
// session; CONFIG_ERROR "Tovalo application handle is not initialized."
// before set-up has stored the handle.
platform::async::Task<Result<LeasedCodexAppServer>> lease_global_codex_app_server(Registry registry);
// A lease of `client` while it is still its pair's usable registered client;
// none otherwise. Starts nothing, checks no generation, evicts nothing.
platform::async::Task<std::optional<LeasedCodexAppServer>> lease_registered_client(Registry registry, Client client);
// Stops the least recently used idle app-servers while more than the cap are
// not retiring. Never fails: a failed stop is logged and ends it.
platform::async::Task<void> evict_servers_over_cap(Registry registry);

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
