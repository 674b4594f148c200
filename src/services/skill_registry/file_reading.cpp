#include "services/skill_registry/file_reading.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::services::skill_registry {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Non-blocking: a FIFO put in place of the file must not hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= max_bytes) {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(status.st_size));
        char chunk[16384];
        bool failed = false;
        // One byte past the limit is enough to see that the file grew.
        while (bytes.size() <= max_bytes) {
            const std::uint64_t room = max_bytes - bytes.size() + 1;
            const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, room)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        if (!failed && bytes.size() <= max_bytes) content = std::move(bytes);
    }
    ::close(fd);
    return content;
}

} // namespace tovalo::services::skill_registry
