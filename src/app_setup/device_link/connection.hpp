// The one way the device link is started or restarted. Every caller (the
// deferred start-up, the listeners after sign-in, the API-client rebuild, the
// availability supervisor, the settings commands) goes through
// initialize_connection; runs never overlap. It skips quietly when the
// database, remote access, a token or a server URL is missing, and does
// nothing when the link is up with the same server and a fresh transport or
// once the program is leaving.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::auth {
class TokenManager;
}
namespace tovalo::api_clients {
class ServerProxyClient;
}

namespace tovalo::app_setup::device_link {

// The only error is a failed read of the remote-access setting. Once the
// program is leaving (runtime/program_leaving.hpp), starts nothing (logged).
platform::async::Task<Result<void>> initialize_connection(std::shared_ptr<platform::shell::AppHandle> app);

// The exit's stop, once the leaving is recorded: the registered client (if
// any) is shut down; true when there was one. A start under way ends first,
// so its client is the one shut down.
platform::async::Task<bool> stop_device_link_for_exit(std::shared_ptr<platform::shell::AppHandle> app);

// Registers the shared client for `server_url`, or points the registered one at it.
void ensure_client(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& server_url);

// With an app token, starts a detached restart of the link; returns at once.
platform::async::Task<void> restart_after_api_clients_reinitialized(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::shared_ptr<auth::TokenManager> token_manager);

// The current proxy client's server, else the override, else the settings.
platform::async::Task<std::optional<std::string>> resolve_server_url(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::shared_ptr<platform::sql::Pool> pool);
std::shared_ptr<tovalo::api_clients::ServerProxyClient> current_proxy_client(const platform::shell::AppHandle& app);

} // namespace tovalo::app_setup::device_link
