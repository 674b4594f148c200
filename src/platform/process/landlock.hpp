// A child confined by the kernel (Landlock): what it may read, write and
// execute is fixed before it starts, for it and everything it starts, by the
// path each access resolves to, whatever links, settings or inherited
// descriptors lead it to. The ruleset is built in the parent; the child only
// restricts itself between fork and exec (Command::confine).
#pragma once

#include "error/app_error.hpp"
#include "platform/process/child.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::process {

// The Landlock ABI version the kernel offers; 0 when it offers none (an old
// kernel, or Landlock left out of the kernel's security modules).
int landlock_abi();

// What a rule grants beneath a path (for a file: on that file alone).
enum LandlockAccess : std::uint32_t {
    kLandlockRead = 1u << 0,    // read files, list folders
    kLandlockExecute = 1u << 1, // execute files
    kLandlockWrite = 1u << 2,   // write existing files (the null device)
    kLandlockCreate = 1u << 3,  // make, write and move files beneath a folder
};

// A ruleset that handles each of these rights the running kernel knows
// (asked right by right at first use): what no rule grants is denied.
// - Files: execute, write, read, list, remove files and folders, make every
//   kind of entry (file, folder, link, socket, FIFO, devices), move or link
//   across folders (refer, ABI 2), truncate (ABI 3), ioctl on devices
//   (ABI 5), and connect or send to a Unix socket named by a path.
// - Network: TCP bind and connect (ABI 4); UDP bind, connect and send.
// - Scopes (ABI 6): abstract Unix sockets and signals of processes outside
//   the child's own domain.
// A right the kernel knows that is not named here (a newer kernel's) is
// not handled: the child keeps it. Rules grant only file accesses, so no
// socket, port or outside signal is ever granted.
class LandlockRuleset {
public:
    // AppError::IoError naming Landlock when the kernel has none.
    static Result<std::shared_ptr<LandlockRuleset>> create();

    // Grants `access` beneath `path` (resolved, links followed, when the
    // rule is made). A path that does not exist grants nothing and is no
    // error. A file takes only file accesses: listing is dropped for it.
    Result<void> allow(const std::filesystem::path& path, std::uint32_t access);
    // Grants `access` beneath the folder `folder` (absolute) reached through
    // no link at all, its last component too: the errors of
    // platform::fs::open_beneath (ELOOP or ENOTDIR where a component is a
    // link or no folder). A folder that does not exist grants nothing and is
    // no error.
    Result<void> allow_folder_through_no_link(const std::filesystem::path& folder, std::uint32_t access);
    // Grants `access` on the file `path` leads to (links followed) when that
    // is a regular file, found by the one open the rule is made from: a
    // FIFO, device, socket or folder there grants nothing and is no error.
    Result<void> allow_regular_file(const std::filesystem::path& path, std::uint32_t access);

    // A place a rule was made for, as it was when the rule was made: what a
    // child given mounts of its own (ChildConfinement::own_mounts) is shown.
    // One per place and name it was granted by, in the order first granted.
    struct Grant {
        // Where the place is, through no link.
        std::filesystem::path path;
        // The absolute path it was granted by, which may lead there through links.
        std::filesystem::path named;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool folder = false;
        // Write or create access: its mount is not made read-only.
        bool writable = false;

        bool operator==(const Grant&) const = default;
    };
    const std::vector<Grant>& grants() const { return grants_; }

    int fd() const { return fd_.get(); }

    LandlockRuleset(const LandlockRuleset&) = delete;
    LandlockRuleset& operator=(const LandlockRuleset&) = delete;

private:
    LandlockRuleset(UniqueFd fd, std::uint64_t handled_fs) : fd_(std::move(fd)), handled_fs_(handled_fs) {}
    Result<void> add_rule(int target, std::uint32_t access, const std::filesystem::path& named);
    UniqueFd fd_;
    std::uint64_t handled_fs_;
    std::vector<Grant> grants_;
};

// How a command's child is confined: by a ruleset, or refused outright (the
// child is never started, and starting it fails with `refusal`).
struct ChildConfinement {
    std::shared_ptr<const LandlockRuleset> ruleset;
    std::string refusal;
    // The child also runs in a user and mount namespace of its own whose file
    // system holds the ruleset's grants alone, each at its own path (and a
    // link from the path it was named by), read-only unless granted writing,
    // over an empty read-only root: what Landlock would refuse (EACCES) is
    // absent (ENOENT) there, so nothing the child reports tells whether a
    // place outside its grants exists. Landlock still holds what a mount
    // cannot say (execute only what is granted, write nothing else). Each
    // place is found again through no link and must be the one granted, or
    // the start fails. The namespace of a set of places is made once, by a
    // child that ends once it is made, and kept (the 16 last used, each for
    // 60 s after its last use) for every child of the same places to join;
    // a child joining it finds each place there again, the one granted and
    // not removed, or the namespace is made anew. Set only where
    // mount_namespace_offered().
    bool own_mounts = false;
};

// Whether this system lets an unprivileged process make the user and mount
// namespace of ChildConfinement::own_mounts (user namespaces may be switched
// off, or their mounts refused by a security module). Asked of the kernel
// once, by a child that makes one.
bool mount_namespace_offered();

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, mount_namespace_offered() is false, as on a
// system with user namespaces switched off.
class ScopedNoMountNamespaceForTests {
public:
    ScopedNoMountNamespaceForTests();
    ~ScopedNoMountNamespaceForTests();
    ScopedNoMountNamespaceForTests(const ScopedNoMountNamespaceForTests&) = delete;
    ScopedNoMountNamespaceForTests& operator=(const ScopedNoMountNamespaceForTests&) = delete;

private:
    bool previous_;
};
#endif

} // namespace tovalo::platform::process
