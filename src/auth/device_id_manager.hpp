// The device id of this installation: a text in the file "device_id" of the
// local data directory, sent with every authenticated request so that the
// product server binds the app token to this device. Made on first use (a v4
// UUID), cached for the process, forgotten and deleted at sign-out so that the
// next sign-in runs under a new identity. Failures are CONFIG_ERROR.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth::device_id_manager {

inline constexpr const char* kDeviceIdFileName = "device_id";

// The cached id, else the file's content lower-cased (rewritten when that
// changed it), else a new id written to the file. A file that cannot be read,
// is empty or is not UTF-8 gives a new id; a failed write is a warning (the id
// then lives for this process only). The folder is made 0700, the file 0600.
Result<std::string> get_or_create(const platform::shell::AppHandle& app);
// The local data directory joined with "device_id".
Result<std::filesystem::path> device_id_path(const platform::shell::AppHandle& app);
// Forgets the cached id first, then deletes the file ("Device ID cleared for
// logout"); no file is success.
Result<void> clear(const platform::shell::AppHandle& app);

#ifdef TOVALO_TEST_SEAMS
// Forgets the cached id only: for tests, which use many data directories in one process.
void forget_cached_id_for_tests();
#endif

} // namespace tovalo::auth::device_id_manager
