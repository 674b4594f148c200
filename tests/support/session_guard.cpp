// What a test executable starts dies with it, however the executable ends:
// passed, failed, or killed alone with SIGKILL (a time-out's kill, or a
// ctest that kills only the process it started). Neither its own children
// nor those of the program under test are left (the git children blocked on
// a repository's held settings, the fakes it talks to), even those whose
// parent went first. Linked into an executable (an object of its own), this
// runs before the executable's own constructors: the executable becomes the
// leader of a session of its own, which everything it starts inherits and
// keeps once its parent is gone (a process group would not do: the program
// runs each git in a group of its own, so that a time limit kills what that
// git started), and a guard is started outside the session and outside the
// executable's descendants, where what kills the executable and its children
// does not reach it. The guard waits on the executable and on whatever
// started it (ctest, a shell) through pidfds; once either is gone, it kills
// every process of the session (SIGKILL, each through a pidfd known to name a
// member of it) until none is left, and ends. A test executable started by a
// guarded one (the unprivileged child of run_as_unprivileged_user) stays in
// that session; one that leads a process group already (started by a
// shell's job control) cannot lead a session and goes on unguarded. The
// guard allocates nothing and calls only the system: it is a forked copy of
// a process that may already run other threads.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kGuardedVariable = "TOVALO_TEST_SESSION_GUARDED";

// Above the standard streams, which the guard points at /dev/null.
int open_pidfd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// The session of a process by /proc/<pid>/stat (its sixth field, after the
// name in parentheses, which may itself hold any byte); -1 once it is gone.
pid_t session_of(pid_t pid) {
    char path[32] = "/proc/";
    char digits[16];
    int count = 0;
    for (long rest = pid; rest > 0 && count < 15; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    std::size_t at = 6;
    while (count > 0) path[at++] = digits[--count];
    std::memcpy(path + at, "/stat", 6);
    char text[1024];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* after = std::strrchr(text, ')');
    if (!after) return -1;
    // ") S ppid pgrp session": the state, the parent, the group, the session.
    int fields = 0;
    for (const char* at = after + 1; *at; ++at) {
        if (*at != ' ') continue;
        if (++fields == 4) return static_cast<pid_t>(std::strtol(at + 1, nullptr, 10));
    }
    return -1;
}

// Kills every process of `session` but the guard itself, each through a pidfd
// opened before its session is read again: a number given to another process
// meanwhile is never signalled. True when none was found.
bool kill_session(pid_t session) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return true;
    bool none = true;
    alignas(8) char entries[8192];
    for (long got; (got = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            struct Entry {
                ino64_t inode;
                off64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            char* end = nullptr;
            const long pid = std::strtol(entry->name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == ::getpid() || session_of(static_cast<pid_t>(pid)) != session)
                continue;
            const int held = open_pidfd(static_cast<pid_t>(pid));
            if (held < 0) continue;
            if (session_of(static_cast<pid_t>(pid)) == session) {
                ::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
                none = false;
            }
            ::close(held);
        }
    }
    ::close(proc);
    return none;
}

// The guard: waits until the executable or its starter is gone, then
// empties the session. `executable` and `starter` are pidfds (-1: none).
[[noreturn]] void watch(int executable, int starter, pid_t session) {
    // Holding none of the executable's files: a pipe whose reader waits to
    // see it closed (ctest's, of the test's output) closes when the test ends.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    const unsigned low = static_cast<unsigned>(starter >= 0 && starter < executable ? starter : executable);
    const unsigned high = static_cast<unsigned>(starter > executable ? starter : executable);
    ::syscall(SYS_close_range, 3u, low - 1, 0u);
    if (high > low) ::syscall(SYS_close_range, low + 1, high - 1, 0u);
    ::syscall(SYS_close_range, high + 1, ~0u, 0u);
    pollfd both[2] = {{executable, POLLIN, 0}, {starter, POLLIN, 0}};
    while (::poll(both, starter >= 0 ? 2 : 1, -1) < 0) {
    }
    // Until a search finds none: one may start another as it is killed.
    const timespec pause{0, 10'000'000};
    for (int round = 0; round < 1000 && !kill_session(session); ++round) ::nanosleep(&pause, nullptr);
    ::_exit(0);
}

__attribute__((constructor(101))) void guard_the_session() {
    if (::getenv(kGuardedVariable)) return;
    const pid_t self = ::getpid();
    // A leader of a process group (one a shell's job control started) cannot
    // lead a session: it goes on unguarded, as it would without this.
    if (::getsid(0) != self && ::setsid() < 0) return;
    ::setenv(kGuardedVariable, "1", 1);
    // Opened here, before anything of the executable runs: the guard holds
    // them from before the executable could end.
    const int executable = open_pidfd(self);
    const int starter = ::getppid() > 1 ? open_pidfd(::getppid()) : -1;
    if (executable < 0) return;
    const pid_t between = ::fork();
    if (between == 0) {
        // Out of the session, and no descendant of the executable once this
        // one ends: what kills the executable and its children never reaches it.
        ::setsid();
        if (::fork() == 0) watch(executable, starter, self);
        ::_exit(0);
    }
    if (between > 0)
        while (::waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
        }
    ::close(executable);
    if (starter >= 0) ::close(starter);
}

} // namespace
