// Checks that a test leaves no child process behind: a child script writes its
// process id (or that of a descendant) to a file, and the test then asks
// whether that process is gone.
#pragma once

#include "platform/process/child.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

// The process id a child wrote to `file` (decimal, optionally followed by a
// newline), once the file holds one; nothing after `bound`.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds bound);

// A shell script's line that writes `id` (a shell word: "$$", "$!") to
// `file` whole: under a name of its own beside it (`file` + ".partial"), then
// moved into place, so that `file` holds the id from the moment it exists,
// however early the writer is killed.
std::string shell_line_writing_id(std::string_view id, const std::filesystem::path& file);

// True when no process with this id exists any more (kill(pid, 0) fails with
// ESRCH), waiting at most `bound` for that. A zombie still counts as present:
// a child its parent never reaped is left behind.
bool process_gone(pid_t pid, std::chrono::milliseconds bound = std::chrono::milliseconds(0));

// True when the process no longer runs: gone, or ended and waiting for its
// parent to reap it. For descendants of a child, which once orphaned belong to
// whatever reaps orphans here, not to the test.
bool process_ended(pid_t pid, std::chrono::milliseconds bound = std::chrono::milliseconds(0));

// `args` (the program first) started as a child with its standard output
// and error written to `out` and `err`; in a process group of its own when
// `own_group`, so that a signal to the group reaches it and what it starts.
// The child's id, or -1 when fork failed.
pid_t spawn_writing_to(std::vector<std::string> args, const std::filesystem::path& out,
                       const std::filesystem::path& err, bool own_group = false);

// A child the test started itself (fork, posix_spawn), killed (with its
// process group when `group`) and reaped when the guard goes, unless the
// test reaped it first: an ASSERT_*'s early return or a throw leaves no
// process behind. The id of a child nobody reaped is never given to another
// process, so the guard only ever signals its own child.
class ReapedChild {
public:
    explicit ReapedChild(pid_t pid, bool group = false) : pid_(pid), group_(group) {}
    ~ReapedChild();
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;

private:
    pid_t pid_;
    bool group_;
};

// Ends every process that `ours` accepts by its arguments and environment,
// wherever it runs (they must name one run of one test: a program that a
// restart or a launch started again is not this process's descendant, nor
// is a web process its program left behind), and everything
// each of them started: all are killed (SIGKILL), each through a pidfd that
// is known to name it, and waited for until it is gone (those that are
// this process's children are reaped here, the others by their parent). The
// search is repeated until it finds none, since one may start another as it
// is killed. At most `bound`; the ids of those still there at the bound
// (none when all went).
std::vector<pid_t> end_processes(
    const std::function<bool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)>&
        ours,
    std::chrono::milliseconds bound);

// The ids of this process's descendants that run a program named `name` (as
// /proc/<pid>/comm names it), from the kernel's lists of each thread's
// children, and how many they are.
std::vector<pid_t> descendant_ids_named(std::string_view name);
std::size_t descendants_named(std::string_view name);

// The arguments of a process, split at their NULs; none once it has ended
// (a process that ends meanwhile gives what was read, never an exception).
std::vector<std::string> arguments_of(pid_t pid);
// The environment a process started with, split the same way.
std::vector<std::string> environment_of(pid_t pid);

// Every blocking run (platform::process::run) whose git runs in one of the
// folders (its "-C" argument), while it lives: each is a thread that waits
// for that git for as long as it runs.
class BlockingRunsOf {
public:
    explicit BlockingRunsOf(const std::vector<std::filesystem::path>& folders);
    std::size_t count() const;

private:
    std::set<std::string> folders_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    platform::process::ScopedRunStartHookForTests hook_;
};

// A FIFO that nobody writes, made at `path`: whoever opens it to read waits
// there. Gone with it, it lets every reader still waiting in its open go,
// with nothing to read.
class UnwrittenFifo {
public:
    explicit UnwrittenFifo(std::filesystem::path path);
    ~UnwrittenFifo();
    UnwrittenFifo(const UnwrittenFifo&) = delete;
    UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;
    bool made() const { return made_; }

private:
    std::filesystem::path path_;
    bool made_ = false;
};

// From its making, every git that reads the settings of the repository at
// `repository` waits: they include an UnwrittenFifo in its Git folder. Its
// release (or its end) puts the settings back as they were, and whoever waits
// in the FIFO goes on with nothing to read. Made after the runtime, so that
// it is gone before the runtime's end waits for its pool.
class HeldGitSettings {
public:
    explicit HeldGitSettings(const std::filesystem::path& repository);
    ~HeldGitSettings() { release(); }
    HeldGitSettings(const HeldGitSettings&) = delete;
    HeldGitSettings& operator=(const HeldGitSettings&) = delete;
    bool made() const { return fifo_ && fifo_->made(); }
    void release();

private:
    std::filesystem::path config_;
    std::filesystem::path path_;
    std::string before_;
    std::optional<UnwrittenFifo> fifo_;
};

} // namespace tovalo::testing
