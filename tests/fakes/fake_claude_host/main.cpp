// A scripted stand-in for the Claude host (the packaged node running the host
// script): reads one JSON request per line on standard input and plays
// "host-scenario.json" of the folder named by TOVALO_FAKE_CLAUDE_DIR. See
// README.md beside this file for the scenario format and the records.
#include "../start_record.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>


namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

fs::path g_dir;
std::mutex g_out_mutex;
std::mutex g_record_mutex;

void record(const json& entry) {
    std::lock_guard lock(g_record_mutex);
    tovalo::fakes::append_record(g_dir / "host-record.jsonl", entry);
}

void write_fd(int fd, const std::string& bytes) {
    std::lock_guard lock(g_out_mutex);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string bytes_of(const json& list) {
    std::string bytes;
    for (const json& b : list) bytes.push_back(static_cast<char>(b.get<int>()));
    return bytes;
}

void answer(json reply, int delay_ms, int times) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (int i = 0; i < times; ++i) write_fd(1, reply.dump() + "\n");
}

void write_lines(std::string line, int delay_ms, int count) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (int i = 0; i < count; ++i) write_fd(1, line);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool matches(const json& request, const json& match);

// When the earliest request read by any host of this folder that matches
// `since` (and carries the same value of its member `same`) was read; none
// when there is no such request.
std::optional<std::int64_t> read_since(const json& since, const json& request) {
    json patterns = since.value("match", json::object());
    if (!patterns.is_array()) patterns = json::array({patterns});
    const std::string same = since.value("same", "");
    std::optional<std::int64_t> earliest;
    std::ifstream in(g_dir / "host-record.jsonl");
    for (std::string text; std::getline(in, text);) {
        json entry = json::parse(text, nullptr, false);
        if (!entry.is_object() || entry.value("kind", "") != "request" || !entry.contains("at_ms")) continue;
        json earlier = json::parse(entry.value("line", ""), nullptr, false);
        if (!earlier.is_object()) continue;
        bool any = false;
        for (const json& pattern : patterns) any = any || matches(earlier, pattern);
        if (!any) continue;
        if (!same.empty() && (!earlier.contains(same) || !request.contains(same) || earlier[same] != request[same])) {
            continue;
        }
        const std::int64_t at = entry["at_ms"].get<std::int64_t>();
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

void run_action(const json& action, const json& request) {
    if (action.contains("answer")) {
        json reply = json::object();
        reply["id"] = action.contains("id") ? action["id"] : request.value("id", json());
        for (auto& [key, value] : action["answer"].items()) reply[key] = value;
        const int delay = action.value("delay_ms", 0);
        const int times = action.value("times", 1);
        if (delay > 0) {
            std::thread(answer, std::move(reply), delay, times).detach();
        } else {
            answer(std::move(reply), 0, times);
        }
    } else if (action.contains("answer_since")) {
        const auto since = read_since(action["answer_since"], request);
        const bool after = since && now_ms() - *since >= action["answer_since"].value("after_ms", 0);
        json reply = json::object();
        reply["id"] = request.value("id", json());
        for (auto& [key, value] : action.value(after ? "after" : "before", json::object()).items()) reply[key] = value;
        answer(std::move(reply), 0, 1);
    } else if (action.contains("event")) {
        std::string line = action["event"].dump() + "\n";
        const int delay = action.value("delay_ms", 0);
        const int count = action.value("count", 1);
        if (delay > 0) {
            std::thread(write_lines, std::move(line), delay, count).detach();
        } else {
            write_lines(std::move(line), 0, count);
        }
    } else if (action.contains("raw")) {
        write_fd(1, action["raw"].get<std::string>() + "\n");
    } else if (action.contains("raw_bytes")) {
        write_fd(1, bytes_of(action["raw_bytes"]) + "\n");
    } else if (action.contains("filler")) {
        write_fd(1, std::string(action["filler"].get<std::size_t>(), 'x'));
    } else if (action.contains("stderr")) {
        write_fd(2, action["stderr"].get<std::string>() + "\n");
    } else if (action.contains("stderr_bytes")) {
        write_fd(2, bytes_of(action["stderr_bytes"]) + "\n");
    } else if (action.contains("stderr_flood")) {
        // More than a pipe holds: a reader that stops reading blocks us here.
        const std::string line(1023, 'x');
        for (int i = 0; i < action["stderr_flood"].get<int>(); ++i) write_fd(2, line + "\n");
    } else if (action.contains("close_stdout")) {
        std::lock_guard lock(g_out_mutex);
        ::close(1);
    } else if (action.contains("exit")) {
        std::_Exit(action["exit"].get<int>());
    } else if (action.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
    } else if (action.contains("spawn_grandchild")) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(0);
            ::close(1);
            ::close(2);
            while (true) ::pause();
        }
        record({{"kind", "grandchild"}, {"pid", pid}});
    }
}

