// A child-process command: the program, its argument list (never a shell
// string), its environment, working directory, standard streams and process
// group. Building a command starts nothing; child.hpp (blocking) and
// async_child.hpp (on the asynchronous runtime) start it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::process {

struct ChildConfinement;

using Duration = std::chrono::steady_clock::duration;

// The number a descriptor given with Command::pass_descriptor has in the child.
inline constexpr int kPassedDescriptor = 3;

// What one standard stream of the child is connected to.
enum class Stdio {
    Inherit, // our own descriptor
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the parent holds
};

class Command {
public:
    // `program` is a path, or a bare name looked up on the search path.
    explicit Command(std::filesystem::path program);

    Command& arg(std::string value);
    Command& args(std::vector<std::string> values);
    Command& current_dir(std::filesystem::path dir);
    // The child starts in the folder `fd` is open on (O_PATH is enough),
    // entered by the descriptor, not by a path, so no link put in the folder's
    // place since it was opened is followed. The caller keeps `fd` open until
    // the child has started. Takes the place of current_dir.
    Command& current_dir_of(int fd);
    // The child gets the open descriptor `fd` as its descriptor
    // kPassedDescriptor (3), without close-on-exec: the one descriptor above
    // the standard streams that it inherits. The caller keeps `fd` open until
    // the child has started.
    Command& pass_descriptor(int fd);
    // Environment changes on top of ours (or on an empty one after env_clear).
    Command& env(std::string key, std::string value);
    Command& env_remove(std::string key);
    Command& env_clear();
    Command& stdin_mode(Stdio mode);
    Command& stdout_mode(Stdio mode);
    Command& stderr_mode(Stdio mode);
    // The child leads a new process group of its own, so that a signal to the
    // group also reaches everything it started.
    Command& process_group(bool own_group);
    // Dropping the child's handle before it was waited for kills it (SIGKILL,
    // to its group when it has one). Otherwise it runs on and is reaped in the
    // background when it ends.
    Command& kill_on_drop(bool kill);
    // The child restricts itself to the confinement's Landlock ruleset (and
    // takes no new privileges) right before exec; a confinement that refuses
    // makes starting the command fail with its text. Null: unconfined.
    Command& confine(std::shared_ptr<const ChildConfinement> confinement);
    // run() on a job of the blocking pool kills the child's process group and
    // fails once the job is stopped (platform/async/blocking_stop.hpp: the
    // caller awaiting the job went away), and starts none when it already
    // was: for a read whose result only that caller wants.
    Command& ends_with_caller(bool ends);

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
    std::optional<int> working_dir_fd() const { return cwd_fd_; }
    std::optional<int> passed_descriptor() const { return passed_fd_; }
    Stdio stdin_stdio() const { return stdin_; }
    Stdio stdout_stdio() const { return stdout_; }
    Stdio stderr_stdio() const { return stderr_; }
    bool own_process_group() const { return own_group_; }
    bool kills_on_drop() const { return kill_on_drop_; }
    const std::shared_ptr<const ChildConfinement>& confinement() const { return confinement_; }
    bool ends_with_its_caller() const { return ends_with_caller_; }

    // The child's whole environment as NAME=value entries.
    std::vector<std::string> environment() const;
    // "program arg1 arg2" for logs and error texts.
    std::string display() const;

private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    std::optional<int> cwd_fd_;
    std::optional<int> passed_fd_;
    bool env_clear_ = false;
    std::map<std::string, std::optional<std::string>> env_changes_;
    Stdio stdin_ = Stdio::Null;
    Stdio stdout_ = Stdio::Inherit;
    Stdio stderr_ = Stdio::Inherit;
    bool own_group_ = false;
    bool kill_on_drop_ = false;
    bool ends_with_caller_ = false;
    std::shared_ptr<const ChildConfinement> confinement_;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false;

    bool success() const { return code && *code == 0; }
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string to_string() const;
    bool operator==(const ExitStatus&) const = default;
};

// The captured result of a command run to completion.
struct Output {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// A write to a pipe whose reader is gone must fail with EPIPE rather than end
// the program. Called by every spawn; main may call it earlier. Idempotent.
void ignore_sigpipe();

} // namespace tovalo::platform::process
