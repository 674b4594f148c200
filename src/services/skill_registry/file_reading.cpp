#include "services/skill_registry/file_reading.hpp"

#include "platform/process/child.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::services::skill_registry {

std::optional<std::string> read_at_most(int fd, std::uint64_t cap) {
    std::string bytes;
    std::array<char, 16384> chunk{};
    while (bytes.size() < cap) {
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - bytes.size()));
        const ssize_t n = ::read(fd, chunk.data(), room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // Non-blocking: a FIFO put in place of the file must not hang the reader.
    const platform::process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > max_bytes) {
        return std::nullopt;
    }
    // One byte past the limit is enough to see that the file grew.
    auto content = read_at_most(fd.get(), max_bytes + 1);
    if (!content || content->size() > max_bytes) return std::nullopt;
    return content;
}

} // namespace tovalo::services::skill_registry
