// Isolated app-servers: started for one short operation of a runtime pair
// (an account read) when no current one runs, registered retiring from the
// first moment so that nobody else leases it and no regular start runs for
// the pair, and stopped with proof of exit before the home lease that
// covers it is released. Also the release of a thread from the app-servers
// of other profiles, or of all of them.
#pragma once

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/types/profile_account.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::agents::codex::app_server::registry::client_lifecycle {

inline constexpr std::chrono::seconds kIsolatedClientStartLimit{35};
inline constexpr std::string_view kAccountSnapshotStartTimeout = "Timed out starting Codex to read this subscription.";

class IsolatedClientLifecycle {
public:
    // VALIDATION_ERROR "This Codex subscription is still starting. ..." when a
    // start of the pair is registered; `spawn` is then never run and `home`
    // is dropped.
    static Result<IsolatedClientLifecycle> start(Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime,
                                                 CodexHomeOperationLease home,
                                                 platform::async::Task<Result<Client>> spawn);
    IsolatedClientLifecycle(IsolatedClientLifecycle&&) noexcept = default;
    IsolatedClientLifecycle& operator=(IsolatedClientLifecycle&&) noexcept = default;
    // Dropped without finish(): the task still stops the client and releases
    // the home lease, with nobody waiting for it.
    ~IsolatedClientLifecycle() = default;

    // The started client, or why there is none.
    platform::async::Task<Result<Client>> client();
    // Ends the lifecycle and waits until the client has been stopped.
    platform::async::Task<Result<void>> finish();

private:
    IsolatedClientLifecycle() = default;
    std::optional<platform::async::OneshotReceiver<Result<Client>>> client_result_;
    std::optional<platform::async::OneshotSender<std::monostate>> release_;
    std::optional<platform::async::TaskHandle<bool>> task_;
};

// A profile's account as its app-server reports it, and the raw reply of
// "account/rateLimits/read".
struct CodexAccountSnapshot {
    std::optional<types::profile_account::CodexAppServerProfileAccount> account;
    nlohmann::json rate_limits;
};

using IsolatedAccountOperation = std::function<platform::async::Task<Result<CodexAccountSnapshot>>(Client)>;

// Runs `operation` on the runtime's current, live app-server when there is
// one (starting nothing), else on an isolated one that is stopped before the
// call returns. `start_timeout_text` is the failure when no isolated client
// comes within 35 s.
platform::async::Task<Result<CodexAccountSnapshot>> with_isolated_app_server_for_runtime(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime, IsolatedAccountOperation operation,
    std::string start_timeout_text);
// "account/read", "account/sessions/list" (its failure only leaves it out),
// then "account/rateLimits/read" (its failure fails the read).
platform::async::Task<Result<CodexAccountSnapshot>> read_account_snapshot_with_client(Client client);
platform::async::Task<Result<CodexAccountSnapshot>> read_account_snapshot_for_runtime(
    Registry registry, auth::owned_runtime::AppOwnedCodexRuntime runtime);

// Unloads the thread from every other live registered app-server, one lease
// at a time; EXTERNAL_SERVICE_ERROR "The previous subscription is still using
// Codex thread '{}': {}" on the first failure.
platform::async::Task<Result<void>> release_thread_from_other_profile_servers(Registry registry, Client client,
                                                                               std::string thread_id);
// The same on every live registered app-server, whatever its profile, so
// that none keeps reading the thread's old source; EXTERNAL_SERVICE_ERROR
// "Codex thread '{}' could not release its previous source: {}" on the first
// failure, after the servers before it have unloaded it. Starts nothing.
platform::async::Task<Result<void>> release_thread_from_all_profile_servers(Registry registry, std::string thread_id);

} // namespace tovalo::agents::codex::app_server::registry::client_lifecycle
