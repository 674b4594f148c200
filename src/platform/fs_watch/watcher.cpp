/*
 * Turns inotify events into Change values and passes them to one handler on a background thread.
 * Watcher::create opens the descriptors and starts that thread; watch then adds kernel watches
 * from the caller's thread and records each one's path under its watch descriptor. The loop in run
 * reads events in batches, and handle_event uses the record to rebuild full paths and to follow
 * directories that appear or move away. The mutex guards just that record. The destructor wakes
 * the loop through an eventfd and waits for it to end.
 */
#include "platform/fs_watch/watcher.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tovalo::platform::fs_watch {

namespace fs = std::filesystem;

namespace {

// Changes only: opening, reading and closing a file are never asked for.
constexpr std::uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF;

std::string shown(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

AppError watch_error(const fs::path& path, int error) {
    return AppError::file_system_error(
        fmt::format("Failed to watch '{}': {}", shown(path), std::system_category().message(error)));
}

// The first match wins. Both halves of a rename fall through to Other, since no test here names
// the move bits.
ChangeKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return ChangeKind::Create;
    if (mask & (IN_MODIFY | IN_ATTRIB)) return ChangeKind::Modify;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::Remove;
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) return ChangeKind::Access;
    return ChangeKind::Other;
}

} // namespace

// Owned jointly by the Watcher and its thread, so the descriptors stay open until both have let
// go.
struct Watcher::State {
    struct Entry {
        fs::path path;
        bool recursive = false;
    };

    int inotify_fd = -1;
    int wake_fd = -1;
    ChangeHandler handler;
    std::thread thread;

    std::mutex mutex;
    std::map<int, Entry> watches; // by watch descriptor

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // One directory (or file); the error number when the kernel refuses it.
    std::optional<int> add_one(const fs::path& path, bool recursive) {
        const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kChangeMask);
        if (wd < 0) return errno;
        std::lock_guard lock(mutex);
        // The kernel gives the same descriptor again for an inode already watched, so adding a
        // path twice replaces its entry.
        watches[wd] = Entry{path, recursive};
        return std::nullopt;
    }

    // `root` and every directory below it, symbolic links not followed. A
    // directory that vanished or cannot be read meanwhile is skipped; any
    // other refusal (the watch limit) fails the whole call.
    Result<void> add_tree(const fs::path& root) {
        // The root is watched before it is listed, so a directory made during the walk is either
        // listed or announced by an event.
        if (auto error = add_one(root, true)) return Err(watch_error(root, *error));
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        // A root that cannot be listed, such as a plain file, keeps its own watch and counts as
        // success.
        if (ec) return {};
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // is_directory follows links, so a link to a directory needs the second test to be
            // left out.
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            if (auto error = add_one(it->path(), true); error && *error != ENOENT && *error != EACCES &&
                                                        *error != ENOTDIR)
                return Err(watch_error(it->path(), *error));
        }
        return {};
    }

    // A directory moved away keeps its watches in the kernel under paths that
    // are no longer true: drop them.
    void forget_tree(const fs::path& root) {
        std::vector<int> gone;
        {
            std::lock_guard lock(mutex);
            for (auto& [wd, entry] : watches) {
                // For root /a/b, the entry /a/b gives "." and /a/b/c gives "c", so both go; /a/bc
                // gives "../bc" and stays.
                auto rel = entry.path.lexically_relative(root);
                if (!rel.empty() && *rel.begin() != "..") gone.push_back(wd);
            }
            for (int wd : gone) watches.erase(wd);
        }
        // Each removal makes the kernel queue an IN_IGNORED event, whose later erase finds nothing
        // left to do.
        for (int wd : gone) ::inotify_rm_watch(inotify_fd, wd);
    }

    // Called on the watcher's thread with the mutex released, so a handler may itself add watches.
    void deliver(Result<Change> change) {
        if (handler) handler(std::move(change));
    }

    void handle_event(const inotify_event& event) {
        // The kernel's queue was full and events were lost. This event belongs to no watch, so it
        // is handled before the lookup and carries no path.
        if (event.mask & IN_Q_OVERFLOW) {
            Change change;
            change.overflowed = true;
            deliver(std::move(change));
            return;
        }
        // Copied out so that the lock ends before add_tree or forget_tree takes the same mutex.
        std::optional<Entry> entry;
        {
            std::lock_guard lock(mutex);
            if (event.mask & IN_IGNORED) {
                watches.erase(event.wd);
                return;
            }
            auto it = watches.find(event.wd);
            if (it != watches.end()) entry = it->second;
        }
        // Events queued before a watch was dropped can still arrive.
        if (!entry) return;
        // An event about the watched item itself has no name: creating x in a watched /w gives
        // /w/x, while deleting /w gives /w.
        const fs::path path = event.len > 0 && event.name[0] != '\0' ? entry->path / event.name : entry->path;
        const bool is_dir = (event.mask & IN_ISDIR) != 0;
        // A new or moved-in directory may already hold others, so its whole tree is watched before
        // the handler hears of it.
        if (is_dir && entry->recursive && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
            if (auto added = add_tree(path); !added) deliver(Err(std::move(added).error()));
        }
        if (is_dir && (event.mask & IN_MOVED_FROM)) forget_tree(path);
        Change change;
        change.kind = kind_of(event.mask);
        change.paths.push_back(path);
        deliver(std::move(change));
    }

    void run() {
        // Aligned because events are read in place, and far larger than one event with the longest
        // file name, which a read must have room for.
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                deliver(Err(AppError::file_system_error(
                    fmt::format("Failed to wait for filesystem notifications: {}", std::strerror(errno)))));
                return;
            }
            // Tested before the events, so a stop request leaves unread ones behind.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                // The instance is unusable from here on: report once and end
                // rather than spin.
                deliver(Err(AppError::file_system_error(
                    fmt::format("Failed to read filesystem notifications: {}", std::strerror(errno)))));
                return;
            }
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle_event(*event);
                // `len` counts the name with its padding: a 16-byte header with len 16 puts the
                // next event 32 bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Watcher>> Watcher::create(ChangeHandler handler) {
    auto failed = [](int error) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to create filesystem watcher: {}", std::system_category().message(error))));
    };
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // errno is read before the return destroys `state`, whose destructor closes whatever was
    // opened.
    if (state->inotify_fd < 0) return failed(errno);
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0) return failed(errno);
    try {
        // The thread shares the state, so that a watcher dropped from its own
        // handler can let the thread finish alone.
        state->thread = std::thread([s = state] { s->run(); });
    } catch (const std::system_error& e) {
        return failed(e.code().value());
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Result<void> Watcher::watch(const fs::path& path, Recursion recursion) {
    if (recursion == Recursion::Recursive) return state_->add_tree(path);
    if (auto error = state_->add_one(path, false)) return Err(watch_error(path, *error));
    return {};
}

Watcher::~Watcher() {
    // An eventfd takes exactly eight bytes, and a nonzero count makes it readable, which ends the
    // wait in poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake_fd, &one, sizeof one);
    if (state_->thread.joinable()) {
        // A handler that dropped its own watcher must not wait for itself.
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();
        } else {
            // Once this returns, the handler is no longer running and will not be called again.
            state_->thread.join();
        }
    }
}

} // namespace tovalo::platform::fs_watch
