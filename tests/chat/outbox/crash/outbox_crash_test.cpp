// Queued messages reach their agent exactly once across crashes: the driver
// (the program as `main` assembles it, on a data folder of its own) submits
// messages through the dispatcher and drains them to the scripted Codex
// app-server or Claude host, both of which keep what they received in their
// saved history across their own restarts. The test stops the driver with
// SIGKILL at every named step of the send chain, or after a spread of delays,
// starts it again on the same folder until it has nothing left to send, and
// counts how often the agent received each message: once, and nothing left
// queued or held. The number of random trials is an option of this program
// (README.md beside this file).
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by main from the command line.
int g_random_trials = 2;
unsigned g_seed = 178;

// The steps of the send chain the driver can stop at, in the order one
// message reaches them.
const std::vector<std::string> kSteps = {
    "outbox.stored",   // the submission is stored
    "driver.submitted", // the page got its answer
    "outbox.claimed",  // the drain claimed the entry ("sending")
    "ledger.sending",  // the ledger says "sending"; the agent is contacted next
    "agent.received",  // the agent answered the turn's start
    "ledger.accepted", // the ledger holds the acceptance
    "ledger.sent",     // the ledger says "sent"; the entry leaves next
};

struct Stop {
    std::string step; // empty: stopped after `delay` instead
    int nth = 1;
    std::chrono::milliseconds delay{0};
};

struct Ended {
    bool killed = false;
    int status = -1;
    std::string out;
};

class OutboxCrash : public ::testing::TestWithParam<std::string> {
protected:
    std::string agent() const { return GetParam(); }

    // One start of the driver; a `stop` ends it with SIGKILL at its step (the
    // driver's hook) or after its delay (this test).
    Ended start(const fs::path& root, int messages, std::optional<Stop> stop) {
        const int n = ++starts_;
        const fs::path out = root / ("start-" + std::to_string(n) + ".out");
        const fs::path err = root / ("start-" + std::to_string(n) + ".err");
        std::vector<std::string> args = {TOVALO_OUTBOX_CRASH_DRIVER, "--root", root.string(), "--agent", agent(),
                                         "--messages", std::to_string(messages), "--wait-ms", "30000"};
        if (agent() == "codex") {
            args.insert(args.end(), {"--codex-app-server", TOVALO_FAKE_CODEX_APP_SERVER});
        } else {
            args.insert(args.end(), {"--claude-host", TOVALO_FAKE_CLAUDE_HOST, "--claude-tool", TOVALO_FAKE_CLAUDE_TOOL});
        }
        if (stop && !stop->step.empty()) {
            args.insert(args.end(), {"--crash-step", stop->step, "--crash-nth", std::to_string(stop->nth)});
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        Ended ended;
        const auto began = std::chrono::steady_clock::now();
        bool sent_kill = false;
        int raw = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &raw, WNOHANG);
            if (done == pid) break;
            const auto elapsed = std::chrono::steady_clock::now() - began;
            if (!sent_kill && stop && stop->step.empty() && elapsed >= stop->delay) {
                ::kill(pid, SIGKILL);
                sent_kill = true;
            }
            if (!sent_kill && elapsed > 120s) {
                ADD_FAILURE() << "start " << n << " did not end; killed";
                ::kill(pid, SIGKILL);
                sent_kill = true;
            }
            std::this_thread::sleep_for(2ms);
        }
        ended.killed = WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL;
        if (ended.killed) ++killed_;
        ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(out);
        ended.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        wait_for_agents_to_end(root);
        return ended;
    }

    std::vector<json> records(const fs::path& file) const {
        std::vector<json> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            auto value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) out.push_back(std::move(value));
        }
        return out;
    }
    fs::path agent_records(const fs::path& root) const {
        if (agent() == "codex") {
            return root / "app/data/codex/profiles/c0ffee00-0000-4000-8000-00000000c0de/home/fake-record.jsonl";
        }
        return root / "claude-fake/host-record.jsonl";
    }

    // The agent processes of a start that ended read what it wrote before
    // its end and then see their input end: the next start comes after them,
    // as after a crash the next start's sweep ends them.
    void wait_for_agents_to_end(const fs::path& root) const {
        for (const json& r : records(agent_records(root))) {
            if (r.value("kind", "") != "start") continue;
            EXPECT_TRUE(tovalo::testing::process_ended(r["pid"].get<pid_t>(), 20s)) << "an agent process kept running";
        }
    }

    // How often the agent received each message ("message k").
    std::map<int, int> deliveries(const fs::path& root) const {
        std::map<int, int> count;
        for (const json& r : records(agent_records(root))) {
            std::string text;
            if (agent() == "codex") {
                if (r.value("kind", "") != "received" || !r["message"].is_object()) continue;
                const json& m = r["message"];
                if (m.value("method", "") != "turn/start") continue;
                for (const json& item : m["params"].value("input", json::array())) {
                    if (item.value("type", "") == "text") text += item.value("text", "");
                }
            } else {
                if (r.value("kind", "") != "request") continue;
                const json line = json::parse(r.value("line", ""), nullptr, false);
                if (!line.is_object() || line.value("method", "") != "send") continue;
                text = line.value("text", "");
            }
            const std::string prefix = "message ";
            if (text.rfind(prefix, 0) == 0) ++count[std::stoi(text.substr(prefix.size()))];
        }
        return count;
    }

    // The stops, one start each, then starts without a stop until one ends
    // with everything delivered; every message received exactly once.
    void expect_exactly_once(const std::vector<Stop>& stops, int messages, const std::string& trial) {
        SCOPED_TRACE(trial);
        tovalo::testing::TempDir dir;
        const fs::path root = dir.path();
        first_start_ = starts_ + 1;
        for (const auto& stop : stops) {
            const auto ended = start(root, messages, stop);
            // A step the start never reached lets it finish: that is no failure.
            ASSERT_TRUE(ended.killed || ended.status == 0)
                << "stop at '" << stop.step << "' ended with " << ended.status << ": " << ended.out << describe(root);
        }
        const auto last = start(root, messages, std::nullopt);
        ASSERT_FALSE(last.killed);
        ASSERT_EQ(last.status, 0) << "left queued or held: " << last.out << describe(root);
        const json summary = json::parse(last.out, nullptr, false);
        ASSERT_TRUE(summary.is_object()) << last.out;
        EXPECT_EQ(summary["left"], json::array()) << last.out;
        const auto received = deliveries(root);
        for (int k = 1; k <= messages; ++k) {
            EXPECT_EQ(received.contains(k) ? received.at(k) : 0, 1) << "message " << k << describe(root);
        }
    }

    // The stderr of every start of the trial, for the failure's message.
    std::string describe(const fs::path& root) const {
        std::string text;
        for (int n = first_start_; n <= starts_; ++n) {
            std::ifstream in(root / ("start-" + std::to_string(n) + ".err"));
            std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (lines.size() > 4000) lines = "…" + lines.substr(lines.size() - 4000);
            text += "\n--- start " + std::to_string(n) + " ---\n" + lines;
        }
        return text;
    }

    int starts_ = 0;
    int first_start_ = 1;
    int killed_ = 0;
};

