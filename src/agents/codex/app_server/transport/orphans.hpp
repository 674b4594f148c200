// The pid file of a runtime's app-server: lets the next start of the desktop
// stop a server that an earlier run left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tovalo::agents::codex::app_server::transport::orphans {

// Process ids of the app-servers this process started and still owns.
bool is_running_app_server_pid(pid_t pid);

// A pid file holds the id and the start time of the process it names (a file
// of an older build only the id).
std::optional<pid_t> read_pid(const std::filesystem::path& file);
// The process's start time ("starttime" of /proc/<pid>/stat, clock ticks
// since boot), which tells a process from a later one given the same id.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// Stops an app-server an earlier run left behind (SIGTERM, not waited for)
// and removes its pid file. Our own pid and our own children are left alone,
// and so is a process that took over the id after the one the file named.
void terminate_previous_app_server(const std::filesystem::path& file);
void record_app_server_pid(const std::filesystem::path& file, pid_t pid);
void clear_app_server_pid(const std::filesystem::path& file, pid_t pid);

// Clears itself once: on clear() or when destroyed still holding its pid.
class PidFileRecord {
public:
    PidFileRecord(std::filesystem::path file, std::optional<pid_t> pid);
    ~PidFileRecord();
    PidFileRecord(PidFileRecord&& other) noexcept;
    PidFileRecord& operator=(PidFileRecord&&) = delete;
    PidFileRecord(const PidFileRecord&) = delete;

    void clear();
    std::optional<pid_t> pid() const { return pid_; }
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::optional<pid_t> pid_;
};

} // namespace tovalo::agents::codex::app_server::transport::orphans
