// Where the bridge keeps its socket and secret: a private folder of this user,
// "Tovalo/browser-bridge" under the runtime folder, else the cache folder,
// else the program's private temp folder. Blocking and free of the
// asynchronous runtime: the bridge host resolves the same paths.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <string>

namespace tovalo::services::browser::bridge {

// The computation alone: nothing is created and it does not fail today.
Result<std::filesystem::path> browser_bridge_runtime_dir();

// Creates the runtime folder when missing, checks that it and "Tovalo" above it
// are real folders of this user, locks it down to 0700 and returns the folder.
Result<std::filesystem::path> ensure_browser_bridge_runtime_dir();

// ensure_browser_bridge_runtime_dir, then "bridge.sock" inside it.
Result<std::filesystem::path> browser_bridge_socket_path();

// "ipc-secret" beside the socket (not created).
Result<std::filesystem::path> browser_bridge_secret_path();

// The socket path, or "unavailable: {error}".
std::string describe_ipc_endpoint();

} // namespace tovalo::services::browser::bridge
