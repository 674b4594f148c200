#include "app_setup/database/instance_lock.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tovalo::app_setup::database {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstanceLockTarget = "app::app_setup::database::instance_lock";
constexpr auto kLeavingHandOverPoll = std::chrono::milliseconds{50};
// A holder names itself just after it has taken the lock; a start that comes
// in between waits this long for the name before it refuses without one.
constexpr auto kHolderNamingWait = std::chrono::seconds{2};
constexpr auto kHolderNamingPoll = std::chrono::milliseconds{10};
// "<pid>\n" or "<pid> leaving\n"; anything longer is not ours.
constexpr std::size_t kHolderTextLimit = 64;
constexpr std::string_view kLeavingMark = " leaving";

// The locks this process holds, by folder; their descriptors stay open (and
// the locks held) until the process ends.
std::mutex g_instance_locks_mutex;
std::map<std::string, int>& held_instance_locks() {
    static auto* held = new std::map<std::string, int>();
    return *held;
}

struct LockHolder {
    std::optional<long> pid;
    bool leaving = false;
};

LockHolder read_lock_holder(int fd) {
    char buffer[kHolderTextLimit];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    LockHolder holder;
    if (n <= 0) return holder;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (const auto end = text.find('\n'); end != std::string_view::npos) {
        text = text.substr(0, end);
    } else {
        return holder; // written only in part, or not by us
    }
    if (text.ends_with(kLeavingMark)) {
        holder.leaving = true;
        text.remove_suffix(kLeavingMark.size());
    }
    long pid = 0;
    const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec == std::errc{} && at == text.data() + text.size() && pid > 0) {
        holder.pid = pid;
    } else {
        holder.leaving = false;
    }
    return holder;
}

bool write_lock_holder(int fd, bool leaving) {
    const std::string text = fmt::format("{}{}\n", ::getpid(), leaving ? kLeavingMark : std::string_view());
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string describe_holder(const LockHolder& holder) {
    return holder.pid ? fmt::format("process {}", *holder.pid) : std::string("another process");
}

AppError lock_failure(const fs::path& path, int error) {
    // A folder Tovalo cannot write in says what to change.
    if (error == EACCES || error == EPERM || error == EROFS) {
        return AppError::initialization_error(fmt::format(
            "Failed to lock the data folder through {}: {}. Tovalo must be able to write in {}: make it writable for "
            "your user and start Tovalo again.",
            path.string(), std::strerror(error), path.parent_path().string()));
    }
    // A link at the lock's name is never opened through.
    if (error == ELOOP) {
        return AppError::initialization_error(
            fmt::format("Failed to lock the data folder through {}: it is a symbolic link. Move it out of {} and "
                        "start Tovalo again.",
                        path.string(), path.parent_path().string()));
    }
    return AppError::initialization_error(
        fmt::format("Failed to lock the data folder through {}: {}", path.string(), std::strerror(error)));
}

// A file system without working locks (a network one without its lock
// daemon, some FUSE ones) answers so; that is no other program's lock.
// (ENOTSUP is EOPNOTSUPP on Linux.)
bool lock_unavailable_here(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

#ifdef TOVALO_TEST_SEAMS
std::atomic<int> g_lock_failure_for_tests{0};
#endif

int lock_exclusively(int fd) {
#ifdef TOVALO_TEST_SEAMS
    if (const int error = g_lock_failure_for_tests.load()) {
        errno = error;
        return -1;
    }
#endif
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

std::string folder_key(const fs::path& data_dir) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(data_dir, ec);
    return ec ? data_dir.lexically_normal().string() : canonical.string();
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
int fail_data_folder_locks_for_tests(int error) { return g_lock_failure_for_tests.exchange(error); }
#endif

Result<void> hold_data_folder_lock(const fs::path& data_dir) {
    const std::string key = folder_key(data_dir);
    std::lock_guard guard(g_instance_locks_mutex);
    auto& held = held_instance_locks();
    if (held.contains(key)) return {};

    const fs::path path = data_dir / kInstanceLockFileName;
    // Close-on-exec: a child that outlives the program must not keep the folder locked.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err(lock_failure(path, errno));
    // A second name of the file would be truncated and written through as a
    // link would; only a file of its own, made for this, is the lock.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Err(lock_failure(path, error));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return Err(AppError::initialization_error(fmt::format(
            "Failed to lock the data folder through {}: {}. Move it out of {} and start Tovalo again.", path.string(),
            S_ISREG(st.st_mode) ? "the file has more than one link" : "it is not a regular file",
            data_dir.string())));
    }
    const auto deadline = std::chrono::steady_clock::now() + kLeavingHandOverLimit;
    const auto naming_deadline = std::chrono::steady_clock::now() + kHolderNamingWait;
    bool waiting_announced = false;
    bool naming_announced = false;
    for (;;) {
        if (lock_exclusively(fd) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (lock_unavailable_here(error)) {
            ::close(fd);
            LOG_WARN(kInstanceLockTarget,
                     "The data folder {} cannot be locked ({}); a second Tovalo on it is not kept out",
                     data_dir.string(), std::strerror(error));
            held.emplace(key, -1);
            return {};
        }
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return Err(lock_failure(path, error));
        }
        // Read again on every round: a leaving holder may have ended and a
        // new one, which is not leaving, taken the lock meanwhile.
        const LockHolder holder = read_lock_holder(fd);
        if (!holder.pid && std::chrono::steady_clock::now() < naming_deadline) {
            if (!naming_announced) {
                LOG_INFO(kInstanceLockTarget, "Waiting for the holder of the data folder {} to name itself",
                         data_dir.string());
                naming_announced = true;
            }
            std::this_thread::sleep_for(kHolderNamingPoll);
            continue;
        }
        if (!holder.leaving || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return Err(AppError::initialization_error(
                fmt::format("Another Tovalo ({}) is already running with the data folder {}. Quit it before "
                            "starting Tovalo again.",
                            describe_holder(holder), data_dir.string())));
        }
        if (!waiting_announced) {
            LOG_INFO(kInstanceLockTarget, "Waiting for the leaving Tovalo ({}) to let go of the data folder {}",
                     describe_holder(holder), data_dir.string());
            waiting_announced = true;
        }
        std::this_thread::sleep_for(kLeavingHandOverPoll);
    }
    // The lock itself is what counts; the holder's line only explains a refusal.
    if (!write_lock_holder(fd, false)) {
        LOG_WARN(kInstanceLockTarget, "Could not name this process in {}: {}", path.string(), std::strerror(errno));
    }
    held.emplace(key, fd);
    LOG_INFO(kInstanceLockTarget, "Holding the data folder lock {}", path.string());
    return {};
}

bool holds_data_folder_lock(const fs::path& data_dir) {
    const std::string key = folder_key(data_dir);
    std::lock_guard guard(g_instance_locks_mutex);
    const auto& held = held_instance_locks();
    const auto it = held.find(key);
    return it != held.end() && it->second >= 0;
}

void mark_data_folder_locks_leaving() {
    std::lock_guard guard(g_instance_locks_mutex);
    for (const auto& [folder, fd] : held_instance_locks()) {
        if (fd < 0) continue; // a folder that could not be locked
        if (!write_lock_holder(fd, true)) {
            LOG_WARN(kInstanceLockTarget, "Could not mark the data folder lock of {} as leaving: {}", folder,
                     std::strerror(errno));
        }
    }
}

} // namespace tovalo::app_setup::database
