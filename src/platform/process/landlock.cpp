#include "platform/process/landlock.hpp"

#include "platform/fs/beneath.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tovalo::platform::process {

namespace {

// The kernel's interface. The system's linux/landlock.h may be older than
// the kernel (Debian 12's stops at the rights of ABI 2), so every right is
// defined here; where the header names one, it must agree. The three rights
// no released header here names (resolving pathname Unix sockets, binding
// UDP ports, connecting and sending UDP) are named by what the kernel was
// measured to refuse with each.
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
constexpr std::uint64_t kFsRemoveDir = 1ull << 4;
constexpr std::uint64_t kFsRemoveFile = 1ull << 5;
constexpr std::uint64_t kFsMakeChar = 1ull << 6;
constexpr std::uint64_t kFsMakeDir = 1ull << 7;
constexpr std::uint64_t kFsMakeReg = 1ull << 8;
constexpr std::uint64_t kFsMakeSock = 1ull << 9;
constexpr std::uint64_t kFsMakeFifo = 1ull << 10;
constexpr std::uint64_t kFsMakeBlock = 1ull << 11;
constexpr std::uint64_t kFsMakeSym = 1ull << 12;
constexpr std::uint64_t kFsRefer = 1ull << 13;
constexpr std::uint64_t kFsTruncate = 1ull << 14;
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;
// connect and sendto on a Unix socket named by a path.
constexpr std::uint64_t kFsResolveUnix = 1ull << 16;
constexpr std::uint64_t kNetBindTcp = 1ull << 0;
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
// bind of a UDP port, and the implicit bind of a first send.
constexpr std::uint64_t kNetBindUdp = 1ull << 2;
// connect and sendto of a UDP socket.
constexpr std::uint64_t kNetConnectSendUdp = 1ull << 3;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;

#ifdef LANDLOCK_ACCESS_FS_EXECUTE
static_assert(kFsExecute == LANDLOCK_ACCESS_FS_EXECUTE && kFsWriteFile == LANDLOCK_ACCESS_FS_WRITE_FILE &&
              kFsReadFile == LANDLOCK_ACCESS_FS_READ_FILE && kFsReadDir == LANDLOCK_ACCESS_FS_READ_DIR &&
              kFsRemoveDir == LANDLOCK_ACCESS_FS_REMOVE_DIR && kFsRemoveFile == LANDLOCK_ACCESS_FS_REMOVE_FILE &&
              kFsMakeChar == LANDLOCK_ACCESS_FS_MAKE_CHAR && kFsMakeDir == LANDLOCK_ACCESS_FS_MAKE_DIR &&
              kFsMakeReg == LANDLOCK_ACCESS_FS_MAKE_REG && kFsMakeSock == LANDLOCK_ACCESS_FS_MAKE_SOCK &&
              kFsMakeFifo == LANDLOCK_ACCESS_FS_MAKE_FIFO && kFsMakeBlock == LANDLOCK_ACCESS_FS_MAKE_BLOCK &&
              kFsMakeSym == LANDLOCK_ACCESS_FS_MAKE_SYM);
#endif
#ifdef LANDLOCK_ACCESS_FS_REFER
static_assert(kFsRefer == LANDLOCK_ACCESS_FS_REFER);
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
static_assert(kFsTruncate == LANDLOCK_ACCESS_FS_TRUNCATE);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
static_assert(kFsIoctlDev == LANDLOCK_ACCESS_FS_IOCTL_DEV);
#endif
#ifdef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
static_assert(kFsResolveUnix == LANDLOCK_ACCESS_FS_RESOLVE_UNIX);
#endif
#ifdef LANDLOCK_ACCESS_NET_BIND_TCP
static_assert(kNetBindTcp == LANDLOCK_ACCESS_NET_BIND_TCP && kNetConnectTcp == LANDLOCK_ACCESS_NET_CONNECT_TCP);
#endif
#ifdef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
static_assert(kScopeAbstractUnixSocket == LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET && kScopeSignal == LANDLOCK_SCOPE_SIGNAL);
#endif

constexpr std::uint64_t kNamedFs = (kFsResolveUnix << 1) - 1;
constexpr std::uint64_t kNamedNet = kNetBindTcp | kNetConnectTcp | kNetBindUdp | kNetConnectSendUdp;
constexpr std::uint64_t kNamedScopes = kScopeAbstractUnixSocket | kScopeSignal;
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

// An older kernel takes only the part of the structure its ABI knows.
std::size_t attr_size(const RulesetAttr& attr) {
    if (attr.scoped != 0) return sizeof attr;
    if (attr.handled_access_net != 0) return 2 * sizeof(std::uint64_t);
    return sizeof(std::uint64_t);
}

// Whether the kernel takes a ruleset that handles `attr`'s one right: it
// refuses a right it does not know (EINVAL, or E2BIG for a part of the
// structure it does not know).
bool kernel_handles(const RulesetAttr& attr) {
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size(attr), 0u);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// Every right named above that the running kernel knows, asked right by
// right once: which ABI brought which of the newer ones is not what
// matters, only that the kernel handles it.
RulesetAttr handled_rights() {
    static const RulesetAttr handled = [] {
        RulesetAttr out{0, 0, 0};
        for (int bit = 0; bit < 64; ++bit) {
            const std::uint64_t right = 1ull << bit;
            if ((kNamedFs & right) && kernel_handles({right, 0, 0})) out.handled_access_fs |= right;
            if ((kNamedNet & right) && kernel_handles({0, right, 0})) out.handled_access_net |= right;
            if ((kNamedScopes & right) && kernel_handles({0, 0, right})) out.scoped |= right;
        }
        return out;
    }();
    return handled;
}

std::uint64_t kernel_access(std::uint32_t access) {
    std::uint64_t out = 0;
    if (access & kLandlockRead) out |= kFsReadFile | kFsReadDir;
    if (access & kLandlockExecute) out |= kFsExecute | kFsReadFile;
    if (access & kLandlockWrite) out |= kFsWriteFile | kFsTruncate;
    if (access & kLandlockCreate) out |= kFsWriteFile | kFsTruncate | kFsMakeReg | kFsRemoveFile;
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
    RulesetAttr attr = handled_rights();
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size(attr), 0u);
    if (fd < 0) return Err(AppError::from_errno(errno));
    return std::shared_ptr<LandlockRuleset>(new LandlockRuleset(UniqueFd(static_cast<int>(fd)), attr.handled_access_fs));
}

