#include "agents/codex/app_server/transport/orphans.hpp"

#include "platform/fs/private_file.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovalo::agents::codex::app_server::transport::orphans {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::transport::orphans";

std::mutex& pids_mutex() {
    static std::mutex m;
    return m;
}
std::set<pid_t>& running_app_server_pids() {
    static std::set<pid_t> pids;
    return pids;
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// The process is an app-server when its executable's file name is one of the
// sidecar's names and it runs under our own uid ("ps -o comm=" cuts names at
// 15 characters, so it can never tell). The pidfd pins the process while we
// look, so the signal cannot reach a process that took over the pid.
void stop_if_app_server(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    struct stat st {};
    bool ours = ::stat((fs::path("/proc") / std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
    std::string name = exe.filename().string();
    // A replaced executable reads as "name (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    bool app_server = !ec && (name == "codex-app-server" || name == "codex-app-server-x86_64-unknown-linux-gnu");
    if (app_server && ours) {
        TOVALO_LOG(platform::log::Level::Warn, kTarget, "Terminating orphaned codex app-server process {}", pid);
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    }
    ::close(pidfd);
}

} // namespace

bool is_running_app_server_pid(pid_t pid) {
    std::lock_guard lock(pids_mutex());
    return running_app_server_pids().contains(pid);
}

std::optional<pid_t> read_pid(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    std::string_view view(*text);
    auto b = view.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::nullopt;
    view = view.substr(b, view.find_last_not_of(" \t\r\n\f\v") - b + 1);
    if (view.starts_with('+')) view.remove_prefix(1);
    if (view.empty() || !(view[0] >= '0' && view[0] <= '9')) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, err] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (err != std::errc{} || end != view.data() + view.size() || value == 0) return std::nullopt;
    // A pid beyond the signed range cannot name a process.
    if (value > 0x7fffffffU) return std::nullopt;
    return static_cast<pid_t>(value);
}

void terminate_previous_app_server(const fs::path& file) {
    auto pid = read_pid(file);
    if (!pid) return;
    if (*pid == ::getpid()) return;
    if (is_running_app_server_pid(*pid)) return;
    stop_if_app_server(*pid);
    std::error_code ignored;
    fs::remove(file, ignored);
}

void record_app_server_pid(const fs::path& file, pid_t pid) {
    {
        std::lock_guard lock(pids_mutex());
        running_app_server_pids().insert(pid);
    }
    if (auto existing = read_pid(file); existing && *existing != pid && is_running_app_server_pid(*existing)) return;
    auto written = platform::fs::write_private_file(file, std::to_string(pid));
    if (!written) {
        TOVALO_LOG(platform::log::Level::Warn, kTarget, "Could not record codex app-server pid at {}: {}",
                   file.string(), written.error().to_string());
    }
}

void clear_app_server_pid(const fs::path& file, pid_t pid) {
    {
        std::lock_guard lock(pids_mutex());
        running_app_server_pids().erase(pid);
    }
    if (read_pid(file) == pid) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

PidFileRecord::PidFileRecord(fs::path file, std::optional<pid_t> pid) : file_(std::move(file)), pid_(pid) {
    if (pid_) record_app_server_pid(file_, *pid_);
}

PidFileRecord::PidFileRecord(PidFileRecord&& other) noexcept
    : file_(std::move(other.file_)), pid_(std::exchange(other.pid_, std::nullopt)) {}

PidFileRecord::~PidFileRecord() { clear(); }

void PidFileRecord::clear() {
    if (auto pid = std::exchange(pid_, std::nullopt)) clear_app_server_pid(file_, *pid);
}

} // namespace tovalo::agents::codex::app_server::transport::orphans
