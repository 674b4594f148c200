// File-change notification over inotify. One watcher owns one inotify
// instance and one notification thread that calls the handler for every
// change. A recursive watch covers a directory and every directory below it,
// including those created or moved in later (inotify itself watches one
// directory at a time; GIO's monitors are not recursive either).
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace tovalo::platform::fs_watch {

enum class ChangeKind {
    Create,
    Modify, // content written, or attributes changed
    Remove,
    Other,  // moves and the end of a watched directory
    Access, // opened, read or closed; never asked for, kept apart if one arrives
};

struct Change {
    ChangeKind kind = ChangeKind::Other;
    std::vector<std::filesystem::path> paths;
    // The kernel's queue overflowed: changes were lost and which ones is unknown.
    bool overflowed = false;
};

// Called on the notification thread, one call at a time. An error (a read of
// the notifications failing, a new directory that cannot be watched) comes as
// an AppError; the watcher goes on after it.
using ChangeHandler = std::function<void(Result<Change>)>;

enum class Recursion { NonRecursive, Recursive };

class Watcher {
public:
    // FILE_SYSTEM_ERROR "Failed to create filesystem watcher: {}" when the
    // inotify instance or the notification thread cannot be made.
    static Result<std::unique_ptr<Watcher>> create(ChangeHandler handler);

    // FILE_SYSTEM_ERROR "Failed to watch '{}': {}" (the path, the system's
    // text), e.g. when the user's inotify watch limit is reached.
    Result<void> watch(const std::filesystem::path& path, Recursion recursion);

    // Ends the operating-system watch and the notification thread; waits for
    // a handler call in progress, which is short by contract.
    ~Watcher();

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    struct State;

private:
    explicit Watcher(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace tovalo::platform::fs_watch
