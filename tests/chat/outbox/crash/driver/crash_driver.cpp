// The program as `main` assembles it (shared state, command registration,
// start-up hook, dispatcher), on a data folder of its own and with the
// scripted Codex app-server or Claude host as its agent: it submits queued
// messages through the dispatcher, as the page does, and waits until the
// outbox has delivered them. The crash test runs it as a child, stops it with
// SIGKILL at a named step of the send chain, and runs it again on the same
// folder; the exit test asks it to leave while the first message runs (a
// termination signal or the main window's close) and lets it end as the
// program ends. See README.md beside this file for the options.
#include "app/program.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "platform/sql/sql.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "support/fake_shell.hpp"
#include "utils/seams/step_hook.hpp"
#include "agents/codex/app_server/sidecar_tools.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "chat/outbox/storage/drain_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProfileId = "c0ffee00-0000-4000-8000-00000000c0de";
constexpr std::int64_t kCreatedAtBase = 1700000000000;
constexpr int kExitDelivered = 0;
constexpr int kExitUsage = 2;
constexpr int kExitStuck = 3;
// How long a start waits for the outbox to empty, or for the step it is to
// stop at: only a bound for a hang, which then reports the entries it left.
// Under load a start takes a minute where it takes seconds alone, so this is
// minutes too, yet shorter than the test's own bound for a start (the hang
// guard), which would kill it without that report.
constexpr int kDefaultWaitMs = 150'000;

struct Options {
    fs::path root;
    std::string agent = "codex";
    int messages = 3;
    int from = 1; // the first message submitted
    std::string crash_step;
    int crash_nth = 1;
    int wait_ms = kDefaultWaitMs;
    int timing = 0;
    bool wait_for_kill = false;
    std::string exit_by; // "sigterm", "sigint" or "close": the exit asked while message 1 is under way
    std::string exit_at; // the step whose worker is held while the exit is asked; none: message 1's turn runs
    std::string intent = "automatic";
    bool wait_only = false;
    json history_looks = json::array(); // "miss" or "error", look by look
    fs::path codex_app_server;
    fs::path claude_host;
    fs::path claude_tool;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "outbox_crash_driver: %s\n", problem.c_str());
    std::fflush(stderr);
    std::_Exit(kExitUsage);
}

// "miss,error,miss": the answers of the first looks at "message 1".
json looks_of(const std::string& list) {
    json looks = json::array();
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string look = list.substr(at, end - at);
        if (look != "miss" && look != "error") usage("--history-looks takes miss and error, separated by commas");
        looks.push_back(look);
        at = end + 1;
    }
    return looks;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--root") o.root = value();
        else if (arg == "--agent") o.agent = value();
        else if (arg == "--messages") o.messages = std::stoi(value());
        else if (arg == "--from") o.from = std::stoi(value());
        else if (arg == "--crash-step") o.crash_step = value();
        else if (arg == "--crash-nth") o.crash_nth = std::stoi(value());
        else if (arg == "--wait-ms") o.wait_ms = std::stoi(value());
        else if (arg == "--timing") o.timing = std::stoi(value());
        else if (arg == "--wait-for-kill") o.wait_for_kill = true;
        else if (arg == "--exit-by") o.exit_by = value();
        else if (arg == "--exit-at") o.exit_at = value();
        else if (arg == "--intent") o.intent = value();
        else if (arg == "--wait-only") o.wait_only = true;
        else if (arg == "--history-looks") o.history_looks = looks_of(value());
        else if (arg == "--codex-app-server") o.codex_app_server = value();
        else if (arg == "--claude-host") o.claude_host = value();
        else if (arg == "--claude-tool") o.claude_tool = value();
        else usage("unknown argument " + arg);
    }
    if (o.root.empty()) usage("--root is required");
    if (o.agent != "codex" && o.agent != "claude") usage("--agent is codex or claude");
    if (!o.exit_by.empty() && o.exit_by != "sigterm" && o.exit_by != "sigint" && o.exit_by != "close") {
        usage("--exit-by is sigterm, sigint or close");
    }
    if (!o.exit_by.empty() && o.agent != "codex") usage("--exit-by holds a Codex turn: --agent codex");
    if (!o.exit_at.empty() && o.exit_by.empty()) usage("--exit-at goes with --exit-by");
    if (o.intent != "automatic" && o.intent != "enqueue" && o.intent != "replace-latest") {
        usage("--intent is automatic, enqueue or replace-latest");
    }
    if (o.agent == "codex" && o.codex_app_server.empty()) usage("--codex-app-server is required for codex");
    if (o.agent == "claude" && (o.claude_host.empty() || o.claude_tool.empty())) {
        usage("--claude-host and --claude-tool are required for claude");
    }
    return o;
}

