// Builds skill folders on disk for the registry's tests: files with chosen
// bytes and modes, links, FIFOs and sockets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovalo::testing::skills {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string skill_md(std::string_view name, std::string_view description = "Does a thing.") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n# Body\n";
}

// A skill folder `root/name` with a SKILL.md naming it.
inline fs::path make_skill(const fs::path& root, std::string_view name,
                           std::string_view description = "Does a thing.") {
    const fs::path dir = root / std::string(name);
    write_file(dir / "SKILL.md", skill_md(name, description));
    return dir;
}

inline void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

// A bound Unix socket file at `path`; the socket itself is closed at once.
inline void make_socket_file(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    path.native().copy(address.sun_path, path.native().size());
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
}

} // namespace tovalo::testing::skills
