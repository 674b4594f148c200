#include "platform/process/child.hpp"
#include "platform/async/blocking_stop.hpp"
#include "platform/process/landlock.hpp"
#include "platform/process/search_path.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <linux/securebits.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace tovalo::platform::process {

namespace {

constexpr Duration kChildReapBound = std::chrono::seconds(5);

AppError errno_error(int err) { return AppError::from_errno(err); }

std::string child_search_path(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    // What execvp falls back to when the child has no PATH at all.
    return search_path().value_or("/bin:/usr/bin");
}

// glibc's <sys/pidfd.h> lacks C linkage declarations for C++; call the kernel directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
    ExitStatus status;
    switch (info.si_code) {
    case CLD_EXITED:
        status.code = info.si_status;
        break;
    case CLD_DUMPED:
        status.core_dumped = true;
        status.signal = info.si_status;
        break;
    default:
        status.signal = info.si_status;
        break;
    }
    return status;
}

// Reaps through the pidfd, so only this very child can be collected.
Result<std::optional<ExitStatus>> waitid_pidfd(int pidfd, int flags) {
    for (;;) {
        siginfo_t info{};
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | flags) == 0) {
            if (info.si_pid == 0) return std::optional<ExitStatus>{};
            return std::optional<ExitStatus>{status_from_siginfo(info)};
        }
        if (errno == EINTR) continue;
        return Err(errno_error(errno));
    }
}

