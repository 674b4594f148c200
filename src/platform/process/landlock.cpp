#include "platform/process/landlock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tovalo::platform::process {

namespace {

// The kernel's interface (linux/landlock.h of the newest ABI this knows;
// the system's header may be older).
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
constexpr std::uint64_t kFsMakeReg = 1ull << 8;
constexpr std::uint64_t kFsTruncate = 1ull << 14;
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;
constexpr std::uint64_t kNetBindTcp = 1ull << 0;
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;
// The file accesses a rule may grant on a file that is not a folder.
constexpr std::uint64_t kFsFileAccesses = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#endif

// Every file system access of `abi`: ABI 1 knows 13, 2 adds refer, 3
// truncate, 5 ioctl on devices.
std::uint64_t handled_fs(int abi) {
    std::uint64_t all = (1ull << 13) - 1;
    if (abi >= 2) all |= 1ull << 13;
    if (abi >= 3) all |= kFsTruncate;
    if (abi >= 5) all |= kFsIoctlDev;
    return all;
}

std::uint64_t kernel_access(std::uint32_t access) {
    std::uint64_t out = 0;
    if (access & kLandlockRead) out |= kFsReadFile | kFsReadDir;
    if (access & kLandlockExecute) out |= kFsExecute | kFsReadFile;
    if (access & kLandlockWrite) out |= kFsWriteFile | kFsTruncate;
    if (access & kLandlockCreate) out |= kFsWriteFile | kFsTruncate | kFsMakeReg;
    return out;
}

} // namespace

int landlock_abi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

Result<std::shared_ptr<LandlockRuleset>> LandlockRuleset::create() {
    const int abi = landlock_abi();
    if (abi <= 0) return Err(AppError::io_error("the kernel offers no Landlock confinement"));
    RulesetAttr attr{handled_fs(abi), abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0,
                     abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
    // An older kernel takes the shorter structure of its own ABI.
    const std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0u);
    if (fd < 0) return Err(AppError::from_errno(errno));
    return std::shared_ptr<LandlockRuleset>(new LandlockRuleset(UniqueFd(static_cast<int>(fd)), abi));
}

Result<void> LandlockRuleset::allow(const std::filesystem::path& path, std::uint32_t access) {
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return Err(AppError::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return Err(AppError::from_errno(errno));
    std::uint64_t allowed = kernel_access(access) & handled_fs(abi_);
    if (!S_ISDIR(st.st_mode)) allowed &= kFsFileAccesses;
    if (allowed == 0) return {};
    PathBeneathAttr rule{allowed, target.get()};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), kRulePathBeneath, &rule, 0u) != 0)
        return Err(AppError::from_errno(errno));
    return {};
}

} // namespace tovalo::platform::process
