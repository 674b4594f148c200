// A scripted stand-in for the Codex app-server: speaks line-delimited
// JSON-RPC on its standard streams and plays "fake-scenario.json" from its
// CODEX_HOME. See README.md beside this file for the scenario format.
#include "../start_record.hpp"
#include "saved_history.hpp"
#include "thread_items.hpp"
#include "thread_store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <unistd.h>


namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// main sets this before its first use; the record, the spawn counter, the scenario and the files
// actions name are all looked up under it.
fs::path g_home;
// The number of this launch within one CODEX_HOME, counted from 1, so that a rule with "spawn" can
// fit one launch and not the next.
int g_spawn = 1;
// Cleared by "stop_reading" and never set again. main looks at it only before the next read, so
// the actions left for the current message still run.
bool g_reading = true;

void record(const json& entry) {
    tovalo::fakes::append_record(g_home / "fake-record.jsonl", entry);
}

// Writes to the descriptor itself, so nothing waits in a buffer when an action ends the process. A
// short write goes on from where it stopped; after a failed one the rest is dropped without a
// word, and the script carries on.
void write_stdout(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// dump() escapes line feeds inside strings, so one message is always one line.
void send(const json& message) { write_stdout(message.dump() + "\n"); }

// Every member of `subset` is in `value` with an equal (or, for objects, a
// containing) value.
bool contains(const json& value, const json& subset) {
    // Only objects match in part: {"a": 1} is in {"a": 1, "b": 2}, but the array [1] is not in [1,
    // 2].
    if (!subset.is_object()) return value == subset;
    if (!value.is_object()) return false;
    for (auto& [key, expected] : subset.items()) {
        auto it = value.find(key);
        if (it == value.end() || !contains(*it, expected)) return false;
    }
    return true;
}

// Declared ahead because "repeat" makes the two functions call each other.
void run_action(const json& action, const json& message);

void run_actions(const json& actions, const json& message) {
    if (!actions.is_array()) return;
    for (const json& action : actions) run_action(action, message);
}

// The first key found in the order below decides the kind, so an action holding both "reply" and
// "notify" only replies. An action with none of these keys does nothing.
void run_action(const json& action, const json& message) {
    int times = action.value("times", 1);
    for (int i = 0; i < times; ++i) {
        if (action.contains("reply")) {
            // The id goes back with the type it came with; without a message id, as in "on_start",
            // it is null.
            send({{"id", message.value("id", json())}, {"result", action["reply"]}});
        } else if (action.contains("error")) {
            send({{"id", message.value("id", json())}, {"error", action["error"]}});
        } else if (action.contains("notify")) {
            json out = {{"method", action["notify"]}};
            if (action.contains("params")) out["params"] = action["params"];
            send(out);
        } else if (action.contains("request")) {
            // With "times" 3 and no id of its own, the requests go out as 1000, 1001 and 1002; an
            // explicit id is the same each time.
            json out = {{"id", action.value("id", json(1000 + i))}, {"method", action["request"]}};
            if (action.contains("params")) out["params"] = action["params"];
            send(out);
        } else if (action.contains("raw")) {
            write_stdout(action["raw"].get<std::string>() + "\n");
        } else if (action.contains("stderr")) {
            std::string line = action["stderr"].get<std::string>() + "\n";
            (void)!::write(2, line.data(), line.size());
        } else if (action.contains("wait_for_file")) {
            // Lets a test decide when the answer goes: it creates the file
            // once it has done what must happen first.
            const fs::path file = g_home / action["wait_for_file"].get<std::string>();
            // When the limit passes without the file, the next action runs just as if it had
            // appeared.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(action.value("limit_ms", 20000));
            while (!fs::exists(file) && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (action.contains("sleep_ms")) {
            // There is one thread, so no message is read during the sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
        } else if (action.contains("stop_reading")) {
            g_reading = false;
        } else if (action.contains("close_stdout")) {
            ::close(1);
        } else if (action.contains("close_stdin")) {
            ::close(0);
        } else if (action.contains("raw_bytes")) {
            // Bytes are given as numbers because a JSON string cannot carry invalid UTF-8, such as
            // a lone 255.
            std::string bytes;
            for (const json& b : action["raw_bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
            write_stdout(bytes + "\n");
        } else if (action.contains("filler")) {
            write_stdout(std::string(action["filler"].get<std::size_t>(), 'x'));
        } else if (action.contains("chunk")) {
            // No line feed is added, so one message can be spread over several actions with pauses
            // between them.
            write_stdout(action["chunk"].get<std::string>());
        } else if (action.contains("partial")) {
            write_stdout(action["partial"].get<std::string>());
            std::_Exit(action.value("code", 0));
        } else if (action.contains("exit")) {
            std::_Exit(action["exit"].get<int>());
        } else if (action.contains("hang")) {
            while (true) ::pause();
        } else if (action.contains("ignore_sigterm")) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (action.contains("spawn_stdout_holder")) {
            // A descendant that keeps our standard output open for as long
            // as it lives; its id goes to "fake-holder.pid".
            const pid_t holder = ::fork();
            // The child must never leave this branch, or it would go on to play the script as a
            // second fake on the same streams.
            if (holder == 0) {
                while (true) ::pause();
            }
            std::ofstream(g_home / "fake-holder.pid") << holder << "\n";
        } else if (action.contains("repeat")) {
            // Each round starts its actions afresh: a "request" without an id is sent as 1000 in
            // every round.
            for (int n = 0; n < action["repeat"].get<int>(); ++n) run_actions(action["actions"], message);
        }
    }
}

// A rule with "method" is decided by that alone and its "response_id" is not looked at; a rule
// with neither fits nothing.
bool rule_applies(const json& rule, const json& message) {
    if (rule.contains("spawn") && rule["spawn"].get<int>() != g_spawn) return false;
    if (rule.contains("method")) {
        if (!message.contains("method") || message["method"] != rule["method"]) return false;
        // Missing params count as an empty object, so a rule asking for {} still fits.
        return !rule.contains("params") || contains(message.value("params", json::object()), rule["params"]);
    }
    if (rule.contains("response_id")) {
        // The program's own requests carry ids too; only a message without a method is an answer
        // to ours.
        return !message.contains("method") && message.contains("id") && message["id"] == rule["response_id"];
    }
    return false;
}

int next_spawn_number() {
    fs::path counter = g_home / "fake-spawns";
    int count = 0;
    // A missing file leaves the count at 0, which makes the first launch number 1.
    std::ifstream(counter) >> count;
    ++count;
    std::ofstream(counter, std::ios::trunc) << count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("CODEX_HOME");
    if (!home) {
        std::fprintf(stderr, "fake codex app-server: CODEX_HOME is not set\n");
        return 2;
    }
    g_home = home;
    g_spawn = next_spawn_number();

    json start = tovalo::fakes::start_record(argc, argv);
    start["kind"] = "start";
    start["spawn"] = g_spawn;
    // Recorded before the scenario is played, as "on_start" may already end the process.
    record(start);

    json scenario = json::object();
    // Parsing without exceptions gives a discarded value for bad JSON, which then counts as an
    // empty scenario, like a missing file.
    if (std::ifstream in(g_home / "fake-scenario.json"); in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded()) scenario = json::object();

    // A program that went away mid-answer must not end this fake before it
    // has read, and saved, every line the program wrote.
    if (scenario.contains("saved_history")) std::signal(SIGPIPE, SIG_IGN);

    run_actions(scenario.value("on_start", json::array()), json::object());

    // Lives outside the loop so that what thread_items_answer keeps in it lasts from one message
    // to the next.
    json item_attempts = json::object();
    std::vector<int> rule_uses;
    std::string line;
    while (true) {
        if (!g_reading) {
            while (true) ::pause();
        }
        if (!std::getline(std::cin, line)) break;
        json message = json::parse(line, nullptr, false);
        // Recorded before any answer goes out, and even when the line is not JSON; its "message"
        // is then null.
        record({{"kind", "received"}, {"spawn", g_spawn}, {"line", line},
                {"message", message.is_discarded() ? json() : message}});
        if (message.is_discarded()) continue;
        bool ruled = false;
        static const json no_rules = json::array();
        const auto rules_at = scenario.find("rules");
        const json& rules = rules_at != scenario.end() && rules_at->is_array() ? *rules_at : no_rules;
        rule_uses.resize(rules.size(), 0);
        for (std::size_t index = 0; index < rules.size(); ++index) {
            const json& rule = rules[index];
            if (!rule_applies(rule, message)) continue;
            // A rule with "uses" stands back once it has answered that many messages.
            if (rule.contains("uses") && rule_uses[index]++ >= rule["uses"].get<int>()) continue;
            run_actions(rule.value("actions", json::array()), message);
            // Set even for an empty action list, so such a rule keeps the built-in answers below
            // silent.
            ruled = true;
            break;
        }
        if (!ruled) {
            if (auto lines = tovalo::fakes::codex_app_server::saved_history_answer(g_home, scenario, message)) {
                for (const json& out : *lines) send(out);
                continue;
            }
            if (auto answer = tovalo::fakes::codex_app_server::thread_store_answer(scenario, message)) send(*answer);
            if (auto answer = tovalo::fakes::codex_app_server::source_store_answer(scenario, message)) send(*answer);
            if (auto answer = tovalo::fakes::codex_app_server::thread_list_answer(scenario, message)) send(*answer);
            if (auto answer = tovalo::fakes::codex_app_server::thread_items_answer(scenario, message, item_attempts)) {
                send(*answer);
            }
        }
    }
    // Reached only when standard input ends; "exit", "partial" and "hang" never get here.
    run_actions(scenario.value("on_eof", json::array()), json::object());
    return scenario.value("eof_exit_code", 0);
}