bool g_wait_for_kill = false;

[[noreturn]] void finish(int status, const json& summary) {
    std::cout << summary.dump() << std::endl;
    std::fflush(stdout);
    std::fflush(stderr);
    // A stop planned after a delay must land whenever the work ended: the
    // program then stays up, as it does once its outbox is empty, until it is
    // killed.
    while (g_wait_for_kill) ::pause();
    // Other threads still run: no static destructor may race them.
    std::_Exit(status);
}

void write_text(const fs::path& file, const std::string& text) {
    const fs::path temporary = file.string() + ".tmp";
    std::ofstream(temporary, std::ios::trunc) << text;
    fs::rename(temporary, file);
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

fs::path shell_root(const Options& o) { return o.root / "app"; }
fs::path codex_home(const Options& o) { return shell_root(o) / "data" / "codex" / "profiles" / std::string(kProfileId) / "home"; }
fs::path claude_folder(const Options& o) { return o.root / "claude-fake"; }
fs::path project(const Options& o) { return o.root / "project"; }

// The agent's programs where the program looks for them, and their scenarios;
// the migration rules where the program reads them, beside itself.
void install_agent(const Options& o) {
    fs::create_directories(project(o));
    fs::create_directories(shell_root(o) / "resources");
    fs::copy(fs::path(TOVALO_RESOURCES_DIR) / "migrations", shell_root(o) / "resources" / "migrations",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (o.agent == "codex") {
        const fs::path bin = o.root / "bin";
        fs::create_directories(bin);
        fs::copy_file(o.codex_app_server, bin / "codex-app-server", fs::copy_options::overwrite_existing);
        fs::copy_file("/bin/true", bin / "codex-code-mode-host", fs::copy_options::overwrite_existing);
        tovalo::agents::codex::app_server::sidecar_tools::set_sidecar_candidate_dirs_for_tests({bin});
        tovalo::agents::codex::app_server::sidecar_tools::set_support_root_for_tests(o.root / "support");
        json extensions = json::array();
        for (auto name : tovalo::agents::codex::app_server::transport::process::required_protocol_extensions()) {
            extensions.push_back(std::string(name));
        }
        const json models = {{"data", json::array({{{"model", "gpt-5"},
                                                     {"supportedReasoningEfforts", {{{"reasoningEffort", "high"}}}},
                                                     {"defaultReasoningEffort", "high"},
                                                     {"isDefault", true}}})},
                             {"nextCursor", nullptr}};
        json scenario = {
            {"rules", json::array({{{"method", "initialize"}, {"actions", {{{"reply", {{"protocolExtensions", extensions}}}}}}},
                                   {{"method", "model/list"}, {"actions", {{{"reply", models}}}}},
                                   {{"method", "thread/revert"}, {"actions", {{{"reply", json::object()}}}}}})},
            {"saved_history",
             {{"lagging_items", !o.history_looks.empty()}, {"lagging_text", "message 1"}, {"lagging_looks", o.history_looks}}}};
        // The exit is to find the first message's turn under way.
        if (!o.exit_by.empty()) scenario["saved_history"]["held_text"] = "message 1";
        fs::create_directories(codex_home(o));
        write_text(codex_home(o) / "fake-scenario.json", scenario.dump());
        return;
    }
    const fs::path claude = shell_root(o) / "resources" / "claude";
    fs::create_directories(claude / "host");
    fs::copy_file(o.claude_host, claude / "node", fs::copy_options::overwrite_existing);
    std::ofstream(claude / "host" / "entry.mjs") << "// placeholder host script\n";
    fs::copy_file(o.claude_tool, claude / "claude", fs::copy_options::overwrite_existing);
    fs::create_directories(claude_folder(o));
    ::setenv("TOVALO_FAKE_CLAUDE_DIR", claude_folder(o).c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    const json catalog = {{"models", json::array({{{"value", "sonnet"}, {"supportedEffortLevels", {"low", "high"}}}})}};
    const json no_subagents = {{"ids", json::array()}, {"files", json::array()}, {"runIds", json::array()},
                               {"subagents", json::array()}};
    const json scenario = {
        {"rules", json::array({{{"match", {{"method", "catalog"}}}, {"actions", {{{"answer", {{"result", catalog}}}}}}},
                               {{"match", {{"method", "subagents"}}},
                                {"actions", {{{"answer", {{"result", no_subagents}}}}}}}})},
        {"saved_history",
         {{"lagging", !o.history_looks.empty()}, {"lagging_text", "message 1"}, {"lagging_looks", o.history_looks}}}};
    write_text(claude_folder(o) / "host-scenario.json", scenario.dump());
    write_text(claude_folder(o) / "tool-scenario.json",
               json{{"status", {{"stdout", R"({"loggedIn": true, "email": "driver@example.com"})"}}}}.dump());
}

class Page {
public:
    explicit Page(std::shared_ptr<tovalo::testing::FakeShell> shell) : shell_(std::move(shell)) {}

    std::pair<bool, json> call(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, tovalo::platform::shell::IpcJsonBody{args.dump()}, {},
                                   std::chrono::milliseconds(kDefaultWaitMs));
        if (!answer) return {false, json{{"unanswered", command}}};
        return {answer->ok, json::parse(answer->json, nullptr, false)};
    }

private:
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
};

// The session of the run, created through the dispatcher on the first start.
std::string session_of(const Options& o, Page& page, tovalo::platform::shell::AppHandle& app) {
    const fs::path file = o.root / "driver-session.txt";
    if (auto known = read_text(file); known && !known->empty()) return *known;
    if (o.agent == "codex") {
        auto pool = app.try_state<tovalo::platform::sql::Pool>();
        auto settings = app.try_state<tovalo::db_utils::SettingsRepository>();
        if (!pool || !settings) usage("the database is not registered");
        auto inserted = pool->execute(
            "INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, 'authenticated', 1, 1) "
            "ON CONFLICT DO NOTHING",
            {std::string(kProfileId)});
        if (!inserted) usage("cannot insert the profile: " + inserted.error().to_string());
        if (!settings->set_setting("agent.chat.codex_profile_id", kProfileId)) usage("cannot activate the profile");
    }
    const json data = {{"agent", o.agent},
                       {"projectDirectory", project(o).string()},
                       {"projectRootDirectory", project(o).string()}};
    auto [ok, session] = page.call("create_session_command", {{"sessionData", data}});
    if (!ok || !session.contains("id")) usage("create_session_command failed: " + session.dump());
    const std::string id = session["id"];
    write_text(file, id);
    return id;
}

json submit_request(const Options& o, const std::string& session_id, int k) {
    const std::string text = "message " + std::to_string(k);
    return {{"queueId", "q-" + std::to_string(k)},
            {"operationId", "op-" + std::to_string(k)},
            {"sessionId", session_id},
            {"threadId", nullptr},
            {"userText", text},
            {"promptText", text},
            {"attachments", json::array()},
            {"expectedChatSettings", nullptr},
            {"speedMode", "standard"},
            {"accessMode", nullptr},
            {"createdAt", kCreatedAtBase + k},
            {"updatedAt", kCreatedAtBase + k},
            {"intent", o.intent},
            {"sendMode", o.intent == "replace-latest" ? "interrupt-running" : "queue"},
            {"expectedActiveRunId", nullptr},
            {"source", "composer"}};
}

// Every message is submitted on every start, as a page that never heard the
// answer would submit it again: the repeats must converge.
json submit_all(const Options& o, Page& page, const std::string& session_id) {
    json refusals = json::array();
    for (int k = o.from; k <= o.messages; ++k) {
        auto [ok, answer] = page.call("chat_outbox_submit_command", {{"request", submit_request(o, session_id, k)}});
        if (!ok) refusals.push_back({{"message", k}, {"answer", answer}});
        tovalo::utils::seams::reached_step("driver.submitted");
    }
    return refusals;
}

// Whether every entry waits for the user: queued without auto-drain, as an
// entry whose delivery could not be confirmed is held. Nothing sends them.
bool all_held(const json& entries) {
    return std::all_of(entries.begin(), entries.end(), [](const json& entry) {
        return entry.value("status", "") == "queued" && !entry.value("autoDrain", true);
    });
}

// Loads the outbox as the page polls it until it is empty, or holds only
// entries that wait for the user; the entries left when the wait ends. A
// start with a planned stop waits here for it: the stop ends the process,
// and an outbox that empties first ends the wait as the plan's failure.
json wait_for_empty_outbox(const Options& o, Page& page, const std::string& session_id) {
    const auto end = Clock::now() + std::chrono::milliseconds(o.wait_ms);
    json entries = json::array();
    while (Clock::now() < end) {
        auto [ok, loaded] = page.call("chat_outbox_load_command", {{"appSessionId", session_id}});
        if (ok && loaded.contains("entries")) {
            entries = loaded["entries"];
            if (all_held(entries)) return entries;
        }
        std::this_thread::sleep_for(50ms);
    }
    return entries;
}

// The steps' times in milliseconds from the driver's start, kept by the hook.
struct StepTimes {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> at;
    Clock::time_point origin = Clock::now();

    void note(std::string_view step) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
        std::lock_guard lock(mutex);
        at[std::string(step)].push_back(ms);
    }
    std::vector<double> of(const std::string& step) {
        std::lock_guard lock(mutex);
        return at[step];
    }
};

// The one worker the exit test holds in a send: it stays at its step until
// the exit waits for the sends under way, as the exit must before it ends the
// runtime, or until the exit handlers run, which an exit that went on without
// waiting reaches with the send still under way. Leaked: the exit handlers
// use it.
class HeldSend {
public:
    static HeldSend& instance() {
        static auto* const held = new HeldSend();
        return *held;
    }

    // On the worker at the step; only the first that comes is held.
    void hold() {
        std::unique_lock lock(mutex_);
        if (taken_) return;
        taken_ = true;
        woken_.wait(lock, [this] { return exit_waits_ || handlers_run_; });
    }
    // The exit waits for the sends under way: no worker is held from now on.
    void exit_waits() {
        std::lock_guard lock(mutex_);
        exit_waits_ = true;
        woken_.notify_all();
    }
    // At the exit handlers: whether the exit waited for the sends under way.
    // The worker, if held, goes on.
    bool release_at_the_exit_handlers() {
        std::lock_guard lock(mutex_);
        handlers_run_ = true;
        woken_.notify_all();
        return exit_waits_;
    }

private:
    HeldSend() = default;

    std::mutex mutex_;
    std::condition_variable woken_;
    bool taken_ = false;
    bool exit_waits_ = false;
    bool handlers_run_ = false;
};

constexpr int kExitSendOutlivedTheExit = 4;

// Registered first in main, so that it runs once the state made during the
// run is destroyed. When the exit never waited for the sends under way, the
// held one (which cannot have ended) finishes among that state, as a send
// the exit went on without would: whatever it touches, the sanitizers
// report; if it gets through, the status says that it was there.
void when_the_exit_handlers_run() {
    if (HeldSend::instance().release_at_the_exit_handlers()) return;
    std::fprintf(stderr, "outbox_crash_driver: the exit handlers run, and the exit never waited for the sends\n");
    std::fflush(stderr);
    const auto end = Clock::now() + 20s;
    while (tovalo::chat::outbox::storage::drain_state::any_send_under_way() && Clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    std::_Exit(kExitSendOutlivedTheExit);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The timing mode: `count` messages queued at once, then `count` more each
// submitted once the one before has left the outbox.
[[noreturn]] void time_sends(const Options& o, Page& page, const std::string& session_id, StepTimes& times) {
    const auto now_ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - times.origin).count(); };
    const double queued_at = now_ms();
    for (int k = 1; k <= o.timing; ++k) {
        page.call("chat_outbox_submit_command", {{"request", submit_request(o, session_id, k)}});
    }
    json left = wait_for_empty_outbox(o, page, session_id);
    const auto starts = times.of("ledger.sending");
    std::vector<double> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);

    std::vector<double> latencies;
    for (int k = o.timing + 1; k <= 2 * o.timing; ++k) {
        const std::size_t before = times.of("ledger.sending").size();
        const double submitted = now_ms();
        page.call("chat_outbox_submit_command", {{"request", submit_request(o, session_id, k)}});
        while (times.of("ledger.sending").size() == before) std::this_thread::sleep_for(1ms);
        latencies.push_back(times.of("ledger.sending")[before] - submitted);
        left = wait_for_empty_outbox(o, page, session_id);
    }
    finish(left.empty() ? kExitDelivered : kExitStuck,
           {{"queued", o.timing},
            {"first_turn_start_ms", starts.empty() ? 0 : starts.front() - queued_at},
            {"median_gap_between_turn_starts_ms", median(gaps)},
            {"median_submit_to_turn_start_ms", median(latencies)},
            {"left", left}});
}