int poll_timeout_ms(Duration remaining) {
    if (remaining <= Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Err(errno_error(errno));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// The signals whose disposition the child gets back: an ignored one survives exec.
constexpr std::array<int, 13> kDefaultedSignals{SIGPIPE, SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGCHLD, SIGUSR1,
                                                SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

// One standard stream of the child: `from` put in place as `target`.
struct StdioPlan {
    int target;
    int from;
};

// The user and mount namespace of a child given mounts of its own
// (ChildConfinement::own_mounts), planned whole by the parent from its
// ruleset's grants alone: the child only makes system calls on it.
struct OwnMounts {
    struct Bind {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool folder = false;
        bool writable = false;
    };
    // The child's own ids, mapped to themselves.
    std::string uid_map;
    std::string gid_map;
    // By path, so that a folder's comes before those of places inside it.
    std::vector<Bind> binds;
    // In the new root, relative to it: its folders, parents first; the empty
    // files a bind of a file is put on; the links from a path a grant was
    // named by to where it is.
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;
};

// The folder a child with mounts of its own starts in, found again inside;
// for one given by a descriptor, the place it must be.
struct OwnStart {
    std::string path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

// Names of the steps a start with own mounts may fail at, for its error.
constexpr std::array<const char*, 10> kOwnMountSteps{
    "",
    "making its user and mount namespace",
    "writing its user namespace's maps",
    "finding a granted place through no link",
    "copying a granted place's mount",
    "making its empty root",
    "entering its root",
    "mounting a granted place",
    "entering the folder it starts in",
    "joining its user and mount namespace",
};

int openat2_path(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_PATH | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

// The steps of a child making `plan`: only system calls, nothing allocated,
// nothing of the parent's written but `trees` (one slot per bind, made for
// this). Each gives 0, or the failed step (kOwnMountSteps) with `error` set.

// Its own user and mount namespace, copied from ours.
int enter_new_namespaces(const OwnMounts& plan, int& error) {
    const auto failed = [&](int step) {
        error = errno;
        return step;
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed(1);
    if (!write_whole("/proc/self/setgroups", "deny") || !write_whole("/proc/self/uid_map", plan.uid_map) ||
        !write_whole("/proc/self/gid_map", plan.gid_map))
        return failed(2);
    // Nothing done here reaches the namespace it was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(1);
    return 0;
}

// The namespace's root: the granted places alone.
int make_own_root(const OwnMounts& plan, int* trees, int& error) {
    const auto failed = [&](int step) {
        error = errno;
        return step;
    };
    // Each granted place copied as it is now, from a walk without links: the
    // grant's own descriptor lies in the namespace left behind, whose mounts
    // cannot be copied here.
    for (std::size_t i = 0; i < plan.binds.size(); ++i) {
        const auto& bind = plan.binds[i];
        const int fd = openat2_path(AT_FDCWD, bind.path.c_str(), 0, 0);
        if (fd < 0) return failed(3);
        struct stat st {};
        const bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == bind.device &&
                          static_cast<std::uint64_t>(st.st_ino) == bind.inode;
        if (!same) {
            ::close(fd);
            errno = ESTALE;
            return failed(3);
        }
        trees[i] = ::open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
        ::close(fd);
        if (trees[i] < 0) return failed(4);
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_NOSUID | (bind.writable ? 0 : MOUNT_ATTR_RDONLY) | (S_ISCHR(st.st_mode) ? 0 : MOUNT_ATTR_NODEV);
        if (::mount_setattr(trees[i], "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) return failed(4);
    }
    const int config = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (config < 0) return failed(5);
    const bool created = ::fsconfig(config, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    const int root = created ? ::fsmount(config, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV) : -1;
    ::close(config);
    if (root < 0) return failed(5);
    for (const auto& folder : plan.folders)
        if (::mkdirat(root, folder.c_str(), 0755) != 0 && errno != EEXIST) return failed(5);
    for (const auto& file : plan.files) {
        const int fd = ::openat(root, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return failed(5);
        ::close(fd);
    }
    for (const auto& [link, target] : plan.links)
        if (::symlinkat(target.c_str(), root, link.c_str()) != 0) return failed(5);
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(root, "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0) return failed(5);
    // The empty root put over the old one and made the root; the old one
    // then detached, with every mount beneath it.
    if (::move_mount(root, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0 || ::fchdir(root) != 0 ||
        ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
        return failed(6);
    for (std::size_t i = 0; i < plan.binds.size(); ++i) {
        const int target = openat2_path(AT_FDCWD, plan.binds[i].path.c_str(), 0, RESOLVE_IN_ROOT);
        if (target < 0) return failed(7);
        const int moved = ::move_mount(trees[i], "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
        ::close(target);
        if (moved != 0) return failed(7);
        ::close(trees[i]);
        trees[i] = -1;
    }
    return 0;
}

// The folder the child starts in, found again inside.
int enter_own_start(const OwnStart& start, int& error) {
    const auto failed = [&](int step) {
        error = errno;
        return step;
    };
    if (!start.path.empty()) {
        const int fd = openat2_path(AT_FDCWD, start.path.c_str(), O_DIRECTORY, RESOLVE_IN_ROOT);
        if (fd < 0) return failed(8);
        struct stat st {};
        const bool same = !start.identity ||
                          (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == start.identity->first &&
                           static_cast<std::uint64_t>(st.st_ino) == start.identity->second);
        const bool entered = same && ::fchdir(fd) == 0;
        ::close(fd);
        if (!entered) {
            if (!same) errno = ESTALE;
            return failed(8);
        }
    }
    return 0;
}

// A kept namespace joined: each place in it must still be the one granted,
// and not removed since (its device and inode may be another's now).
int check_joined_places(const OwnMounts& plan, int& error) {
    for (const auto& bind : plan.binds) {
        const int fd = openat2_path(AT_FDCWD, bind.path.c_str(), 0, RESOLVE_IN_ROOT);
        struct stat st {};
        const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == bind.device &&
                          static_cast<std::uint64_t>(st.st_ino) == bind.inode && st.st_nlink > 0;
        if (fd >= 0) ::close(fd);
        if (!same) {
            error = ESTALE;
            return 9;
        }
    }
    return 0;
}

int make_own_mounts(const OwnMounts& plan, int* trees, int& error) {
    if (const int step = enter_new_namespaces(plan, error)) return step;
    return make_own_root(plan, trees, error);
}

// The namespace of `ruleset`'s grants, as the child is to make it.
OwnMounts plan_own_mounts(const LandlockRuleset& ruleset) {
    OwnMounts plan;
    plan.uid_map = fmt::format("{0} {0} 1\n", ::geteuid());
    plan.gid_map = fmt::format("{0} {0} 1\n", ::getegid());
    std::map<std::string, OwnMounts::Bind> binds;
    for (const auto& grant : ruleset.grants()) {
        auto [at, made] = binds.try_emplace(grant.path.native(),
                                            OwnMounts::Bind{grant.path.native(), grant.device, grant.inode, grant.folder,
                                                            grant.writable});
        if (!made) at->second.writable = at->second.writable || grant.writable;
    }
    std::set<std::string> folders;
    std::set<std::string> files;
    const auto add_parents = [&](const std::filesystem::path& relative) {
        std::filesystem::path at;
        for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part)
            folders.insert((at /= *part).native());
    };
    for (auto& [path, bind] : binds) {
        const auto relative = std::filesystem::path(path).relative_path();
        if (relative.empty()) continue;
        add_parents(relative);
        if (bind.folder)
            folders.insert(relative.native());
        else
            files.insert(relative.native());
        plan.binds.push_back(std::move(bind));
    }
    // A place named through links is found by that name too: a link from it,
    // unless the name lies in a granted place (which shows the real link) or
    // behind another such link.
    std::set<std::string> links;
    for (const auto& grant : ruleset.grants()) {
        if (grant.named == grant.path) continue;
        const auto relative = grant.named.relative_path();
        if (relative.empty() || folders.contains(relative.native()) || files.contains(relative.native()) ||
            links.contains(relative.native()))
            continue;
        bool hidden = false;
        std::filesystem::path at;
        for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
            at /= *part;
            if (links.contains(at.native()) || files.contains(at.native()) || binds.contains("/" + at.native()))
                hidden = true;
        }
        if (hidden) continue;
        add_parents(relative);
        links.insert(relative.native());
        plan.links.emplace_back(relative.native(), grant.path.native());
    }
    plan.folders.assign(folders.begin(), folders.end());
    plan.files.assign(files.begin(), files.end());
    return plan;
}

Result<OwnStart> own_start(const Command& command) {
    OwnStart start;
    if (const auto fd = command.working_dir_fd()) {
        std::error_code ec;
        const auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", *fd), ec);
        struct stat st {};
        if (ec || !path.is_absolute() || ::fstat(*fd, &st) != 0)
            return Err(AppError::io_error("the folder a confined child starts in has no path"));
        start.path = path.native();
        start.identity = std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
    } else if (const auto& cwd = command.working_dir()) {
        std::error_code ec;
        start.path = std::filesystem::absolute(*cwd, ec).native();
        if (ec) return Err(AppError::from_io(ec));
    }
    return start;
}

// A user and mount namespace made for one set of places and kept, by its
// descriptors, for the children of the same places to join, with the plan it
// was made by, which a child joining it checks its places against.
struct KeptNamespace {
    UniqueFd user;
    UniqueFd mount;
    OwnMounts plan;
};

struct ConfinedStart {
    const char* exec_path;
    char* const* argv;
    char* const* envp;
    const std::vector<StdioPlan>* stdio;
    std::optional<int> cwd_fd;
    const char* cwd;
    bool own_group;
    int ruleset;
    // Made before the ruleset is applied (a process under Landlock may not
    // mount): the child joins `kept`, the namespace of its grants' places,
    // and enters `own_start` there.
    const KeptNamespace* kept = nullptr;
    const OwnStart* own_start = nullptr;
    // Where the parent learns the step of its own mounts that failed.
    int* failed_step = nullptr;
};

// What the child reports before it ends without exec: the error, and the
// step of its own mounts that failed (none: another step).
struct ChildFailure {
    int error = 0;
    int step = 0;
};

std::string own_mounts_error(const ChildFailure& failure) {
    return fmt::format("the confined child could not be started: {}: {}", kOwnMountSteps[failure.step],
                       std::strerror(failure.error));
}

// A namespace of `plan`'s places, made by a child that ends once it has made
// it and handed its descriptors over (SCM_RIGHTS): made as a child's own
// would be, each place found through no link and the same as granted.
Result<std::shared_ptr<const KeptNamespace>> make_kept_namespace(OwnMounts plan) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return Err(errno_error(errno));
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);
    std::vector<int> trees(plan.binds.size(), -1);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ChildFailure failure;
        int held[2] = {-1, -1};
        failure.step = enter_new_namespaces(plan, failure.error);
        // Opened while our /proc is still there.
        if (failure.step == 0 && ((held[0] = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)) < 0 ||
                                  (held[1] = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) < 0)) {
            failure.error = errno;
            failure.step = 1;
        }
        if (failure.step == 0) failure.step = make_own_root(plan, trees.data(), failure.error);
        iovec data{&failure, sizeof failure};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof held)] = {};
        if (failure.step == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof held);
            std::memcpy(CMSG_DATA(header), held, sizeof held);
        }
        while (::sendmsg(sockets[1], &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return Err(errno_error(fork_error));
    theirs.reset();
    ChildFailure failure;
    iovec data{&failure, sizeof failure};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    int held[2] = {-1, -1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof held)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const int receive_error = errno;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof held))
            std::memcpy(held, CMSG_DATA(header), sizeof held);
    auto kept = std::make_shared<KeptNamespace>(KeptNamespace{UniqueFd(held[0]), UniqueFd(held[1]), std::move(plan)});
    if (n < 0) return Err(errno_error(receive_error));
    if (n != static_cast<ssize_t>(sizeof failure)) return Err(AppError::io_error("the confined child could not be started"));
    if (failure.step > 0 && failure.step < static_cast<int>(kOwnMountSteps.size()))
        return Err(AppError::io_error(own_mounts_error(failure)));
    if (!kept->user || !kept->mount) return Err(AppError::io_error("the confined child could not be started"));
    return std::shared_ptr<const KeptNamespace>(std::move(kept));
}

// The namespaces made for the places of recent children: making one costs
// the copy of our mounts, one mount per place and the old root's detach,
// more than a small git run itself. At most this many, each dropped once
// unused this long, so that no folder stays held long after its last view.
constexpr std::size_t kKeptNamespacesAtMost = 16;
constexpr auto kKeptNamespaceIdle = std::chrono::seconds(60);

// A kept namespace is found by the grants it was planned from, as they
// were made, and our ids: a start compares those, and plans a namespace
// only when none was made for them, so that what a start costs does not
// grow with its grants (a view's git has one for each of the user's
// settings files).
struct KeptEntry {
    std::vector<LandlockRuleset::Grant> grants;
    uid_t uid;
    gid_t gid;
    std::shared_ptr<const KeptNamespace> kept;
    std::chrono::steady_clock::time_point used;
};
std::mutex g_kept_mutex;
std::list<KeptEntry> g_kept;

// Namespaces no longer kept: the last descriptors of one closed take its
// mounts down, which waits for the kernel's readers of them (a grace period
// of its read-copy-update on many kernels), so it happens on a thread of its
// own, never in a start that dropped it.
void release_off_the_start(std::list<KeptEntry> dropped) {
    if (dropped.empty()) return;
    try {
        std::thread([dropped = std::move(dropped)]() mutable { dropped.clear(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: they go here, as the unwinding drops them.
    }
}

// One that a child found no longer holding its places goes.
void drop_kept_namespace(std::shared_ptr<const KeptNamespace> kept) {
    std::list<KeptEntry> dropped;
    {
        std::lock_guard lock(g_kept_mutex);
        for (auto it = g_kept.begin(); it != g_kept.end();) {
            const auto next = std::next(it);
            if (it->kept == kept) dropped.splice(dropped.end(), g_kept, it);
            it = next;
        }
    }
    dropped.push_back({{}, 0, 0, std::move(kept), {}});
    release_off_the_start(std::move(dropped));
}

// The kept namespace of these grants, marked used now; none. Under g_kept_mutex.
std::shared_ptr<const KeptNamespace> find_kept_namespace(const std::vector<LandlockRuleset::Grant>& grants, uid_t uid,
                                                         gid_t gid, std::chrono::steady_clock::time_point now) {
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
        if (it->uid != uid || it->gid != gid || it->grants != grants) continue;
        it->used = now;
        g_kept.splice(g_kept.begin(), g_kept, it);
        return g_kept.front().kept;
    }
    return nullptr;
}

Result<std::shared_ptr<const KeptNamespace>> kept_namespace(const LandlockRuleset& ruleset) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    std::list<KeptEntry> dropped;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(g_kept_mutex);
        for (auto it = g_kept.begin(); it != g_kept.end();) {
            const auto next = std::next(it);
            if (now - it->used > kKeptNamespaceIdle) dropped.splice(dropped.end(), g_kept, it);
            it = next;
        }
        if (auto kept = find_kept_namespace(ruleset.grants(), uid, gid, now)) {
            release_off_the_start(std::move(dropped));
            return kept;
        }
    }
    release_off_the_start(std::move(dropped));
    // Made with no lock held: a granted place on a disk that stopped
    // answering holds up this child's start, never another's.
    auto made = TRY(make_kept_namespace(plan_own_mounts(ruleset)));
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(g_kept_mutex);
        // Another child of the same places may have made one meanwhile: one is kept.
        if (auto kept = find_kept_namespace(ruleset.grants(), uid, gid, now)) {
            dropped.push_back({{}, uid, gid, std::move(made), now});
            made = std::move(kept);
        } else {
            g_kept.push_front({ruleset.grants(), uid, gid, made, now});
            if (g_kept.size() > kKeptNamespacesAtMost) dropped.splice(dropped.end(), g_kept, std::prev(g_kept.end()));
        }
    }
    release_off_the_start(std::move(dropped));
    return made;
}

// A child confined by Landlock: posix_spawn has no step between fork and
// exec, so the child is made as posix_spawn makes it, with vfork (it shares
// our memory and runs while this thread waits, so no page table is copied:
// a fork of a large process, and of a sanitized one most of all, costs a
// third of a second of system time, paid by every git run of a view), makes
// the steps posix_spawn would make, then restricts itself. Between vfork and
// exec the child only makes system calls and writes nothing of ours but its
// own locals and the slots `trees` made for it: its descriptor table,
// dispositions, credentials, namespaces and folder are its own copies. An
// error of any step reaches the parent through a close-on-exec pipe, which
// an exec that succeeded closes empty.
Result<pid_t> fork_confined(const ConfinedStart& start) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Err(errno_error(errno));
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    sigset_t all, previous;
    sigfillset(&all);
    // No handler of ours may run in the child before its dispositions are reset.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        const auto fail = [&](int err, int step = 0) {
            const ChildFailure failure{err, step};
            while (::write(report[1], &failure, sizeof failure) < 0 && errno == EINTR) {
            }
            ::_exit(127);
        };
        if (start.own_group && ::setpgid(0, 0) != 0) fail(errno);
        struct sigaction defaulted {};
        defaulted.sa_handler = SIG_DFL;
        for (int sig : kDefaultedSignals) ::sigaction(sig, &defaulted, nullptr);
        for (const StdioPlan& plan : *start.stdio)
            if (::dup2(plan.from, plan.target) < 0) fail(errno);
        if (start.kept && start.own_start) {
            // The namespace's root is the folder joining it leaves the child in.
            if (::setns(start.kept->user.get(), CLONE_NEWUSER) != 0 || ::setns(start.kept->mount.get(), CLONE_NEWNS) != 0)
                fail(errno, 9);
            int error = 0;
            if (const int step = check_joined_places(start.kept->plan, error)) fail(error, step);
            if (const int step = enter_own_start(*start.own_start, error)) fail(error, step);
        } else {
            if (start.cwd_fd && ::fchdir(*start.cwd_fd) != 0) fail(errno);
            if (start.cwd && ::chdir(start.cwd) != 0) fail(errno);
        }
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
        // Its own namespace's root (a root user's child) keeps no capability
        // in it past exec.
        if (start.kept && ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            fail(errno);
        if (::syscall(SYS_landlock_restrict_self, start.ruleset, 0u) != 0) fail(errno);
        // Marked, not closed: the report pipe must stay until exec.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(start.exec_path, start.argv, start.envp);
        fail(errno);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return Err(errno_error(fork_error));
    report_write.reset();
    ChildFailure failure;
    ssize_t n;
    while ((n = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof failure)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (start.failed_step) *start.failed_step = failure.step;
        if (failure.step > 0 && failure.step < static_cast<int>(kOwnMountSteps.size()))
            return Err(AppError::io_error(own_mounts_error(failure)));
        return Err(errno_error(failure.error));
    }
    return pid;
}

#ifdef TOVALO_TEST_SEAMS
std::atomic<bool> g_no_mount_namespace_for_tests{false};
#endif

// Whether a child can make own mounts here, by one that makes them with the
// null device granted, and ends.
bool own_mounts_can_be_made() {
    struct stat st {};
    if (::stat("/dev/null", &st) != 0) return false;
    OwnMounts plan;
    plan.uid_map = fmt::format("{0} {0} 1\n", ::geteuid());
    plan.gid_map = fmt::format("{0} {0} 1\n", ::getegid());
    plan.binds.push_back({"/dev/null", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    plan.folders = {"dev"};
    plan.files = {"dev/null"};
    int tree = -1;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        int error = 0;
        ::_exit(make_own_mounts(plan, &tree, error) == 0 ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

Result<Child> Child::spawn(const Command& command) {
    ignore_sigpipe();
    const auto& confinement = command.confinement();
    if (confinement && !confinement->ruleset)
        return Err(AppError::io_error(confinement->refusal.empty() ? std::string("the child may not be started")
                                                                   : confinement->refusal));
    // The confined start makes its own descriptor steps and has none for a
    // passed descriptor: refused rather than the child started without it.
    if (confinement && command.passed_descriptor())
        return Err(AppError::io_error("a confined child cannot be given a descriptor"));

    SpawnAttr sa;
    std::optional<PipePair> in, out, err;
    std::vector<UniqueFd> null_fds;
    std::vector<StdioPlan> stdio;
    auto plan = [&](Stdio mode, int target, bool child_reads, std::optional<PipePair>& pipe) -> Result<void> {
        switch (mode) {
        case Stdio::Inherit:
            return {};
        case Stdio::Null: {
            UniqueFd null(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!null) return Err(errno_error(errno));
            stdio.push_back({target, null.get()});
            null_fds.push_back(std::move(null));
            return {};
        }
        case Stdio::Pipe: {
            pipe = TRY(make_pipe());
            stdio.push_back({target, child_reads ? pipe->read.get() : pipe->write.get()});
            return {};
        }
        }
        return {};
    };
    TRY(plan(command.stdin_stdio(), 0, true, in));
    TRY(plan(command.stdout_stdio(), 1, false, out));
    TRY(plan(command.stderr_stdio(), 2, false, err));
    // dup2 onto 0..2 leaves the copy without close-on-exec.
    for (const StdioPlan& each : stdio)
        if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, each.from, each.target)) return Err(errno_error(rc));
    // Before the descriptors close: the folder's may be among them.
    if (const auto cwd = command.working_dir_fd()) {
        if (int rc = posix_spawn_file_actions_addfchdir_np(&sa.actions, *cwd)) return Err(errno_error(rc));
    }
    int first_closed = kPassedDescriptor;
    if (const auto passed = command.passed_descriptor()) {
        // Below 3 it would be one of the standard streams, already replaced.
        if (*passed < kPassedDescriptor) return Err(errno_error(EBADF));
        // dup2 leaves the copy without close-on-exec (a descriptor already at
        // 3 has the flag cleared), after the working folder was entered by
        // its own descriptor, which may have been 3.
        if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, *passed, kPassedDescriptor))
            return Err(errno_error(rc));
        first_closed = kPassedDescriptor + 1;
    }
    // Whatever some library opened without close-on-exec stays with us.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, first_closed)) return Err(errno_error(rc));

    std::vector<std::string> env_store = command.environment();
    std::filesystem::path program = command.program();
    const std::string program_text = program.string();
    if (program_text.find('/') == std::string::npos) {
        // Looked up on the child's search path (the user's, see search_path.hpp),
        // not on the one this program was started with.
        int error = ENOENT;
        auto found = find_on_path(program_text, child_search_path(env_store), error);
        if (!found) return Err(errno_error(error));
        program = *found;
    }
    if (program.is_relative()) {
        // Relative to our working directory, not the child's new one.
        std::error_code ec;
        program = std::filesystem::absolute(program, ec);
        if (ec) return Err(AppError::from_io(ec));
    }
    if (const auto& cwd = command.working_dir()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, cwd->c_str())) return Err(errno_error(rc));
    }

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.own_process_group()) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&sa.attr, &mask);
    // Ignored dispositions survive exec; the child gets the defaults back.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);

    const std::string exec_path = program.string();
    std::vector<std::string> argv_store;
    argv_store.reserve(command.arguments().size() + 1);
    argv_store.push_back(program_text);
    for (const auto& a : command.arguments()) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (confinement) {
        std::optional<OwnStart> own_start_folder;
        std::shared_ptr<const KeptNamespace> kept;
        std::string own_exec_path;
        if (confinement->own_mounts) {
            own_start_folder = TRY(own_start(command));
            kept = TRY(kept_namespace(*confinement->ruleset));
            // The program by the path of its grant: a link on the way to it
            // (a /bin that leads to /usr/bin) is no place of the namespace.
            std::error_code ec;
            own_exec_path = std::filesystem::canonical(program, ec).native();
            if (ec) return Err(AppError::from_io(ec));
        }
        const ConfinedStart start{kept ? own_exec_path.c_str() : exec_path.c_str(),
                                  argv.data(),
                                  envp.data(),
                                  &stdio,
                                  command.working_dir_fd(),
                                  command.working_dir() ? command.working_dir()->c_str() : nullptr,
                                  command.own_process_group(),
                                  confinement->ruleset->fd(),
                                  kept.get(),
                                  own_start_folder ? &*own_start_folder : nullptr};
        int failed_step = 0;
        ConfinedStart reported = start;
        reported.failed_step = &failed_step;
        auto started = fork_confined(reported);
        // A kept namespace whose places changed under it (a folder removed
        // and another made with its numbers) is made again, once.
        if (!started && kept && failed_step == 9) {
            drop_kept_namespace(std::move(kept));
            kept = TRY(kept_namespace(*confinement->ruleset));
            reported.kept = kept.get();
            started = fork_confined(reported);
        }
        pid = TRY(std::move(started));
    } else {
        int rc = posix_spawn(&pid, exec_path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
        if (rc != 0) return Err(errno_error(rc));
    }

    Child child;
    child.pid_ = pid;
    child.program_ = program_text;
    child.own_group_ = command.own_process_group();
    child.kill_on_drop_ = command.kills_on_drop();
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        int e = errno;
        // Without a pidfd we cannot watch it safely; do not leave it running.
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return Err(errno_error(e));
    }
    // pidfd_open gives a close-on-exec descriptor.
    child.pidfd_.reset(pidfd);
    if (in) child.stdin_ = std::move(in->write);
    if (out) child.stdout_ = std::move(out->read);
    if (err) child.stderr_ = std::move(err->read);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)), program_(std::move(other.program_)),
      own_group_(other.own_group_), kill_on_drop_(other.kill_on_drop_), status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        program_ = std::move(other.program_);
        own_group_ = other.own_group_;
        kill_on_drop_ = other.kill_on_drop_;
        status_ = std::move(other.status_);
    }
    return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() {
    if (pid_ < 0 || status_ || !pidfd_) return;
    if (kill_on_drop_) {
        if (own_group_) ::kill(-pid_, SIGKILL);
        pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    }
    // Reaped in the background so the zombie does not linger and the
    // destructor never blocks; the pidfd names this child only.
    int fd = pidfd_.release();
    std::thread([fd] {
        siginfo_t info{};
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }).detach();
    pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (!pidfd_) return Err(AppError::io_error("child process handle is no longer valid"));
    auto st = TRY(waitid_pidfd(pidfd_.get(), WNOHANG));
    if (st) status_ = st;
    return st;
}

