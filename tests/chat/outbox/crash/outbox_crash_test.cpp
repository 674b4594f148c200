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
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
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

// The steps an agent's sends pass. A Claude send records no acceptance: its
// ledger goes from "sending" to "sent" once the host's saved messages hold it.
std::vector<std::string> steps_of(const std::string& agent) {
    std::vector<std::string> steps = kSteps;
    if (agent == "claude") std::erase(steps, "ledger.accepted");
    return steps;
}

struct Stop {
    std::string step; // empty: stopped after `delay` instead
    int nth = 1;
    std::chrono::milliseconds delay{0};

    std::string name() const {
        return step.empty() ? std::to_string(delay.count()) + "ms" : step + "#" + std::to_string(nth);
    }
};

// How a trial's agent behaves.
struct AgentMode {
    // The agent acts on "message 1" before its saved history can show it:
    // once the agent process that took it has ended, the first looks at the
    // history answer as these say, in order ("miss": read, without it;
    // "error": the read fails), and every later one finds it.
    std::vector<std::string> looks;
};

// A trial's stops, each sure to be reached. Every start submits all
// `messages` again, and a message the drain has never claimed passes every
// step of the chain, so a stop at the n-th time a step is reached is sure to
// happen while n messages are unclaimed, and takes at most n with it. The
// steps before the claim are planned where that holds too: first, when
// nothing was stored before; "driver.submitted" also last, when the drain may
// have sent everything meanwhile. A stop after a delay comes last: its kill
// lands even after the outbox emptied (the driver then waits for it).
std::vector<Stop> random_stops(std::mt19937& random, const std::vector<std::string>& steps, int messages) {
    const int count = 1 + static_cast<int>(random() % 3);
    std::vector<Stop> stops;
    int unclaimed = messages;
    for (int i = 0; i < count; ++i) {
        const bool first = i == 0;
        const bool last = i == count - 1;
        const int later = count - i - 1; // each later stop needs an unclaimed message
        if (last && random() % 4 == 0) {
            stops.push_back({"", 1, std::chrono::milliseconds(200 + random() % 3000)});
            break;
        }
        const auto before_claim = [](const std::string& step) {
            return step == "outbox.stored" || step == "driver.submitted";
        };
        std::vector<std::string> open;
        for (const auto& step : steps) {
            if (before_claim(step) ? first || (last && step == "driver.submitted") : unclaimed - later >= 1) {
                open.push_back(step);
            }
        }
        const std::string step = open[random() % open.size()];
        const int most = before_claim(step) ? messages - later : unclaimed - later;
        const int nth = 1 + static_cast<int>(random() % static_cast<unsigned>(std::min(most, 3)));
        stops.push_back({step, nth, 0ms});
        unclaimed -= nth;
    }
    return stops;
}

// The error of an entry held because nobody can tell whether it reached the
// agent.
constexpr std::string_view kUnconfirmedDelivery =
    "The desktop could not confirm whether this message reached the agent. Check the timeline before sending it again.";

struct Ended {
    bool killed = false;
    int status = -1;
    std::string out;
    std::string err;
};

class OutboxCrash : public ::testing::TestWithParam<std::string> {
protected:
    std::string agent() const { return GetParam(); }

