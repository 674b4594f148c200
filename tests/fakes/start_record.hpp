// What every fake peer records about its own start: its argument list,
// working directory, process and group ids and whole environment, so that a
// test can check how the program under test started it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace tovalo::fakes {

inline nlohmann::json start_record(int argc, char** argv) {
    nlohmann::json start = {{"argv", nlohmann::json::array()}, {"env", nlohmann::json::object()}};
    for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
    std::error_code ec;
    start["cwd"] = std::filesystem::current_path(ec).string();
    start["pid"] = ::getpid();
    start["pgid"] = ::getpgrp();
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) start["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return start;
}

// Appends `record` as one line. Several fakes of one test can record into the
// same file at once, and a start record (the whole environment) is longer
// than a stream's buffer: one write of an O_APPEND descriptor keeps each
// line whole instead of interleaving pieces of two.
inline void append_record(const std::filesystem::path& file, const nlohmann::json& record) {
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace tovalo::fakes