void run_actions(const json& actions, const json& request) {
    if (!actions.is_array()) return;
    for (const json& action : actions) run_action(action, request);
}

bool matches(const json& request, const json& match) {
    if (!match.is_object() || !request.is_object()) return false;
    for (auto& [key, expected] : match.items()) {
        auto it = request.find(key);
        if (it == request.end() || *it != expected) return false;
    }
    return true;
}

// Whether the process runs: a process that ended but that nobody has
// waited for yet (a test that adopts orphans may wait later) has ended.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] != 'Z' &&
           line[end_of_name + 2] != 'X';
}

// The scenario's "saved_history": the messages the host took, kept in a file
// of the folder so that a later host (another start, the transcript reader)
// answers "messageSaved" from what an earlier one received.
class SavedMessages {
public:
    explicit SavedMessages(fs::path file) : file_(std::move(file)) {}

    // Saved before anything is answered, through a temporary file and a
    // rename. A lagging message is saved with the host that took it: once
    // that host has ended, the first looks for it answer as `lagging_looks`
    // says, one each ("miss": not saved, "error": the transcript cannot be
    // read), and every look after them finds it.
    void save(const std::string& message_id, const std::string& text, const json& lagging_looks) const {
        Locked locked(file_);
        json saved = read();
        saved[message_id] = !lagging_looks.empty()
                                ? json{{"text", text}, {"lagReceiver", ::getpid()}, {"lagLooks", lagging_looks}}
                                : json(text);
        write(saved);
    }
    // Whether the message is saved, as this host sees it now; none when the
    // look cannot read the transcript.
    std::optional<bool> contains(const std::string& message_id) const {
        Locked locked(file_);
        json saved = read();
        const auto found = saved.find(message_id);
        if (found == saved.end()) return false;
        if (found->is_object() && found->contains("lagReceiver") && !alive((*found)["lagReceiver"].get<pid_t>())) {
            json looks = found->value("lagLooks", json::array());
            const std::string look = !looks.empty() && looks.front().is_string() ? looks.front().get<std::string>() : "miss";
            if (!looks.empty()) looks.erase(looks.begin());
            if (!looks.empty()) {
                (*found)["lagLooks"] = looks;
            } else {
                *found = (*found)["text"];
            }
            write(saved);
            if (look == "error") {
                record({{"kind", "unreadable"}, {"messageId", message_id}});
                return std::nullopt;
            }
            record({{"kind", "lagged"}, {"messageId", message_id}});
            return false;
        }
        return true;
    }

private:
    void write(const json& saved) const {
        const fs::path temporary = file_.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << saved.dump();
        }
        const int fd = ::open(temporary.c_str(), O_RDONLY);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
        std::error_code ec;
        fs::rename(temporary, file_, ec);
    }
    class Locked {
    public:
        explicit Locked(const fs::path& file) : fd_(::open((file.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0600)) {
            if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
        }
        ~Locked() {
            if (fd_ >= 0) ::close(fd_);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        int fd_;
    };
    json read() const {
        json saved = json::object();
        if (std::ifstream in(file_); in) saved = json::parse(in, nullptr, false);
        return saved.is_object() ? saved : json::object();
    }
    fs::path file_;
};

// The answers of the looks at a lagging message, in order; a number is that
// many misses.
json lagging_looks(const json& settings) {
    const json looks = settings.value("lagging_looks", json(1));
    if (looks.is_array()) return looks;
    json misses = json::array();
    for (int i = 0; i < (looks.is_number_integer() ? looks.get<int>() : 1); ++i) misses.push_back("miss");
    return misses;
}

// The saved history's answer to `request` ("send" and "messageSaved"); false
// when it has none.
bool saved_history_answers(const json& settings, const json& request) {
    const SavedMessages saved(g_dir / settings.value("file", std::string("host-history.json")));
    const std::string method = request.value("method", "");
    const std::string message_id = request.value("messageId", "");
    const json id = request.value("id", json());
    if (method == "messageSaved") {
        const auto found = saved.contains(message_id);
        // As a host whose transcript file is still being written answers.
        const json answer = found ? json{{"id", id}, {"result", {{"saved", *found}}}}
                                  : json{{"id", id}, {"error", "cannot read the transcript: the file is busy"}};
        write_fd(1, answer.dump() + "\n");
        return true;
    }
    if (method != "send") return false;
    const std::string text = request.value("text", "");
    const bool lagging = settings.value("lagging", false) && text == settings.value("lagging_text", std::string());
    saved.save(message_id, text, lagging ? lagging_looks(settings) : json::array());
    write_fd(1, json{{"id", id}, {"result", json::object()}}.dump() + "\n");
    const json reply{{"type", "assistant"},
                     {"uuid", "a-" + message_id},
                     {"message",
                      {{"id", "m-" + message_id},
                       {"content", json::array({{{"type", "text"},
                                                 {"text", settings.value("reply_text", std::string("Done: ")) + text}}})}}}};
    const json idle{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", "idle"}};
    write_fd(1, json{{"event", "message"}, {"message", reply}}.dump() + "\n");
    write_fd(1, json{{"event", "message"}, {"message", idle}}.dump() + "\n");
    return true;
}

bool environment_matches(const json& env) {
    if (!env.is_object()) return true;
    for (auto& [name, expected] : env.items()) {
        const char* value = std::getenv(name.c_str());
        if (expected.is_null() ? value != nullptr : (!value || expected != value)) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("TOVALO_FAKE_CLAUDE_DIR");
    if (!dir) {
        std::fprintf(stderr, "fake Claude host: TOVALO_FAKE_CLAUDE_DIR is not set\n");
        return 2;
    }
    g_dir = dir;

    json start = tovalo::fakes::start_record(argc, argv);
    start["kind"] = "start";
    record(start);

    json scenario = json::object();
    if (std::ifstream in(g_dir / "host-scenario.json"); in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();

    const json saved_history = scenario.value("saved_history", json());
    // A program that went away mid-answer must not end this host before it
    // has read, and saved, every line the program wrote.
    if (saved_history.is_object()) ::signal(SIGPIPE, SIG_IGN);

    run_actions(scenario.value("on_start", json::array()), json::object());

    std::string line;
    while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        record({{"kind", "request"}, {"line", line}, {"at_ms", now_ms()}});
        // Only objects are requests: a bare number or text is no request
        // (and has no members to answer with).
        if (request.is_discarded() || !request.is_object()) continue;
        bool handled = false;
        for (const json& rule : scenario.value("rules", json::array())) {
            if (!matches(request, rule.value("match", json::object()))) continue;
            if (!environment_matches(rule.value("env", json::object()))) continue;
            run_actions(rule.value("actions", json::array()), request);
            handled = true;
            break;
        }
        if (handled) continue;
        if (saved_history.is_object() && saved_history_answers(saved_history, request)) continue;
        write_fd(1, json{{"id", request.value("id", json())}, {"result", nullptr}}.dump() + "\n");
        if (request.value("method", "") == "close") return 0;
    }
    record({{"kind", "eof"}});
    if (scenario.value("ignore_eof", false)) {
        while (true) ::pause();
    }
    return 0;
}
