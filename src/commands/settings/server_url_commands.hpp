// Which product server the desktop talks to, as the page reads and changes it.
// A change of server is a change of identity domain: under the sign-in
// mutation lock the sign-in is discarded (unless the server stays the same),
// the choice is stored (retried while the database is locked), the API
// clients are rebuilt and "auth-token-refreshed" is announced. A choice that
// cannot be stored is the command's error: the server in use stays as it was
// (signed out when it was another one).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

inline constexpr int kServerUrlPersistAttempts = 3;
inline constexpr std::chrono::milliseconds kServerUrlPersistPause{250};

// Writes "selected_server_url": at most three attempts, a database failure
// saying "database is locked" or "(code: 5)" retried after 250 ms, anything
// else final. The last error when nothing was stored.
platform::async::Task<Result<void>> persist_selected_server_url_with_retry(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string url);

void register_server_url_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
