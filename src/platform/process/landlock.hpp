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

namespace tovalo::platform::process {

// The Landlock ABI version the kernel offers; 0 when it offers none (an old
// kernel, or Landlock left out of the kernel's security modules).
int landlock_abi();

// What a rule grants beneath a path (for a file: on that file alone).
enum LandlockAccess : std::uint32_t {
    kLandlockRead = 1u << 0,    // read files, list folders
    kLandlockExecute = 1u << 1, // execute files
    kLandlockWrite = 1u << 2,   // write existing files (the null device)
    kLandlockCreate = 1u << 3,  // make and write files beneath a folder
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

    int fd() const { return fd_.get(); }

    LandlockRuleset(const LandlockRuleset&) = delete;
    LandlockRuleset& operator=(const LandlockRuleset&) = delete;

private:
    LandlockRuleset(UniqueFd fd, std::uint64_t handled_fs) : fd_(std::move(fd)), handled_fs_(handled_fs) {}
    Result<void> add_rule(int target, std::uint32_t access);
    UniqueFd fd_;
    std::uint64_t handled_fs_;
};

// How a command's child is confined: by a ruleset, or refused outright (the
// child is never started, and starting it fails with `refusal`).
struct ChildConfinement {
    std::shared_ptr<const LandlockRuleset> ruleset;
    std::string refusal;
};

} // namespace tovalo::platform::process
