// Messages queued before an exit reach the agent at the next start, exactly
// once, and the exit ends as the program does, with status 0 and nothing for
// the sanitizers to report. The driver (README.md beside this file) queues
// three messages in a Codex session whose first turn the scripted app-server
// holds open; while it runs, the exit is asked by SIGTERM, by SIGINT to the
// driver's process group (Ctrl-C in its terminal), or by the main window's
// close. The next start on the same folder only loads the outbox, as a page
// that opens the session does.
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

struct ExitEnded {
    int status = -1; // the exit status, -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<json> records(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto value = json::parse(line, nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto value = json::parse(line, nullptr, false);
        if (value.is_object()) out.push_back(std::move(value));
    }
    return out;
}

fs::path agent_records(const fs::path& root) {
    return root / "app/data/codex/profiles/c0ffee00-0000-4000-8000-00000000c0de/home/fake-record.jsonl";
}

// How often the app-server received each message ("message k") in a turn.
std::map<int, int> deliveries(const fs::path& root) {
    std::map<int, int> count;
    for (const json& r : records(agent_records(root))) {
        if (r.value("kind", "") != "received" || !r["message"].is_object()) continue;
        const json& m = r["message"];
        if (m.value("method", "") != "turn/start") continue;
        std::string text;
        for (const json& item : m["params"].value("input", json::array())) {
            if (item.value("type", "") == "text") text += item.value("text", "");
        }
        const std::string prefix = "message ";
        if (text.rfind(prefix, 0) == 0) ++count[std::stoi(text.substr(prefix.size()))];
    }
    return count;
}

// What a sanitizer writes when it finds a fault.
bool sanitizer_reported(const std::string& err) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
        if (err.find(mark) != std::string::npos) return true;
    }
    return false;
}

struct ExitWay {
    const char* name;
    const char* by; // the driver's --exit-by
};

class OutboxExit : public ::testing::TestWithParam<ExitWay> {
protected:
    // One start of the driver in a process group of its own. `exit_by`: the
    // exit is asked once the driver says that the first message runs (by
    // this test for a signal, by the driver for the close).
    ExitEnded start(const fs::path& root, std::optional<std::string> exit_by) {
        const int n = ++starts_;
        const fs::path out = root / ("start-" + std::to_string(n) + ".out");
        const fs::path err = root / ("start-" + std::to_string(n) + ".err");
        std::vector<std::string> args = {TOVALO_OUTBOX_CRASH_DRIVER, "--root", root.string(), "--agent", "codex",
                                         "--messages", "3", "--wait-ms", "60000",
                                         "--codex-app-server", TOVALO_FAKE_CODEX_APP_SERVER};
        if (exit_by) args.insert(args.end(), {"--exit-by", *exit_by});
        else args.push_back("--wait-only");
        const pid_t pid = tovalo::testing::spawn_writing_to(std::move(args), out, err, true);
        const auto began = std::chrono::steady_clock::now();
        bool asked = !exit_by || *exit_by == "close";
        int raw = 0;
        for (;;) {
            if (::waitpid(pid, &raw, WNOHANG) == pid) break;
            if (!asked && read_all(out).find("\"running\":true") != std::string::npos) {
                if (*exit_by == "sigterm") ::kill(pid, SIGTERM);
                if (*exit_by == "sigint") ::kill(-pid, SIGINT);
                asked = true;
            }
            if (std::chrono::steady_clock::now() - began > 120s) {
                ADD_FAILURE() << "start " << n << " did not end; killed";
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        ExitEnded ended;
        if (WIFEXITED(raw)) ended.status = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) ended.signal = WTERMSIG(raw);
        ended.out = read_all(out);
        ended.err = read_all(err);
        // The app-servers of this start read what they were sent, then their
        // input ended with the driver.
        for (const json& r : records(agent_records(root))) {
            if (r.value("kind", "") != "start") continue;
            EXPECT_TRUE(tovalo::testing::process_ended(r["pid"].get<pid_t>(), 20s)) << "an app-server kept running";
        }
        return ended;
    }

    int starts_ = 0;
};

TEST_P(OutboxExit, MessagesQueuedBeforeTheExitAreDeliveredOnceAtTheNextStart) {
    tovalo::testing::TempDir dir;
    const fs::path root = dir.path();

    const auto left = start(root, std::string(GetParam().by));
    EXPECT_EQ(left.signal, 0) << "the exit ended by a signal" << left.err;
    EXPECT_EQ(left.status, 0) << left.out << left.err;
    EXPECT_FALSE(sanitizer_reported(left.err)) << left.err;
    EXPECT_NE(left.err.find("Exiting application"), std::string::npos) << left.err;
    // Only the first message was under way when the exit came.
    EXPECT_EQ(deliveries(root), (std::map<int, int>{{1, 1}})) << left.err;

    const auto next = start(root, std::nullopt);
    // The first message's send was cut by the exit while the agent had it:
    // nothing tells whether its turn went through, so it waits for the user,
    // as every cut send does. The two the exit kept from starting leave the
    // outbox as delivered.
    json held = json::array();
    for (const json& line : lines_of(next.out))
        if (line.contains("left")) held = line["left"];
    ASSERT_EQ(held.size(), 1u) << next.out << next.err;
    EXPECT_EQ(held[0].value("queueId", ""), "q-1") << held.dump();
    EXPECT_EQ(held[0].value("status", ""), "queued") << held.dump();
    EXPECT_FALSE(held[0].value("autoDrain", true)) << held.dump();
    EXPECT_TRUE(held[0].value("error", "").starts_with("The desktop could not confirm whether this message reached"))
        << held.dump();
    EXPECT_FALSE(sanitizer_reported(next.err)) << next.err;
    EXPECT_EQ(deliveries(root), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}})) << next.out << next.err;
}

INSTANTIATE_TEST_SUITE_P(Ways, OutboxExit,
                         ::testing::Values(ExitWay{"Sigterm", "sigterm"}, ExitWay{"SigintToTheGroup", "sigint"},
                                           ExitWay{"WindowClose", "close"}),
                         [](const ::testing::TestParamInfo<ExitWay>& info) { return std::string(info.param.name); });

} // namespace
