#include "platform/fs/private_file.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/fs/nul_path.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::platform::fs {

namespace fs = std::filesystem;

namespace {

AppError write_failed(const fs::path& path, std::string_view reason) {
    return AppError::file_system_error("Failed to write file " + path.string() + ": " + std::string(reason));
}

// A short name of its own: the target's name may already be near the limit.
std::string temp_file_name(unsigned attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without entropy the name only has to differ from the files beside it;
        // O_EXCL refuses any collision and the caller tries again.
        const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL + attempt;
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    char name[32];
    std::snprintf(name, sizeof name, ".tovalo-private-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    return name;
}

} // namespace

namespace detail {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int fill_and_rename(int fd, const fs::path& temp, std::span<const std::uint8_t> bytes, const fs::path& target) {
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return err;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    return 0;
}

} // namespace detail

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (contains_nul(path)) return Err(nul_in_path_error(path));
    const auto fail = [&](int err) -> Result<void> { return Err(write_failed(path, platform::fs::errno_text(err))); };

    // Never through a link, never over a folder or a device: a private file
    // replaces only a regular file or nothing.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) return Err(write_failed(path, "the target exists and is not a regular file"));
    } else if (errno != ENOENT) {
        return fail(errno);
    }

    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / temp_file_name(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);

    const auto abandon = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(err);
    };
    // The umask may only have taken bits away; the mode is exactly 0600.
    if (::fchmod(fd, 0600) != 0) return abandon(errno);
    if (const int err = detail::fill_and_rename(fd, temp, bytes, path); err != 0) return fail(err);
    // The rename is durable only once the folder is flushed.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(errno);
    const int synced = ::fsync(dir_fd);
    const int sync_error = errno;
    ::close(dir_fd);
    if (synced != 0) return fail(sync_error);
    return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view text) {
    return write_private_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace tovalo::platform::fs
