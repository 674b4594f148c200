/*
 * Collects the settings of a child process through chained setters and renders them for the code
 * that starts it. The setters only store values, and a later call replaces an earlier one, except
 * that arguments accumulate. environment() turns the recorded changes into the final list when it
 * is called, so changes made to our own environment until then still count.
 */
#include "platform/process/command.hpp"
#include "platform/process/search_path.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tovalo::platform::process {

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::vector<std::string> values) {
    for (auto& v : values) args_.push_back(std::move(v));
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    // At most one of cwd_ and cwd_fd_ is set: each setter clears the other, so the last call wins.
    cwd_fd_.reset();
    return *this;
}

Command& Command::current_dir_of(int fd) {
    cwd_fd_ = fd;
    cwd_.reset();
    return *this;
}

Command& Command::pass_descriptor(int fd) {
    passed_fd_ = fd;
    return *this;
}

Command& Command::env(std::string key, std::string value) {
    env_changes_[std::move(key)] = std::move(value);
    return *this;
}

Command& Command::env_remove(std::string key) {
    // An empty optional records a removal, which must outlive this call because the inherited
    // variables are read only in environment().
    env_changes_[std::move(key)] = std::nullopt;
    return *this;
}

Command& Command::env_clear() {
    env_clear_ = true;
    // Changes recorded before this call are dropped too, so env() calls meant to last must follow
    // it.
    env_changes_.clear();
    return *this;
}

Command& Command::stdin_mode(Stdio mode) {
    stdin_ = mode;
    return *this;
}

Command& Command::stdout_mode(Stdio mode) {
    stdout_ = mode;
    return *this;
}

Command& Command::stderr_mode(Stdio mode) {
    stderr_ = mode;
    return *this;
}

Command& Command::process_group(bool own_group) {
    own_group_ = own_group;
    return *this;
}

Command& Command::ends_with_caller(bool ends) {
    ends_with_caller_ = ends;
    return *this;
}

Command& Command::kill_on_drop(bool kill) {
    kill_on_drop_ = kill;
    return *this;
}

Command& Command::confine(std::shared_ptr<const ChildConfinement> confinement) {
    confinement_ = std::move(confinement);
    return *this;
}

std::vector<std::string> Command::environment() const {
    std::map<std::string, std::string> vars;
    if (!env_clear_) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            // emplace keeps the first entry when a name occurs twice.
            vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
        // Set before the recorded changes are applied, so an explicit env("PATH", ...) or
        // env_remove("PATH") still wins. After env_clear() no PATH is added here.
        if (auto path = search_path()) vars["PATH"] = std::move(*path);
    }
    for (const auto& [key, value] : env_changes_) {
        if (value)
            vars[key] = *value;
        else
            vars.erase(key);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// Arguments are joined without quoting, so "a b" as one argument looks like two; the text is unfit
// for running again.
std::string Command::display() const {
    std::string out = program_.string();
    for (const auto& a : args_) {
        out += ' ';
        out += a;
    }
    return out;
}

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* abbrev = sigabbrev_np(*signal);
        // sigabbrev_np gives null for a number it has no name for. Signal 11 with a core dump
        // reads "signal: 11 (SIGSEGV) (core dumped)".
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev)
                                  : fmt::format("signal: {}", *signal);
        if (core_dumped) text += " (core dumped)";
        return text;
    }
    return "unknown status";
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        // The disposition holds for the whole process, and an ignored signal stays ignored across
        // exec unless it is reset first.
        sigaction(SIGPIPE, &sa, nullptr);
    });
}

} // namespace tovalo::platform::process
