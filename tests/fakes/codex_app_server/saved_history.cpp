#include "saved_history.hpp"

#include "thread_items.hpp"

#include <chrono>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovalo::fakes::codex_app_server {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Held while the history file is read, changed and written back: two fakes
// of one CODEX_HOME never interleave their changes.
class HistoryLock {
public:
    explicit HistoryLock(const fs::path& file) : fd_(::open((file.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0600)) {
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    }
    ~HistoryLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;

private:
    int fd_;
};

json load_history(const fs::path& file) {
    json state = json::object();
    if (std::ifstream in(file); in) state = json::parse(in, nullptr, false);
    if (!state.is_object()) state = json::object();
    if (!state.contains("threads") || !state["threads"].is_object()) state["threads"] = json::object();
    if (!state.contains("next") || !state["next"].is_number_integer()) state["next"] = 1;
    return state;
}

// Written through a temporary file and a rename, flushed first: what was
// saved is there after any end of the fake.
void save_history(const fs::path& file, const json& state) {
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump();
    }
    const int fd = ::open(temporary.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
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

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json reply(const json& message, json result) { return json{{"id", message.value("id", json())}, {"result", std::move(result)}}; }

json error_reply(const json& message, int code, std::string text, json data = nullptr) {
    json error = {{"code", code}, {"message", std::move(text)}};
    if (!data.is_null()) error["data"] = std::move(data);
    return json{{"id", message.value("id", json())}, {"error", std::move(error)}};
}

json notification(std::string method, json params) { return json{{"method", std::move(method)}, {"params", std::move(params)}}; }

std::string history_param(const json& params, const char* name) {
    const auto found = params.find(name);
    return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json thread_view(const std::string& id, const json& thread, bool with_turns) {
    json view = {{"id", id}, {"path", thread.value("path", "")}, {"cwd", thread.value("cwd", json())}};
    if (with_turns) view["turns"] = thread.value("turns", json::array());
    return view;
}

// The text of a turn's input items, for the agent's reply.
std::string input_text(const json& params) {
    std::string text;
    for (const json& item : params.value("input", json::array())) {
        if (item.is_object() && item.value("type", "") == "text") text += item.value("text", "");
    }
    return text;
}

// The thread's items as an item history: its envelopes, oldest first, and a
// summary per turn anchored at its first and last item.
json item_history_of(const json& thread) {
    json envelopes = json::array();
    json summaries = json::array();
    std::int64_t ordinal = 0;
    for (const json& turn : thread.value("turns", json::array())) {
        json summary = {{"turnId", turn.value("id", "")}, {"status", turn.value("status", "")}};
        for (const json& item : turn.value("items", json::array())) {
            envelopes.push_back({{"turnId", turn.value("id", "")},
                                 {"createdAtMs", turn.value("createdAtMs", 0)},
                                 {"updatedAtOrdinal", ++ordinal},
                                 {"item", item}});
            if (!summary.contains("startItemId")) {
                summary["startItemId"] = item.value("id", "");
                summary["startItemUpdatedAtOrdinal"] = ordinal;
            }
            summary["terminalItemId"] = item.value("id", "");
            summary["terminalItemUpdatedAtOrdinal"] = ordinal;
        }
        if (summary.contains("startItemId")) summaries.push_back(std::move(summary));
    }
    return json{{"envelopes", std::move(envelopes)}, {"turnSummaries", std::move(summaries)}};
}

// The settings a thread's start or resume reports, as the app-server does.
json with_thread_settings(json result, const json& thread) {
    result["model"] = thread.value("model", std::string("gpt-5"));
    result["reasoningEffort"] = thread.value("effort", std::string("high"));
    result["approvalPolicy"] = thread.value("approvalPolicy", std::string("on-request"));
    return result;
}

// The answers of the looks at a lagging turn, in order: "miss" leaves the
// turn out, "error" answers the look with an error. A number is that many
// misses.
json lagging_looks(const json& settings) {
    const json looks = settings.value("lagging_looks", json(1));
    if (looks.is_array()) return looks;
    json misses = json::array();
    for (int i = 0; i < (looks.is_number_integer() ? looks.get<int>() : 1); ++i) misses.push_back("miss");
    return misses;
}

std::vector<json> start_turn(const fs::path& file, const json& settings, const json& message) {
    const json params = message.value("params", json::object());
    const std::string thread_id = history_param(params, "threadId");
    std::string turn_id;
    json agent_item;
    {
        HistoryLock lock(file);
        json state = load_history(file);
        auto thread = state["threads"].find(thread_id);
        if (thread == state["threads"].end()) {
            return {error_reply(message, -32600, "thread not found: " + thread_id, {{"code", "threadNotFound"}})};
        }
        const std::int64_t n = state["next"].get<std::int64_t>();
        state["next"] = n + 1;
        turn_id = "turn-" + std::to_string(n);
        json user_item = {{"type", "userMessage"},
                          {"id", "user-" + std::to_string(n)},
                          {"content", params.value("input", json::array())}};
        if (params.contains("clientUserMessageId")) user_item["clientId"] = params["clientUserMessageId"];
        const std::string reply_text = settings.value("reply_text", std::string("Done: ")) + input_text(params);
        agent_item = {{"type", "agentMessage"}, {"id", "agent-" + std::to_string(n)}, {"text", reply_text}};
        // The turn is saved as the app-server saves it once it ended: the
        // message it received and the answer it gave.
        json turn = {{"id", turn_id},
                     {"status", "completed"},
                     {"createdAtMs", wall_ms()},
                     {"items", json::array({user_item, agent_item})}};
        // A lagging item history: the agent acts on the message before its
        // items can be read back by anyone else.
        if (settings.value("lagging_items", false) && input_text(params) == settings.value("lagging_text", std::string())) {
            turn["lagReceiver"] = ::getpid();
            turn["lagLooks"] = lagging_looks(settings);
        }
        (*thread)["turns"].push_back(std::move(turn));
        save_history(file, state);
    }
    const json running = {{"id", turn_id}, {"status", "inProgress"}, {"items", json::array()}};
    // A held turn runs until the program stops the app-server.
    if (settings.contains("held_text") && input_text(params) == settings.value("held_text", std::string())) {
        return {reply(message, {{"turn", running}}),
                notification("turn/started", {{"threadId", thread_id}, {"turn", running}})};
    }
    return {reply(message, {{"turn", running}}),
            notification("turn/started", {{"threadId", thread_id}, {"turn", running}}),
            notification("item/agentMessage/delta", {{"threadId", thread_id},
                                                     {"turnId", turn_id},
                                                     {"itemId", agent_item["id"]},
                                                     {"delta", agent_item["text"]}}),
            notification("item/completed", {{"threadId", thread_id}, {"turnId", turn_id}, {"item", agent_item}}),
            notification("turn/completed",
                         {{"threadId", thread_id}, {"turn", {{"id", turn_id}, {"status", "completed"}}}})};
}

} // namespace

std::optional<std::vector<json>> saved_history_answer(const fs::path& home, const json& scenario, const json& message) {
    if (!scenario.is_object() || !message.is_object() || !message.contains("id")) return std::nullopt;
    const auto configured = scenario.find("saved_history");
    if (configured == scenario.end() || !configured->is_object()) return std::nullopt;
    const auto method_at = message.find("method");
    if (method_at == message.end() || !method_at->is_string()) return std::nullopt;
    const std::string method = method_at->get<std::string>();
    const json& settings = *configured;
    const fs::path file = home / settings.value("file", std::string("fake-history.json"));
    const json params = message.value("params", json::object());
    const std::string thread_id = history_param(params, "threadId");

    if (method == "turn/start") return start_turn(file, settings, message);
    if (method == "thread/goal/get") return std::vector<json>{reply(message, {{"goal", nullptr}})};
    if (method == "thread/unload" || method == "turn/interrupt") return std::vector<json>{reply(message, json::object())};

    HistoryLock lock(file);
    json state = load_history(file);
    if (method == "thread/start") {
        const std::int64_t n = state["next"].get<std::int64_t>();
        state["next"] = n + 1;
        const std::string id = "thread-" + std::to_string(n);
        const fs::path rollout = home / "sessions" / (id + ".jsonl");
        std::error_code ec;
        fs::create_directories(rollout.parent_path(), ec);
        std::ofstream(rollout, std::ios::app).flush();
        json thread = {{"path", rollout.string()}, {"cwd", params.value("cwd", json())}, {"turns", json::array()}};
        for (const char* setting : {"model", "effort", "approvalPolicy"}) {
            if (params.contains(setting) && params[setting].is_string()) thread[setting] = params[setting];
        }
        state["threads"][id] = thread;
        save_history(file, state);
        return std::vector<json>{reply(message, with_thread_settings({{"thread", thread_view(id, thread, false)}}, thread))};
    }
    if (method != "thread/resume" && method != "thread/read" && method != "thread/items/list" &&
        method != "thread/turns/list") {
        return std::nullopt;
    }
    const auto thread = state["threads"].find(thread_id);
    if (thread == state["threads"].end()) {
        return std::vector<json>{
            error_reply(message, -32600, "thread not found: " + thread_id, {{"code", "threadNotFound"}})};
    }
    if (method == "thread/resume") {
        return std::vector<json>{reply(
            message,
            with_thread_settings({{"thread", thread_view(thread_id, *thread, !params.value("excludeTurns", false))}},
                                 *thread))};
    }
    if (method == "thread/read") {
        return std::vector<json>{
            reply(message, {{"thread", thread_view(thread_id, *thread, params.value("includeTurns", false))}})};
    }
    if (method == "thread/turns/list") {
        json turns = thread->value("turns", json::array());
        json newest_first = json::array();
        for (auto it = turns.rbegin(); it != turns.rend(); ++it) newest_first.push_back(*it);
        const std::size_t limit = params.value("limit", std::size_t{100});
        json data = json::array();
        for (std::size_t i = 0; i < newest_first.size() && i < limit; ++i) data.push_back(newest_first[i]);
        return std::vector<json>{reply(message, {{"data", std::move(data)}, {"nextCursor", nullptr}})};
    }
    // A turn whose items lag is missing from the first item histories
    // answered after the fake that took it has ended, or the history cannot
    // be read at all, as "lagging_looks" says look by look; from then on the
    // turn is there. Each miss is listed under "lagged", each failed read
    // under "unreadable".
    json listed = *thread;
    bool lagged = false;
    bool unreadable = false;
    if (listed.contains("turns")) {
        json shown = json::array();
        for (json& turn : (*thread)["turns"]) {
            if (turn.contains("lagReceiver") && !alive(turn["lagReceiver"].get<pid_t>())) {
                lagged = true;
                json& looks = turn["lagLooks"];
                if (looks.is_array() && !looks.empty()) {
                    const std::string look = looks.front().is_string() ? looks.front().get<std::string>() : "miss";
                    looks.erase(looks.begin());
                    const char* list = look == "error" ? "unreadable" : "lagged";
                    if (!state.contains(list)) state[list] = json::array();
                    state[list].push_back(turn.value("id", ""));
                    if (look == "error") {
                        unreadable = true;
                        break;
                    }
                    continue;
                }
                turn.erase("lagReceiver");
                turn.erase("lagLooks");
            }
            shown.push_back(turn);
        }
        listed["turns"] = std::move(shown);
    }
    if (lagged) save_history(file, state);
    // As an app-server whose rollout file is still being written, or that
    // is starting, answers.
    if (unreadable) {
        return std::vector<json>{
            error_reply(message, -32603, "failed to read thread " + thread_id + ": rollout file is busy")};
    }
    // Paged as the item histories of the scenario are.
    const json histories = {{"thread_items", {{thread_id, item_history_of(listed)}}}};
    json attempts = json::object();
    auto answer = thread_items_answer(histories, message, attempts);
    if (!answer) return std::nullopt;
    return std::vector<json>{std::move(*answer)};
}

} // namespace tovalo::fakes::codex_app_server
