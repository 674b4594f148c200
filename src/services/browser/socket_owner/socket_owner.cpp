#include "services/browser/socket_owner/socket_owner.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::browser::socket_owner {

namespace {

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace

Result<void> remove_socket_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    const int err = errno;
    return Err(AppError::file_system_error(fmt::format("Failed to remove browser bridge socket '{}': {}", path.string(),
                                                       std::error_code(err, std::generic_category()).message())));
}

void restrict_socket_permissions(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    (void)::chmod(path.c_str(), 0600);
}

SocketIdentity::SocketIdentity() : shared_(std::make_shared<Shared>()) {}

void SocketIdentity::record(const std::filesystem::path& path) const {
    auto identity = file_identity(path);
    std::lock_guard lock(shared_->mutex);
    shared_->pair = identity;
}

SocketFileState SocketIdentity::state(const std::filesystem::path& path) const {
    auto identity = file_identity(path);
    if (!identity) return SocketFileState::Missing;
    std::lock_guard lock(shared_->mutex);
    return shared_->pair == identity ? SocketFileState::Owned : SocketFileState::Replaced;
}

} // namespace tovalo::services::browser::socket_owner
