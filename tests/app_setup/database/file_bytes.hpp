// A stored file's bytes, read and written whole, for the database start's
// tests that put damaged or leftover files beside a database, a run under
// which no file grows past a size, and a small disk that takes no more (a
// tmpfs, which needs root to mount).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tovalo::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `run()` while this process may write no file past `bytes`: a write past
// the limit fails with EFBIG instead of ending the process.
template <class Run>
auto under_file_size_limit(rlim_t bytes, Run run) {
    rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = run();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    return result;
}

// A tmpfs of its own at `at`, unmounted when it goes.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, std::string options) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Writes a file until the disk takes no more.
    void fill() const {
        const std::filesystem::path filler = at_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void free_space() const { std::filesystem::remove(at_ / "filler"); }
    // Gives `bytes` of the filler back.
    void leave_free(std::uintmax_t bytes) const {
        const std::filesystem::path filler = at_ / "filler";
        std::filesystem::resize_file(filler, std::filesystem::file_size(filler) > bytes ? std::filesystem::file_size(filler) - bytes : 0);
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace tovalo::testing
