// The product server client for the selected server: built whenever a
// server URL is set and put into the shell's shared slot, after which the
// device link follows the new server.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::auth {
class TokenManager;
}
namespace tovalo::api_clients {
class ServerProxyClient;
}

namespace tovalo::app_setup::api_clients {

// INTERNAL_ERROR "Failed to create HTTP client" when its HTTP client cannot be built.
Result<std::shared_ptr<tovalo::api_clients::ServerProxyClient>> build_server_proxy_client(
    const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& server_url,
    std::shared_ptr<auth::TokenManager> token_manager);

// Replaces the slot's client, then restarts the device link when signed in.
// Fails, leaving the slot as it was, when the new client cannot be built.
platform::async::Task<Result<void>> reinitialize_api_clients(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string server_url);

} // namespace tovalo::app_setup::api_clients
