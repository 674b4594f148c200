// Messages queued before an exit reach the agent at the next start, exactly
// once, and the exit ends as the program does, with status 0 and nothing for
// the sanitizers to report. The driver (README.md beside this file) queues
// messages in a Codex session and asks the exit while the first is under way:
// its turn runs (the scripted app-server holds it open), or a worker holds at
// a step of its send until the exit waits for it. The next start on the same
// folder only loads the outbox, as a page that opens the session does.
//
// The worker that holds in a send goes on only once the exit waits for the
// sends under way; an exit that went on without it reaches its exit handlers
// with the send still under way, which the driver lets finish there among the
// state they destroyed: the sanitizers report what it touches, and the status
// is the driver's own otherwise.
#include "support/child_processes.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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

// The session's outbox entries as the database file holds them, by queue id.
std::map<std::string, json> stored_entries(const fs::path& root) {
    std::map<std::string, json> entries;
    sqlite3* db = nullptr;
    const fs::path file = root / "app/data/appdata.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT entries_json FROM workspace_chat_outbox", -1, &rows, nullptr) == SQLITE_OK) {
            while (sqlite3_step(rows) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
                const json stored = json::parse(text ? text : "", nullptr, false);
                if (!stored.is_array()) continue;
                for (const json& entry : stored) entries[entry.value("queueId", "")] = entry;
            }
        }
        sqlite3_finalize(rows);
    }
    sqlite3_close(db);
    return entries;
}

bool absent_or_null(const json& entry, const char* member) {
    return !entry.contains(member) || entry[member].is_null();
}

// What a sanitizer writes when it finds a fault.
bool sanitizer_reported(const std::string& err) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
        if (err.find(mark) != std::string::npos) return true;
    }
    return false;
}

