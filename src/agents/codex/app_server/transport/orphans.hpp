// The pid file of a runtime's app-server: lets the next start of the desktop
// stop a server that an earlier run left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tovalo::agents::codex::app_server::transport::orphans {

// Process ids of the app-servers this process started and still owns.
bool is_running_app_server_pid(pid_t pid);

std::optional<pid_t> read_pid(const std::filesystem::path& file);
// Stops an app-server an earlier run left behind (SIGTERM, not waited for)
// and removes its pid file. Our own pid and our own children are left alone.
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