// Every step of the send chain once, each start stopped at the next one.
TEST_P(OutboxCrash, EveryStepOfTheSendChain) {
    std::vector<Stop> stops;
    for (const auto& step : kSteps) stops.push_back({step, 1, 0ms});
    expect_exactly_once(stops, 3, "every step");
}

// Random steps, random repeats of a step, and stops after random delays.
TEST_P(OutboxCrash, RandomStops) {
    std::mt19937 random(g_seed);
    for (int trial = 0; trial < g_random_trials; ++trial) {
        std::vector<Stop> stops;
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) {
            if (random() % 3 == 0) {
                stops.push_back({"", 1, std::chrono::milliseconds(200 + random() % 3000)});
            } else {
                stops.push_back({kSteps[random() % kSteps.size()], 1 + static_cast<int>(random() % 3), 0ms});
            }
        }
        std::string plan = "trial " + std::to_string(trial) + ":";
        for (const auto& s : stops) plan += " " + (s.step.empty() ? std::to_string(s.delay.count()) + "ms" : s.step + "#" + std::to_string(s.nth));
        expect_exactly_once(stops, 3, plan);
        if (HasFailure()) return;
    }
    std::cout << "RandomStops/" << agent() << ": " << g_random_trials << " trials (seed " << g_seed << "), " << starts_
              << " starts, " << killed_ << " of them stopped by SIGKILL, " << 3 * g_random_trials
              << " messages, each received exactly once, none left queued or held\n";
}

INSTANTIATE_TEST_SUITE_P(Agents, OutboxCrash, ::testing::Values("codex", "claude"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

// --trials=N: random trials per agent (2 by default); --seed=S: their seed.
int main(int argc, char** argv) {
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--trials=", 0) == 0) {
            g_random_trials = std::stoi(arg.substr(9));
        } else if (arg.rfind("--seed=", 0) == 0) {
            g_seed = static_cast<unsigned>(std::stoul(arg.substr(7)));
        } else {
            kept.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(kept.size());
    kept.push_back(nullptr);
    ::testing::InitGoogleTest(&count, kept.data());
    return RUN_ALL_TESTS();
}