    // One start of the driver; a `stop` ends it with SIGKILL at its step (the
    // driver's hook) or after its delay (this test).
    Ended start(const fs::path& root, int messages, std::optional<Stop> stop, const AgentMode& mode = {}) {
        const int n = ++starts_;
        const fs::path out = root / ("start-" + std::to_string(n) + ".out");
        const fs::path err = root / ("start-" + std::to_string(n) + ".err");
        std::vector<std::string> args = {TOVALO_OUTBOX_CRASH_DRIVER, "--root", root.string(), "--agent", agent(),
                                         "--messages", std::to_string(messages)};
        if (agent() == "codex") {
            args.insert(args.end(), {"--codex-app-server", TOVALO_FAKE_CODEX_APP_SERVER});
        } else {
            args.insert(args.end(), {"--claude-host", TOVALO_FAKE_CLAUDE_HOST, "--claude-tool", TOVALO_FAKE_CLAUDE_TOOL});
        }
        if (stop && !stop->step.empty()) {
            args.insert(args.end(), {"--crash-step", stop->step, "--crash-nth", std::to_string(stop->nth)});
        }
        if (stop && stop->step.empty()) args.push_back("--wait-for-kill");
        if (!mode.looks.empty()) {
            std::string list;
            for (const auto& look : mode.looks) list += (list.empty() ? "" : ",") + look;
            args.insert(args.end(), {"--history-looks", list});
        }
        const pid_t pid = tovalo::testing::spawn_writing_to(std::move(args), out, err);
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
            if (!sent_kill && elapsed > tovalo::testing::kHangGuard) {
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
        std::ifstream in_err(err);
        ended.err.assign(std::istreambuf_iterator<char>(in_err), std::istreambuf_iterator<char>());
        wait_for_agents_to_end(root);
        return ended;
    }

    // Whether the start ended at its planned stop: killed, and for a step by
    // the driver's own hook at that step.
    static bool stopped_as_planned(const Ended& ended, const Stop& stop) {
        if (!ended.killed) return false;
        return stop.step.empty() || ended.err.find("outbox_crash_driver: crashing at " + stop.step + "\n") != std::string::npos;
    }

    // How often a look at the agent's history after the agent process that
    // took "message 1" had ended answered as `look` says: "lagged" (read,
    // without the message) or "unreadable" (the read failed).
    int looks_answered(const fs::path& root, const std::string& look) const {
        if (agent() == "codex") {
            std::ifstream in(agent_records(root).parent_path() / "fake-history.json");
            const json history = json::parse(in, nullptr, false);
            return history.is_object() ? static_cast<int>(history.value(look, json::array()).size()) : 0;
        }
        int count = 0;
        for (const json& r : records(agent_records(root))) count += r.value("kind", "") == look;
        return count;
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
            EXPECT_TRUE(tovalo::testing::process_ended(r["pid"].get<pid_t>(), tovalo::testing::kHangGuard)) << "an agent process kept running";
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

    // The stops, one start each, each of which must happen, then one start
    // without a stop that must end with everything delivered but the entries
    // `held` (queue ids), which wait for the user to check the timeline;
    // every message received exactly once.
    void expect_exactly_once(const std::vector<Stop>& stops, int messages, const std::string& trial,
                             const AgentMode& mode = {}, const std::vector<std::string>& held = {}) {
        SCOPED_TRACE(trial);
        tovalo::testing::TempDir dir;
        const fs::path root = dir.path();
        first_start_ = starts_ + 1;
        for (const auto& stop : stops) {
            const auto ended = start(root, messages, stop, mode);
            ASSERT_TRUE(stopped_as_planned(ended, stop))
                << "the stop at " << stop.name() << " did not happen: the start ended with " << ended.status << ": "
                << ended.out << describe(root);
        }
        last_root_lagged_ = -1;
        last_root_unreadable_ = -1;
        const auto last = start(root, messages, std::nullopt, mode);
        last_root_lagged_ = looks_answered(root, "lagged");
        last_root_unreadable_ = looks_answered(root, "unreadable");
        ASSERT_FALSE(last.killed);
        const auto received = deliveries(root);
        for (int k = 1; k <= messages; ++k) {
            EXPECT_EQ(received.contains(k) ? received.at(k) : 0, 1) << "message " << k << describe(root);
        }
        ASSERT_EQ(last.status, held.empty() ? 0 : 3) << "the last start ended with: " << last.out << describe(root);
        const json summary = json::parse(last.out, nullptr, false);
        ASSERT_TRUE(summary.is_object()) << last.out;
        std::vector<std::string> left;
        for (const json& entry : summary.value("left", json::array())) {
            left.push_back(entry.value("queueId", ""));
            EXPECT_EQ(entry.value("status", ""), "queued") << entry.dump();
            EXPECT_FALSE(entry.value("autoDrain", true)) << entry.dump();
            EXPECT_EQ(entry.value("error", ""), kUnconfirmedDelivery) << entry.dump();
        }
        EXPECT_EQ(left, held) << last.out << describe(root);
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
    int last_root_lagged_ = -1;
    int last_root_unreadable_ = -1;
};

// Every step of the agent's send chain once, each start stopped at the next
// one: the first start stops at the first store, and each later start still
// has a message the drain never claimed (one stop each, plus one).
TEST_P(OutboxCrash, EveryStepOfTheSendChain) {
    std::vector<Stop> stops;
    for (const auto& step : steps_of(agent())) stops.push_back({step, 1, 0ms});
    expect_exactly_once(stops, static_cast<int>(stops.size()), "every step");
}

// The cases whose agent's history lags behind "message 1" queue it alone:
// each submission the driver makes moves ahead of the entries still queued,
// so with more messages the one taken at the stop is whichever the drain
// claimed before the later submissions came in, and on a slow machine that
// is not "message 1", whose history then never lags.
constexpr int kOnlyMessage1 = 1;

// Stopped once the agent has acted on the first message, before the ledger
// holds more than "sending", with an agent whose saved history misses that
// message at first after the restart: the restart's sweep finds nothing and
// returns it to the queue, and only a later look before it goes out again
// keeps it from reaching the agent twice. For Codex that is the send's look at
// a "sending" operation; a Claude send looks once more itself when it takes
// over an operation an earlier run claimed, so its history misses the message
// twice, and the second look must be the send's.
TEST_P(OutboxCrash, AHistoryThatMissesTheMessageAtFirstIsAskedAgainBeforeASecondSend) {
    const int looks = agent() == "codex" ? 1 : 2;
    expect_exactly_once({{"agent.received", 1, 0ms}}, kOnlyMessage1, "lagging history",
                        AgentMode{.looks = std::vector<std::string>(static_cast<std::size_t>(looks), "miss")});
    EXPECT_GE(last_root_lagged_, looks) << "the agent's history did not miss a message it had acted on";
}

// Stopped once the agent has taken "message 1", with an agent whose saved
// history cannot be read at some of the first looks after the restart (as an
// agent that is starting, or whose transcript is still being written,
// answers) and misses the message at others. A look that could not read the
// history proves nothing: the message must never go out twice. Where the
// restart's sweep cannot read it the entry is held for the user; where a
// send's own look before a second send cannot, the send waits and asks again,
// finds the message and the outbox empties. The looks after the one that
// decides are misses, so that taking a failed read for an absence sends the
// message again.
struct UnreadableHistoryCase {
    std::string name;
    std::string step;                        // the stop
    std::vector<std::string> codex, claude;  // the looks; none: not a state that agent reaches
    std::vector<std::string> held;           // the entries that wait for the user at the end
};

const std::vector<UnreadableHistoryCase> kUnreadableHistoryCases = {
    // "sending" without an acceptance, the sweep cannot read: held. A Claude
    // send that takes over an earlier run's operation looks once more itself.
    {"unreadable at the sweep", "agent.received", {"error", "miss"}, {"error", "miss", "miss"}, {"q-1"}},
    // The acceptance recorded, the turn not ended (Claude records none).
    {"unreadable at the sweep after the acceptance", "ledger.accepted", {"error", "miss"}, {}, {"q-1"}},
    // The sweep reads and misses it, the send's look cannot read: the send
    // is deferred, and its next look finds the message.
    {"unreadable at the send's look", "agent.received", {"miss", "error"}, {"miss", "error", "miss"}, {}},
    // Claude: the send's look misses it, and the look of the send that takes
    // over the earlier run's operation cannot read: that send's answer is
    // unclear, and a miss at the look after it proves nothing of a message
    // some send handed over. Held. Under load one more look may come between
    // the take-over's and the one after it: a second miss keeps the verdict
    // the same whichever of them reads first.
    {"unreadable at the take-over's look", "agent.received", {}, {"miss", "miss", "error", "miss", "miss"}, {"q-1"}},
};

TEST_P(OutboxCrash, AHistoryThatCannotBeReadIsNoProofTheMessageIsMissing) {
    for (const auto& c : kUnreadableHistoryCases) {
        const auto& looks = agent() == "codex" ? c.codex : c.claude;
        if (looks.empty()) continue;
        expect_exactly_once({{c.step, 1, 0ms}}, kOnlyMessage1, c.name, AgentMode{.looks = looks}, c.held);
        EXPECT_EQ(last_root_unreadable_, std::count(looks.begin(), looks.end(), "error"))
            << c.name << ": the agent's history was not unreadable as planned";
        if (HasFailure()) return;
    }
}

// Random steps, random repeats of a step, and stops after random delays.
TEST_P(OutboxCrash, RandomStops) {
    constexpr int kMessages = 4;
    std::mt19937 random(g_seed);
    for (int trial = 0; trial < g_random_trials; ++trial) {
        const auto stops = random_stops(random, steps_of(agent()), kMessages);
        std::string plan = "trial " + std::to_string(trial) + ":";
        for (const auto& s : stops) plan += " " + s.name();
        expect_exactly_once(stops, kMessages, plan);
        if (HasFailure()) return;
        std::cout << "RandomStops/" << agent() << " " << plan << "\n";
    }
    std::cout << "RandomStops/" << agent() << ": " << g_random_trials << " trials (seed " << g_seed << "), " << starts_
              << " starts, " << killed_ << " of them stopped by SIGKILL as planned, " << kMessages * g_random_trials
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
