// The shared secret that the host program adds to every bridge request: a v4
// UUID in "ipc-secret" beside the socket, made by whichever program needs it
// first. Blocking and free of the asynchronous runtime.
#pragma once

#include "error/app_error.hpp"

#include <string>

namespace tovalo::services::browser::bridge {

// The trimmed content of the secret file, read only once its folder has passed
// the private-folder check (a refusal is the folder's error). A missing, blank
// or unreadable file (not a regular file of this user included) is replaced by
// a new secret, written 0600 from its first byte.
Result<std::string> browser_bridge_ipc_secret();

} // namespace tovalo::services::browser::bridge
