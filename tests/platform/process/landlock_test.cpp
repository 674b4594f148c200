// What a child under the program's Landlock ruleset can reach besides files:
// no socket or process outside its own domain, for every kind the running
// kernel can refuse, even where the ruleset lets it read every file.
#include "platform/process/landlock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace tovalo::platform::process {
namespace {

// The kernel's own words for the rights each case needs, asked of it
// directly: a ruleset that handles only that right is refused when the
// kernel does not know it.
struct KernelRight {
    int part; // 0: file accesses, 1: network, 2: scopes
    int bit;
};
bool kernel_knows(KernelRight right) {
    std::uint64_t attr[3] = {0, 0, 0};
    attr[right.part] = 1ull << right.bit;
    const long fd = ::syscall(444 /* landlock_create_ruleset */, attr, sizeof(std::uint64_t) * (right.part + 1), 0u);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

sockaddr_in loopback(in_port_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// An address and the size to give with it: an abstract name starts with a
// NUL and is no longer than its bytes.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t size = 0;
};
UnixAddress unix_address(const std::string& name, bool abstract) {
    UnixAddress out;
    out.address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(out.address.sun_path + offset, name.data(), name.size());
    out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    return out;
}

// Listeners of every kind, ours, outside any child's domain.
class OutsidePeers {
public:
    explicit OutsidePeers(const std::filesystem::path& folder)
        : stream_path_((folder / "stream.sock").string()), datagram_path_((folder / "datagram.sock").string()),
          abstract_name_("tovalo-landlock-test-" + std::to_string(::getpid())) {
        listen_unix(SOCK_STREAM, unix_address(stream_path_, false));
        listen_unix(SOCK_DGRAM, unix_address(datagram_path_, false));
        listen_unix(SOCK_STREAM, unix_address(abstract_name_, true));
        // Ports the system picks, so that runs side by side never meet.
        tcp_port_ = bound_port(SOCK_STREAM);
        udp_port_ = bound_port(SOCK_DGRAM);
        // A process outside the domain that a signal could reach.
        bystander_ = ::fork();
        if (bystander_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~OutsidePeers() {
        if (bystander_ > 0) {
            ::kill(bystander_, SIGKILL);
            ::waitpid(bystander_, nullptr, 0);
        }
        for (int fd : fds_) ::close(fd);
    }

    std::string stream_path_;
    std::string datagram_path_;
    std::string abstract_name_;
    in_port_t tcp_port_ = 0;
    in_port_t udp_port_ = 0;
    pid_t bystander_ = -1;

private:
    void listen_unix(int type, const UnixAddress& at) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at.address), at.size), 0) << std::strerror(errno);
        if (type == SOCK_STREAM) ASSERT_EQ(::listen(fd, 8), 0);
    }
    in_port_t bound_port(int type) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        sockaddr_in any = loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        if (type == SOCK_STREAM) EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t size = sizeof any;
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size), 0);
        return ntohs(any.sin_port);
    }
    std::vector<int> fds_;
};

// 0 when `attempt` succeeded, else its errno; in a forked child that first
// restricts itself to `ruleset` when one is given.
int errno_of_attempt(const LandlockRuleset* ruleset, const std::function<int()>& attempt) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (ruleset) {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(250);
            if (::syscall(446 /* landlock_restrict_self */, ruleset->fd(), 0u) != 0) ::_exit(251);
        }
        const int result = attempt();
        ::_exit(result == 0 ? 0 : (errno > 0 && errno < 250 ? errno : 252));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(LandlockRuleset, AChildReachesNoSocketOrProcessOutsideItsDomain) {
    ASSERT_GT(landlock_abi(), 0) << "the machines the program runs on offer Landlock";
    tovalo::testing::TempDir dir;
    OutsidePeers peers(std::filesystem::canonical(dir.path()));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto ruleset = LandlockRuleset::create();
    ASSERT_TRUE(ruleset) << ruleset.error().to_string();
    // Every file readable: what is refused below is refused as a socket or a
    // process, not as a file the rules left out.
    ASSERT_TRUE((*ruleset)->allow("/", kLandlockRead));

    const auto connect_unix = [](const std::string& name, bool abstract) {
        const UnixAddress at = unix_address(name, abstract);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&at.address), at.size);
    };
    struct Case {
        std::string what;
        KernelRight right;
        std::string right_name;
        int refusal;
        std::function<int()> attempt;
    };
    const std::vector<Case> cases{
        {"connect to an abstract Unix socket", {2, 0}, "the scope of abstract Unix sockets (ABI 6)", EPERM,
         [&] { return connect_unix(peers.abstract_name_, true); }},
        {"connect to a Unix socket named by a path", {0, 16}, "the right to resolve pathname Unix sockets", EACCES,
         [&] { return connect_unix(peers.stream_path_, false); }},
        {"send to a Unix datagram socket named by a path", {0, 16}, "the right to resolve pathname Unix sockets",
         EACCES,
         [&] {
             const UnixAddress at = unix_address(peers.datagram_path_, false);
             const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
             const ssize_t sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&at.address), at.size);
             return sent == 1 ? 0 : -1;
         }},
        {"connect over TCP", {1, 1}, "TCP connections (ABI 4)", EACCES,
         [&] {
             const sockaddr_in to = loopback(peers.tcp_port_);
             const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
         }},
        {"send a UDP datagram", {1, 3}, "UDP connections and sends", EACCES,
         [&] {
             const sockaddr_in to = loopback(peers.udp_port_);
             const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
             const ssize_t sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
             return sent == 1 ? 0 : -1;
         }},
        {"bind a UDP port", {1, 2}, "UDP binds", EACCES,
         [&] {
             const sockaddr_in at = loopback(0);
             const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
             return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
         }},
        {"signal a process outside", {2, 1}, "the scope of signals (ABI 6)", EPERM,
         [&] { return ::kill(peers.bystander_, SIGCONT); }},
    };
    std::size_t checked = 0;
    for (const auto& c : cases) {
        if (!kernel_knows(c.right)) {
            std::cout << "not checked (the running kernel's ABI " << landlock_abi() << " lacks " << c.right_name
                      << "): " << c.what << "\n";
            continue;
        }
        ++checked;
        // The attempt works unconfined: the refusal below is the ruleset's.
        EXPECT_EQ(errno_of_attempt(nullptr, c.attempt), 0) << c.what << " fails even unconfined";
        EXPECT_EQ(errno_of_attempt(ruleset->get(), c.attempt), c.refusal) << c.what;
    }
    if (checked == 0) GTEST_SKIP() << "the running kernel can refuse none of these";
}

} // namespace
} // namespace tovalo::platform::process
