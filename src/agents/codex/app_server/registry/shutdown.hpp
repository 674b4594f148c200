// Stopping app-servers with proof that their process exited: two app-servers
// must never work on one Codex home, so a client is forgotten only once its
// process was seen to end.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/task_handle.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::registry::shutdown {

inline constexpr std::chrono::seconds kShutdownQueueTimeout{5};
inline constexpr std::chrono::seconds kProcessExitProofTimeout{3};

using Client = std::shared_ptr<CodexAppServerClient>;
using Registry = std::shared_ptr<CodexAppServerRegistry>;

platform::async::Task<Result<void>> stop_client_process(Client client);
platform::async::Task<Result<void>> await_process_stop_or_error(Client client, std::string context);
platform::async::Task<Result<void>> stop_registered_client(Registry registry, Client client);
// The stop runs in a task of its own: a caller that gives up does not end it.
platform::async::Task<Result<void>> shutdown_registered_client(Registry registry, Client client);
platform::async::Task<Result<void>> await_shutdown_task(platform::async::TaskHandle<Result<void>> task);
platform::async::TaskHandle<Result<void>> spawn_unregistered_client_shutdown(Registry registry, Client client);
// Never fail: after a failed stop they wait for the process without limit.
platform::async::Task<void> shutdown_registered_client_before_home_release(Registry registry, Client client);
platform::async::Task<void> shutdown_unregistered_client_before_home_release(Registry registry, Client client);
// Retires the idle app-servers whose sign-in generation is stale.
platform::async::Task<void> finish_pending_app_server_shutdown(Registry registry);

struct Selection {
    // Every entry (the exit) or those of one profile.
    std::optional<std::string> profile_id;
};
platform::async::Task<Result<void>> shutdown_registered_clients(Registry registry, Selection selection);
platform::async::Task<void> shutdown_codex_app_server_for_app_exit(Registry registry);
// Called under the write hold of the configuration lock.
platform::async::Task<Result<void>> stop_codex_app_server_for_configuration_change(Registry registry,
                                                                                   std::string profile_id);

} // namespace tovalo::agents::codex::app_server::registry::shutdown
