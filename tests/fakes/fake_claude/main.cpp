// A scripted stand-in for the `claude` command-line tool's sign-in commands.
// It records its argv and environment in "tool-record.jsonl" and plays
// "tool-scenario.json", both in the folder named by TOVALO_FAKE_CLAUDE_DIR.
//
// Scenario members, one per command:
//   "status": {"stdout": text, "exit": code, "hang": bool}   auth status --json
//   "logout": {"exit": code, "hang": bool}                   auth logout
//   "login":  {"chunks": [{"text": text, "pause_ms": n}], "code": expected,
//              "hang": bool}                                  auth login --claudeai
// The sign-in prints its chunks (the link among them) with their pauses,
// reads one line from standard input and exits 0 only when that line is the
// expected code (1 otherwise). A command not listed exits 64.
#include "../start_record.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>


namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void hang() {
    while (true) ::pause();
}

void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("TOVALO_FAKE_CLAUDE_DIR");
    if (!dir) {
        std::fprintf(stderr, "fake claude: TOVALO_FAKE_CLAUDE_DIR is not set\n");
        return 2;
    }
    const fs::path folder = dir;
    std::vector<std::string> args(argv + 1, argv + argc);

    const json start = tovalo::fakes::start_record(argc, argv);
    {
        std::ofstream out(folder / "tool-record.jsonl", std::ios::app);
        out << start.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }

    json scenario = json::object();
    if (std::ifstream in(folder / "tool-scenario.json"); in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();

    using Args = std::vector<std::string>;
    if (args == Args{"auth", "status", "--json"}) {
        const json step = scenario.value("status", json::object());
        if (step.value("hang", false)) hang();
        write_out(step.value("stdout", ""));
        return step.value("exit", 0);
    }
    if (args == Args{"auth", "logout"}) {
        const json step = scenario.value("logout", json::object());
        if (step.value("hang", false)) hang();
        return step.value("exit", 0);
    }
    if (args == Args{"auth", "login", "--claudeai"}) {
        const json step = scenario.value("login", json::object());
        for (const json& chunk : step.value("chunks", json::array())) {
            write_out(chunk.value("text", ""));
            std::this_thread::sleep_for(std::chrono::milliseconds(chunk.value("pause_ms", 0)));
        }
        if (step.value("hang", false)) hang();
        std::string line;
        if (!std::getline(std::cin, line)) return 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line == step.value("code", "") ? 0 : 1;
    }
    std::fprintf(stderr, "fake claude: unknown command\n");
    return 64;
}