Result<bool> poll_readable(int fd, Duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, poll_timeout_ms(deadline - std::chrono::steady_clock::now()));
        if (n > 0) return true;
        if (n == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno == EINTR) continue;
        return Err(errno_error(errno));
    }
}

Result<std::optional<ExitStatus>> Child::wait_for(Duration bound) {
    if (status_) return status_;
    if (!pidfd_) return Err(AppError::io_error("child process handle is no longer valid"));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!TRY(poll_readable(pidfd_.get(), bound))) return std::optional<ExitStatus>{};
    // The pidfd turns readable as the child ends, which can be a moment before
    // the end can be collected: retry briefly within the bound.
    for (;;) {
        auto st = TRY(try_wait());
        if (st || std::chrono::steady_clock::now() >= deadline) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (!pidfd_) return Err(AppError::io_error("child process handle is no longer valid"));
    auto st = TRY(waitid_pidfd(pidfd_.get(), 0));
    status_ = st;
    return *status_;
}

Result<void> Child::signal(int sig) {
    if (status_ || !pidfd_) return {};
    if (pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) return Err(errno_error(errno));
    return {};
}

Result<void> Child::signal_group(int sig) {
    if (!own_group_) return signal(sig);
    if (status_ || pid_ < 0) return {};
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) return Err(errno_error(errno));
    return {};
}

