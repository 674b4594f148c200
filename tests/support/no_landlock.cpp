/*
 * Builds a small BPF program that compares a system call's number with three constants, then has
 * the kernel apply it to the whole process. The no_new_privs step comes first, because the kernel
 * takes a filter from an unprivileged process only once that bit is set. A step that fails ends
 * the function with a message naming it.
 */
#include "support/no_landlock.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tovalo::testing {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// The same numbers on every architecture.
constexpr unsigned kCreateRuleset = 444;
constexpr unsigned kAddRule = 445;
constexpr unsigned kRestrictSelf = 446;

} // namespace

std::string make_landlock_absent() {
    // Jump offsets count from the following instruction, so the 3, 2 and 1 after the number tests
    // all land on the final ENOSYS return; adding or removing an instruction means recounting
    // them.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCreateRuleset, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAddRule, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRestrictSelf, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
    // Every thread of the process, those the runtime has started already too.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
        return std::string("seccomp: ") + std::strerror(errno);
    return {};
}

} // namespace tovalo::testing
