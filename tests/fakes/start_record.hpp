// What every fake peer records about its own start: its argument list,
// working directory, process and group ids and whole environment, so that a
// test can check how the program under test started it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>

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

} // namespace tovalo::fakes