// The termination signals, blocked in every thread from the start of main
// and taken by one thread, which hands them to the main thread as the
// desktop shell's main loop does.
class SignalWatch {
public:
    static sigset_t watched() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        return set;
    }
    static void block() {
        const sigset_t set = watched();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    SignalWatch() {
        thread_ = std::thread([this] {
            const sigset_t set = watched();
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) continue;
                if (stopping_.load()) return;
                pending_.store(signal);
            }
        });
    }
    ~SignalWatch() {
        stopping_.store(true);
        pthread_kill(thread_.native_handle(), SIGHUP);
        thread_.join();
    }
    // The signal that came since the last call, or 0.
    int take() { return pending_.exchange(0); }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<int> pending_{0};
    std::thread thread_;
};

// The step at which the exit is asked: the first message's turn runs (the
// app-server holds it open), or a worker holds at --exit-at's step.
std::string exit_step(const Options& o) { return o.exit_at.empty() ? "agent.received" : o.exit_at; }

// The step whose worker is held until the exit waits for it: the one that
// finishes the turn the exit cut, or --exit-at's.
std::string held_step(const Options& o) {
    return o.exit_at.empty() ? "codex send: finishing a failed turn" : o.exit_at;
}

// The exit asked while "message 1" is under way: once its step is reached the
// driver writes {"exit_now": true}, then the exit comes (the test's signal,
// or the main window's close here), the page saves at once, and the shell's
// status is the driver's when the program lets the exit go through.
int exit_while_the_first_is_under_way(const Options& o, Page& page, tovalo::testing::FakeShell& shell,
                                      const std::string& session_id, StepTimes& times) {
    SignalWatch signals;
    (void)submit_all(o, page, session_id);
    const auto end = Clock::now() + std::chrono::milliseconds(o.wait_ms);
    while (times.of(exit_step(o)).empty()) {
        if (Clock::now() > end) usage("the first message did not reach " + exit_step(o));
        std::this_thread::sleep_for(5ms);
    }
    std::cout << json{{"exit_now", true}, {"session", session_id}}.dump() << std::endl;
    if (o.exit_by == "close") shell.fire_close_requested("main");
    std::set<std::string> answered;
    while (Clock::now() < end) {
        if (const int signal = signals.take()) shell.fire_termination_signal(signal);
        for (const auto& emitted : shell.emitted()) {
            if (emitted.event != "app-will-close") continue;
            const json asked = json::parse(emitted.payload_json, nullptr, false);
            const std::string id = asked.is_object() ? asked.value("requestId", "") : "";
            if (!answered.insert(id).second) continue;
            shell.deliver_page_event("main", "app-close-session-save-acknowledged",
                                     json{{"requestId", id}, {"saved", true}}.dump());
        }
        if (auto status = shell.exited_with()) return *status;
        std::this_thread::sleep_for(5ms);
    }
    usage("the program did not exit");
}

