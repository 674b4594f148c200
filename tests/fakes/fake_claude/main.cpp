// A scripted stand-in for the `claude` command-line tool's sign-in commands:
// records each run in "tool-record.jsonl" and plays "tool-scenario.json",
// both in the folder named by TOVALO_FAKE_CLAUDE_DIR. See
// ../fake_claude_host/README.md for the scenario format and the records.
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

// The "touch", "wait_for" and "pause_ms" of a step. The tool waits for its
// file however long the test takes to make it: a tool that ended on a clock
// of its own would leave a slow program writing to a closed pipe. A file that
// never comes leaves the run to the program's own bound (or the test's end).
void rendezvous(const fs::path& folder, const json& step) {
    if (step.contains("touch")) std::ofstream(folder / step["touch"].get<std::string>()) << "";
    if (step.contains("wait_for")) {
        const fs::path awaited = folder / step["wait_for"].get<std::string>();
        while (!fs::exists(awaited)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(step.value("pause_ms", 0)));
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
    tovalo::fakes::append_record(folder / "tool-record.jsonl", start);

    json scenario = json::object();
    if (std::ifstream in(folder / "tool-scenario.json"); in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();
    const char* config_dir = std::getenv("CLAUDE_CONFIG_DIR");
    const json homes = scenario.value("homes", json::object());
    if (auto home = homes.find(config_dir ? config_dir : ""); home != homes.end() && home->is_object()) {
        for (auto& [key, value] : home->items()) scenario[key] = value;
    }

    using Args = std::vector<std::string>;
    if (args == Args{"auth", "status", "--json"}) {
        const json step = scenario.value("status", json::object());
        rendezvous(folder, step);
        if (step.value("hang", false)) hang();
        write_out(step.value("stdout", ""));
        return step.value("exit", 0);
    }
    if (args == Args{"auth", "logout"}) {
        const json step = scenario.value("logout", json::object());
        rendezvous(folder, step);
        if (step.value("hang", false)) hang();
        return step.value("exit", 0);
    }
    if (args == Args{"auth", "login", "--claudeai"}) {
        const json step = scenario.value("login", json::object());
        rendezvous(folder, step);
        for (const json& chunk : step.value("chunks", json::array())) {
            write_out(chunk.value("text", ""));
            rendezvous(folder, chunk);
        }
        if (step.value("hang", false)) hang();
        std::string line;
        if (!std::getline(std::cin, line)) return 1;
        tovalo::fakes::append_record(folder / "tool-input.jsonl", json(line));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line == step.value("code", "") ? 0 : 1;
    }
    std::fprintf(stderr, "fake claude: unknown command\n");
    return 64;
}
