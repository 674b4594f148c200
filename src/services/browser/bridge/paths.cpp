#include "services/browser/bridge/paths.hpp"
#include "platform/fs/errno_text.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::browser::bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "Tovalo";
constexpr const char* kBridgeFolder = "browser-bridge";

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The private temp folder is the last base: a shared /tmp would let another
// user create "Tovalo" first and plant the secret or swap the folder.
bool base_is_private_temp(const fs::path& base) { return base == platform::fs::per_user_temp_root() / "temp"; }

fs::path base_dir() {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache;
    if (auto home = platform::fs::home_dir()) return *home / ".cache";
    return platform::fs::per_user_temp_root() / "temp";
}

AppError create_failed(const fs::path& dir, const std::string& why) {
    return AppError::file_system_error(fmt::format("Failed to create browser bridge runtime dir '{}': {}", dir.string(), why));
}

AppError not_private(const fs::path& dir) {
    return AppError::file_system_error(
        fmt::format("Browser bridge runtime dir '{}' is not a private directory of this user", dir.string()));
}

} // namespace

Result<fs::path> browser_bridge_runtime_dir() { return base_dir() / kAppFolder / kBridgeFolder; }

Result<fs::path> ensure_browser_bridge_runtime_dir() {
    const fs::path dir = TRY(browser_bridge_runtime_dir());
    const fs::path app_dir = dir.parent_path();
    const fs::path base = app_dir.parent_path();

    if (base_is_private_temp(base)) {
        if (auto made = platform::fs::app_temp_dir(); !made) return Err(create_failed(dir, made.error().detail()));
    } else {
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) return Err(create_failed(dir, ec.message()));
    }
    // "Tovalo" keeps the mode it is made with; only the folder below is private.
    if (::mkdir(app_dir.c_str(), 0777) != 0 && errno != EEXIST) return Err(create_failed(dir, platform::fs::errno_text(errno)));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(create_failed(dir, platform::fs::errno_text(errno)));

    struct stat app_st {};
    if (::lstat(app_dir.c_str(), &app_st) != 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect browser bridge runtime dir '{}': {}", dir.string(), platform::fs::errno_text(errno))));
    if (!S_ISDIR(app_st.st_mode) || app_st.st_uid != ::geteuid()) return Err(not_private(dir));

    // Opened without following a link, so the folder checked is the folder locked down.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) return Err(not_private(dir));
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect browser bridge runtime dir '{}': {}", dir.string(), platform::fs::errno_text(err))));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect browser bridge runtime dir '{}': {}", dir.string(), platform::fs::errno_text(err))));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return Err(not_private(dir));
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int err = errno;
        ::close(fd);
        return Err(AppError::file_system_error(
            fmt::format("Failed to lock down browser bridge runtime dir '{}': {}", dir.string(), platform::fs::errno_text(err))));
    }
    ::close(fd);
    return dir;
}

Result<fs::path> browser_bridge_socket_path() { return TRY(ensure_browser_bridge_runtime_dir()) / "bridge.sock"; }

Result<fs::path> browser_bridge_secret_path() { return TRY(browser_bridge_runtime_dir()) / "ipc-secret"; }

std::string describe_ipc_endpoint() {
    auto socket = browser_bridge_socket_path();
    if (!socket) return "unavailable: " + socket.error().to_string();
    return socket->string();
}

} // namespace tovalo::services::browser::bridge