int drive(tovalo::platform::shell::DesktopShellSetup setup, const Options& o, StepTimes& times) {
    auto shell = tovalo::testing::FakeShell::create(shell_root(o));
    shell->add_window("main");
    setup.register_state(*shell);
    shell->install_handlers(std::move(setup.handlers));
    if (auto started = setup.setup_hook(shell); !started) usage("start-up failed: " + started.error().to_string());
    Page page(shell);
    const std::string session_id = session_of(o, page, *shell);
    if (o.timing > 0) time_sends(o, page, session_id, times);
    if (!o.exit_by.empty()) return exit_while_the_first_is_under_way(o, page, *shell, session_id, times);
    const json refusals = o.wait_only ? json::array() : submit_all(o, page, session_id);
    const json left = wait_for_empty_outbox(o, page, session_id);
    finish(left.empty() ? kExitDelivered : kExitStuck, {{"session", session_id}, {"refused", refusals}, {"left", left}});
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (!options.exit_by.empty()) {
        std::atexit(when_the_exit_handlers_run);
        // Before any thread starts, so that only the watch takes them.
        SignalWatch::block();
    }
    g_wait_for_kill = options.wait_for_kill;
    install_agent(options);
    // Leaked: a worker may still reach a step while the exit handlers run.
    static StepTimes& times = *new StepTimes();
    const std::string crash_step = options.crash_step;
    const int crash_nth = options.crash_nth;
    std::atomic<int> reached{0};
    const std::string held = options.exit_by.empty() ? std::string() : held_step(options);
    tovalo::utils::seams::ScopedStepHookForTests hook([&, crash_step, crash_nth, held](std::string_view step) {
        times.note(step);
        if (step == "shutdown: waiting for the sends under way") HeldSend::instance().exit_waits();
        if (!held.empty() && step == held) HeldSend::instance().hold();
        if (crash_step.empty() || step != crash_step) return;
        if (reached.fetch_add(1) + 1 != crash_nth) return;
        std::fprintf(stderr, "outbox_crash_driver: crashing at %s\n", crash_step.c_str());
        std::fflush(stderr);
        ::kill(::getpid(), SIGKILL);
    });

    tovalo::app::RunOptions run;
    run.remote_dispatchers = tovalo::remote_api::handlers::program_namespace_dispatchers();
    run.run_shell = [&options](tovalo::platform::shell::DesktopShellSetup setup) {
        return drive(std::move(setup), options, times);
    };
    const char* const args[] = {"outbox_crash_driver"};
    return tovalo::app::program_main(std::span<const char* const>(args, 1), std::move(run));
}