Result<void> LandlockRuleset::allow(const std::filesystem::path& path, std::uint32_t access) {
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return Err(AppError::from_errno(errno));
    }
    return add_rule(target.get(), access, path);
}

Result<void> LandlockRuleset::allow_regular_file(const std::filesystem::path& path, std::uint32_t access) {
    // Not opened for reading: an open of a FIFO would wait for its writer.
    UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return Err(AppError::from_errno(errno));
    }
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return Err(AppError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return {};
    return add_rule(target.get(), access, path);
}

Result<void> LandlockRuleset::allow_folder_through_no_link(const std::filesystem::path& folder, std::uint32_t access) {
    auto target = fs::open_beneath(std::filesystem::path("/"), folder, O_PATH | O_DIRECTORY);
    if (!target) {
        if (target.error() == std::errc::no_such_file_or_directory) return {};
        return Err(AppError::from_errno(target.error().value()));
    }
    return add_rule(target->get(), access, folder);
}

Result<void> LandlockRuleset::add_rule(int target, std::uint32_t access, const std::filesystem::path& named) {
    struct stat st {};
    if (::fstat(target, &st) != 0) return Err(AppError::from_errno(errno));
    std::uint64_t allowed = kernel_access(access) & handled_fs_;
    if (!S_ISDIR(st.st_mode)) allowed &= kFsFileAccesses;
    if (allowed == 0) return {};
    PathBeneathAttr rule{allowed, target};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), kRulePathBeneath, &rule, 0u) != 0)
        return Err(AppError::from_errno(errno));
    // Where the descriptor is, as the kernel names it: the place itself,
    // whatever links `named` went through. One it cannot name by a path (a
    // removed file) is granted to Landlock alone, and absent from own mounts.
    std::error_code ec;
    const auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", target), ec);
    if (ec || !path.is_absolute() || path.native().ends_with(" (deleted)")) return {};
    Grant grant{path, named.is_absolute() ? named.lexically_normal() : path, static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino), S_ISDIR(st.st_mode),
                (access & (kLandlockWrite | kLandlockCreate)) != 0};
    // A place granted again by the same name (a Git folder that is also the
    // common folder) is one place: rulesets of the same places list the same grants.
    for (auto& known : grants_) {
        if (known.inode == grant.inode && known.device == grant.device && known.path == grant.path &&
            known.named == grant.named) {
            known.writable = known.writable || grant.writable;
            return {};
        }
    }
    grants_.push_back(std::move(grant));
    return {};
}

} // namespace tovalo::platform::process