Result<ExitStatus> Child::terminate(Duration grace) {
    if (status_) return *status_;
    TRY(signal_group(SIGTERM));
    // Readable means ended but not yet reaped: the group id is still ours, so
    // the leftovers of the group can be killed safely.
    TRY(poll_readable(pidfd_.get(), grace));
    TRY(signal_group(SIGKILL));
    auto st = TRY(wait_for(kChildReapBound));
    if (!st)
        return Err(AppError::io_error(
            fmt::format("{} did not exit after SIGKILL within {}", program_, describe_seconds(kChildReapBound))));
    return *st;
}

bool mount_namespace_offered() {
#ifdef TOVALO_TEST_SEAMS
    if (g_no_mount_namespace_for_tests.load()) return false;
#endif
    static const bool offered = own_mounts_can_be_made();
    return offered;
}

#ifdef TOVALO_TEST_SEAMS
ScopedNoMountNamespaceForTests::ScopedNoMountNamespaceForTests()
    : previous_(g_no_mount_namespace_for_tests.exchange(true)) {}

ScopedNoMountNamespaceForTests::~ScopedNoMountNamespaceForTests() { g_no_mount_namespace_for_tests = previous_; }
#endif

std::string describe_seconds(Duration d) {
    const double secs = std::chrono::duration<double>(d).count();
    if (secs == std::floor(secs)) return fmt::format("{} seconds", static_cast<long long>(secs));
    return fmt::format("{} seconds", secs);
}

