#include "agents/codex/app_server/transport/orphans.hpp"

#include "platform/fs/private_file.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// What a pid file holds: the id, and the start time of the process that had
// it when the file was written (absent in a file of an older build).
struct PidFileEntry {
    pid_t pid;
    std::optional<std::uint64_t> started;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<PidFileEntry> read_entry(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    std::string_view view(*text);
    std::vector<std::string_view> words;
    while (true) {
        auto b = view.find_first_not_of(kSpace);
        if (b == std::string_view::npos) break;
        view.remove_prefix(b);
        auto e = std::min(view.find_first_of(kSpace), view.size());
        words.push_back(view.substr(0, e));
        view.remove_prefix(e);
    }
    if (words.empty() || words.size() > 2) return std::nullopt;
    auto pid = parse_number(words[0]);
    // A pid beyond the signed range cannot name a process.
    if (!pid || *pid == 0 || *pid > 0x7fffffffU) return std::nullopt;
    PidFileEntry entry{static_cast<pid_t>(*pid), std::nullopt};
    if (words.size() == 2) {
        entry.started = parse_number(words[1]);
        if (!entry.started) return std::nullopt;
    }
    return entry;
}

// The process is an app-server when its executable's file name is one of the
// sidecar's names and it runs under our own uid ("ps -o comm=" cuts names at
// 15 characters, so it can never tell). Every other app-server of ours (one
// of another profile or of another run of the program) has those too, and
// may have been given the id of the one that ended: only the start time the
// file recorded tells the process it named. The pidfd pins the process while
// we look, so the signal cannot reach a process that took over the pid.
void stop_if_app_server(const PidFileEntry& entry) {
    const pid_t pid = entry.pid;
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
    bool named = !entry.started || process_start_time(pid) == entry.started;
    if (app_server && ours && named) {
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

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    auto text = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    // The name (field 2) is in parentheses and may hold anything, spaces and
    // parentheses too: the fields after it follow the last ")".
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // The start time is field 22, the 20th after the name.
    for (int field = 3; field <= 22; ++field) {
        auto b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(b);
        auto e = std::min(rest.find(' '), rest.size());
        if (field == 22) return parse_number(rest.substr(0, e));
        rest.remove_prefix(e);
    }
    return std::nullopt;
}

std::optional<pid_t> read_pid(const fs::path& file) {
    auto entry = read_entry(file);
    if (!entry) return std::nullopt;
    return entry->pid;
}

void terminate_previous_app_server(const fs::path& file) {
    auto entry = read_entry(file);
    if (!entry) return;
    if (entry->pid == ::getpid()) return;
    if (is_running_app_server_pid(entry->pid)) return;
    stop_if_app_server(*entry);
    std::error_code ignored;
    fs::remove(file, ignored);
}

void record_app_server_pid(const fs::path& file, pid_t pid) {
    {
        std::lock_guard lock(pids_mutex());
        running_app_server_pids().insert(pid);
    }
    if (auto existing = read_pid(file); existing && *existing != pid && is_running_app_server_pid(*existing)) return;
    // Written while the child is unreaped, so the start time is its own.
    std::string text = std::to_string(pid);
    if (auto started = process_start_time(pid)) text += fmt::format(" {}", *started);
    auto written = platform::fs::write_private_file(file, text);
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