// The driver's starts, each in a process group of its own, on one folder.
class ExitStarts : public ::testing::Test {
protected:
    // One start of the driver with `options` after the common ones. With
    // "--exit-by sigterm" or "sigint" this test sends the signal once the
    // driver says that the exit is due; "close" the driver asks itself.
    ExitEnded start(const fs::path& root, std::vector<std::string> options) {
        const int n = ++starts_;
        const fs::path out = root / ("start-" + std::to_string(n) + ".out");
        const fs::path err = root / ("start-" + std::to_string(n) + ".err");
        std::string signal_way;
        const auto by = std::find(options.begin(), options.end(), "--exit-by");
        if (by != options.end() && by + 1 != options.end() && by[1] != "close") signal_way = by[1];
        std::vector<std::string> args = {TOVALO_OUTBOX_CRASH_DRIVER, "--root", root.string(), "--agent", "codex",
                                         "--codex-app-server", TOVALO_FAKE_CODEX_APP_SERVER};
        args.insert(args.end(), options.begin(), options.end());
        const pid_t pid = tovalo::testing::spawn_writing_to(std::move(args), out, err, true);
        const auto began = std::chrono::steady_clock::now();
        bool asked = signal_way.empty();
        int raw = 0;
        for (;;) {
            if (::waitpid(pid, &raw, WNOHANG) == pid) break;
            if (!asked && read_all(out).find("\"exit_now\":true") != std::string::npos) {
                if (signal_way == "sigterm") ::kill(pid, SIGTERM);
                if (signal_way == "sigint") ::kill(-pid, SIGINT);
                asked = true;
            }
            if (std::chrono::steady_clock::now() - began > tovalo::testing::kHangGuard) {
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
            EXPECT_TRUE(tovalo::testing::process_ended(r["pid"].get<pid_t>(), tovalo::testing::kHangGuard)) << "an app-server kept running";
        }
        return ended;
    }

    // The start ended as the program ends its exit.
    static void expect_an_orderly_exit(const ExitEnded& left) {
        EXPECT_EQ(left.signal, 0) << "the exit ended by a signal" << left.err;
        EXPECT_EQ(left.status, 0) << left.out << left.err;
        EXPECT_FALSE(sanitizer_reported(left.err)) << left.err;
        EXPECT_NE(left.err.find("Exiting application"), std::string::npos) << left.err;
    }

    // The entries the start's last load of the outbox found.
    static json left_entries(const ExitEnded& ended) {
        json left = json::array();
        for (const json& line : lines_of(ended.out))
            if (line.contains("left")) left = line["left"];
        return left;
    }

private:
    int starts_ = 0;
};

struct ExitWay {
    const char* name;
    const char* by; // the driver's --exit-by
};

class OutboxExit : public ExitStarts, public ::testing::WithParamInterface<ExitWay> {};

TEST_P(OutboxExit, MessagesQueuedBeforeTheExitAreDeliveredOnceAtTheNextStart) {
    tovalo::testing::TempDir dir;
    const fs::path root = dir.path();

    // Queued behind each other: the first is the one under way at the exit.
    const auto left = start(root, {"--exit-by", GetParam().by, "--messages", "3", "--intent", "enqueue"});
    expect_an_orderly_exit(left);
    // Only the first message was under way when the exit came.
    EXPECT_EQ(deliveries(root), (std::map<int, int>{{1, 1}})) << left.err;

    const auto next = start(root, {"--wait-only", "--messages", "3"});
    // The first message's send was cut by the exit while the agent had it:
    // nothing tells whether its turn went through, so it waits for the user,
    // as every cut send does. The two the exit kept from starting leave the
    // outbox as delivered.
    EXPECT_EQ(next.signal, 0) << next.err;
    EXPECT_EQ(next.status, 3) << next.out << next.err;
    const json held = left_entries(next);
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

// A send the drain claimed before the exit and that the exit then refuses,
// no agent having taken it: held at `held_at` while the exit is asked (the
// main window's close), it goes on once the exit waits for it, and the
// stopping app-server refuses it there.
struct RefusedSend {
    const char* name;
    const char* held_at;    // the driver's --exit-at
    const char* intent;     // the driver's --intent
    bool after_a_turn;      // a start before delivers "message 1", which this message replaces
};

class OutboxExitRefusal : public ExitStarts, public ::testing::WithParamInterface<RefusedSend> {};

TEST_P(OutboxExitRefusal, LeavesTheClaimedEntryAsItWasForTheNextStart) {
    const RefusedSend& c = GetParam();
    tovalo::testing::TempDir dir;
    const fs::path root = dir.path();
    const int k = c.after_a_turn ? 2 : 1;
    std::map<int, int> delivered;
    if (c.after_a_turn) {
        const auto before = start(root, {"--messages", "1", "--intent", "enqueue"});
        EXPECT_EQ(before.status, 0) << before.out << before.err;
        delivered = {{1, 1}};
        EXPECT_EQ(deliveries(root), delivered) << before.err;
    }
    const std::string message = std::to_string(k);

    const auto left = start(root, {"--exit-by", "close", "--exit-at", c.held_at, "--messages", message, "--from",
                                   message, "--intent", c.intent});
    expect_an_orderly_exit(left);
    EXPECT_EQ(deliveries(root), delivered) << left.err;
    // Back exactly as it was before its claim: queued, drained by itself,
    // with no failure and the time of its submission.
    const auto stored = stored_entries(root);
    const auto entry = stored.find("q-" + message);
    ASSERT_NE(entry, stored.end()) << left.err;
    const json& e = entry->second;
    EXPECT_EQ(e.value("status", ""), "queued") << e.dump();
    EXPECT_TRUE(e.value("autoDrain", false)) << e.dump();
    EXPECT_TRUE(absent_or_null(e, "error")) << e.dump();
    EXPECT_TRUE(absent_or_null(e, "holdReason")) << e.dump();
    EXPECT_EQ(e.value("updatedAt", std::int64_t{0}), 1700000000000 + k) << e.dump();

    const auto next = start(root, {"--wait-only", "--messages", message});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(left_entries(next), json::array()) << next.out;
    EXPECT_FALSE(sanitizer_reported(next.err)) << next.err;
    delivered[k] = 1;
    EXPECT_EQ(deliveries(root), delivered) << next.out << next.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sends, OutboxExitRefusal,
    ::testing::Values(
        // The admission's lease on the app-server is refused.
        RefusedSend{"AtItsAdmission", "outbox.claimed", "enqueue", false},
        // Admitted, its turn's start finds the app-server stopped.
        RefusedSend{"AtItsTurnStart", "ledger.sending", "enqueue", false},
        // An edit of the latest message: the selection's check before the
        // latest turn is rolled back is refused.
        RefusedSend{"BeforeTheRollbackOfTheLatestTurn", "outbox.claimed", "replace-latest", true}),
    [](const ::testing::TestParamInfo<RefusedSend>& info) { return std::string(info.param.name); });

} // namespace