#ifdef TOVALO_TEST_SEAMS
namespace {
std::mutex g_run_start_mutex;
std::function<void(const Child&)> g_run_start_hook;

void run_started(const Child& child) {
    std::function<void(const Child&)> hook;
    {
        std::lock_guard lock(g_run_start_mutex);
        hook = g_run_start_hook;
    }
    if (hook) hook(child);
}
} // namespace

ScopedRunStartHookForTests::ScopedRunStartHookForTests(std::function<void(const Child&)> hook) {
    std::lock_guard lock(g_run_start_mutex);
    g_run_start_hook = std::move(hook);
}

ScopedRunStartHookForTests::~ScopedRunStartHookForTests() {
    std::lock_guard lock(g_run_start_mutex);
    g_run_start_hook = nullptr;
}
#endif

Result<Output> run(const Command& command, Duration limit, std::optional<std::string> input) {
    const bool unbounded = limit == kNoTimeLimit;
    const auto deadline = unbounded ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + limit;
    // The job's stop, for a run that ends with its caller.
    async::BlockingStop* const stop = command.ends_with_its_caller() ? async::current_blocking_stop() : nullptr;
    const auto stopped_error = [&] {
        return Err(AppError::io_error(fmt::format("{} stopped: the call it served had ended", command.program().string())));
    };
    if (stop && stop->requested()) return stopped_error();
    const int stop_fd = stop ? stop->fd() : -1;
    Command cmd = command;
    // In a group of its own, so that the kill at the limit reaches what it started.
    cmd.stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe).process_group(true);
    if (input) cmd.stdin_mode(Stdio::Pipe);
    Child child = TRY(Child::spawn(cmd));
