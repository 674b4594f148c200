// The scripted Claude runtime of a test: the fake host installed as the
// packaged `node` (beside a placeholder host script) and the fake tool as
// `claude`, in the "claude" folder of a temporary resource directory, so that
// the runtime is resolved and started exactly as the packaged one. The fakes
// read their scenarios from, and record into, the folder named by
// TOVALO_FAKE_CLAUDE_DIR. Needs TOVALO_FAKE_CLAUDE_HOST and
// TOVALO_FAKE_CLAUDE_TOOL from the test target.
#pragma once

#include "support/scoped_env.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovalo::testing {

class FakeClaudeRuntime {
public:
    // Installs the runtime under `resources`/claude; scenarios and records
    // live in `folder`.
    FakeClaudeRuntime(const std::filesystem::path& resources, std::filesystem::path folder)
        : folder_(std::move(folder)), env_("TOVALO_FAKE_CLAUDE_DIR", folder_.c_str()) {
        namespace fs = std::filesystem;
        const fs::path claude = resources / "claude";
        fs::create_directories(claude / "host");
        fs::create_directories(folder_);
        fs::copy_file(TOVALO_FAKE_CLAUDE_HOST, claude / "node", fs::copy_options::overwrite_existing);
        std::ofstream(claude / "host" / "entry.mjs") << "// placeholder host script\n";
        fs::copy_file(TOVALO_FAKE_CLAUDE_TOOL, claude / "claude", fs::copy_options::overwrite_existing);
    }

    const std::filesystem::path& folder() const { return folder_; }

    void host_scenario(const nlohmann::json& scenario) const {
        std::ofstream(folder_ / "host-scenario.json") << scenario.dump();
    }
    void tool_scenario(const nlohmann::json& scenario) const {
        std::ofstream(folder_ / "tool-scenario.json") << scenario.dump();
    }

    std::vector<nlohmann::json> host_records() const { return read_records(folder_ / "host-record.jsonl"); }
    std::vector<nlohmann::json> tool_records() const { return read_records(folder_ / "tool-record.jsonl"); }
    // The lines the sign-in read from its standard input, in order.
    std::vector<nlohmann::json> tool_inputs() const { return read_records(folder_ / "tool-input.jsonl"); }
    // The runs of the tool with these arguments after the program name.
    std::vector<nlohmann::json> tool_runs(const std::vector<std::string>& args) const {
        std::vector<nlohmann::json> found;
        for (auto& r : tool_records()) {
            const auto& argv = r["argv"];
            if (argv.size() != args.size() + 1) continue;
            bool same = true;
            for (std::size_t i = 0; i < args.size(); ++i) same = same && argv[i + 1] == args[i];
            if (same) found.push_back(std::move(r));
        }
        return found;
    }

    // The requests with this "method" that any host read, in order, as JSON.
    std::vector<nlohmann::json> host_requests(std::string_view method) const {
        std::vector<nlohmann::json> found;
        for (const auto& record : host_records()) {
            if (record.value("kind", "") != "request") continue;
            auto line = nlohmann::json::parse(record.value("line", ""), nullptr, false);
            if (line.is_object() && line.value("method", "") == method) found.push_back(std::move(line));
        }
        return found;
    }

    // The records of `kind` ("start", "request", "grandchild", "eof"), once at
    // least `at_least` of them are in (bounded).
    std::vector<nlohmann::json> host_records_of(std::string_view kind, std::size_t at_least = 1) const {
        std::vector<nlohmann::json> found;
        for (int i = 0; i < 1000; ++i) {
            found.clear();
            for (auto& r : host_records()) {
                if (r.value("kind", "") == kind) found.push_back(std::move(r));
            }
            if (found.size() >= at_least) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

private:
    static std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
        std::vector<nlohmann::json> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (!value.is_discarded()) out.push_back(std::move(value));
        }
        return out;
    }

    std::filesystem::path folder_;
    ScopedEnv env_;
};

} // namespace tovalo::testing
