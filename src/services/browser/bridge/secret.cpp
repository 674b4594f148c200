#include "services/browser/bridge/secret.hpp"
#include "platform/fs/errno_text.hpp"

#include "platform/fs/private_file.hpp"
#include "platform/text/utf8.hpp"
#include "services/browser/bridge/paths.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::browser::bridge {

namespace fs = std::filesystem;

namespace {

// Only a regular file of this user, read without following a link, counts:
// anything else in its place is treated as missing and replaced.
std::optional<std::string> read_own_secret(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

} // namespace

Result<std::string> browser_bridge_ipc_secret() {
    const fs::path path = TRY(browser_bridge_secret_path());
    if (!path.has_parent_path())
        return Err(AppError::invalid_path(fmt::format("Browser bridge secret path has no parent: '{}'", path.string())));
    // The folder is checked before its secret is trusted: a secret in a folder
    // that another user controls could have been planted.
    TRY(ensure_browser_bridge_runtime_dir());
    if (auto text = read_own_secret(path)) {
        const std::string_view trimmed = utils::text::trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }

    std::string secret = utils::ids::new_v4_uuid();

    // A link or other non-regular entry in the private folder is removed so the
    // new secret can take its place; the private-file write would refuse it.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
        ::unlink(path.c_str());
    if (auto written = platform::fs::write_private_file(path, secret + "\n"); !written)
        return Err(AppError::file_system_error(
            fmt::format("Failed to write browser bridge IPC secret '{}': {}", path.string(), written.error().detail())));

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect browser bridge IPC secret '{}': {}", path.string(), platform::fs::errno_text(errno))));
    if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
        return Err(AppError::file_system_error(fmt::format("Failed to set browser bridge IPC secret permissions '{}': {}",
                                                           path.string(), platform::fs::errno_text(errno))));
    return secret;
}

} // namespace tovalo::services::browser::bridge