#ifdef TOVALO_TEST_SEAMS
    run_started(child);
#endif

    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    for (int fd : {in.get(), out.get(), err.get()})
        if (fd >= 0) set_nonblocking(fd);
    Output result;
    std::string_view pending = input ? std::string_view(*input) : std::string_view();
    if (in && pending.empty()) in.reset();

    const auto kill_and_reap = [&] {
        child.signal_group(SIGKILL);
        child.signal(SIGKILL);
        child.wait_for(kChildReapBound);
    };
    auto timed_out = [&]() -> Result<Output> {
        kill_and_reap();
        return Err(AppError::io_error(fmt::format("{} timed out after {}", child.program(), describe_seconds(limit))));
    };
    auto was_stopped = [&]() -> Result<Output> {
        kill_and_reap();
        return stopped_error();
    };

    char buf[65536];
    auto drain = [&](UniqueFd& fd, std::string& sink) -> Result<void> {
        for (;;) {
            // A descendant that keeps writing must not hold the run past its limit.
            if (std::chrono::steady_clock::now() >= deadline) return {};
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                fd.reset();
                return {};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {};
            return Err(errno_error(errno));
        }
    };

    bool exited = false;
    // Until the child has ended: its pipes may close before it does.
    while (out || err || in || !exited) {
        pollfd fds[5];
        int count = 0;
        int out_i = -1, err_i = -1, in_i = -1, pid_i = -1, stop_i = -1;
        if (out) out_i = count, fds[count++] = {out.get(), POLLIN, 0};
        if (err) err_i = count, fds[count++] = {err.get(), POLLIN, 0};
        if (in) in_i = count, fds[count++] = {in.get(), POLLOUT, 0};
        if (!exited) pid_i = count, fds[count++] = {child.pidfd(), POLLIN, 0};
        if (stop_fd >= 0) stop_i = count, fds[count++] = {stop_fd, POLLIN, 0};
        if (stop && stop->requested()) return was_stopped();
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= Duration::zero()) return timed_out();
        // Without a descriptor for the stop, it is looked at every 100 ms.
        const int wait_ms = stop && stop_fd < 0 ? std::min(poll_timeout_ms(remaining), 100) : poll_timeout_ms(remaining);
        int n = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno_error(errno));
        }
        if (n == 0) continue;
        if (stop_i >= 0 && fds[stop_i].revents) return was_stopped();
        if (out_i >= 0 && fds[out_i].revents) TRY(drain(out, result.stdout_bytes));
        if (err_i >= 0 && fds[err_i].revents) TRY(drain(err, result.stderr_bytes));
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t w = ::write(in.get(), pending.data(), pending.size());
            if (w > 0) {
                pending.remove_prefix(static_cast<std::size_t>(w));
                if (pending.empty()) in.reset();
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                // A child that stops reading (EPIPE) simply gets no more input.
                in.reset();
            }
        }
        if (pid_i >= 0 && fds[pid_i].revents) {
            exited = true;
            // The child is gone: whatever it wrote is in the pipes now. Take it
            // and stop, even if a descendant still holds the write ends open.
            if (out) TRY(drain(out, result.stdout_bytes));
            if (err) TRY(drain(err, result.stderr_bytes));
            break;
        }
    }
    if (unbounded) {
        result.status = TRY(child.wait());
        return result;
    }
    auto st = TRY(child.wait_for(deadline - std::chrono::steady_clock::now()));
    if (!st) return timed_out();
    result.status = *st;
    return result;
}

} // namespace tovalo::platform::process
