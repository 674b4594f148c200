/*
 * Drives the workspace file watch commands from end to end: JSON calls go from a fake shell's
 * webviews through the program's dispatcher, real files change in a temporary project, and the
 * emitted events are read back from the shell. The watchers live in state shared by the whole
 * process, so the fixture resets it before and after each test. A test starts its watch before it
 * changes a file, waits for the expected number of events, and then sits out a quiet period to
 * show that no more follow. Some tests call the reservation functions or the start itself, to hold
 * states that a page call passes through too quickly.
 */
#include "commands/filesystem/runtime/file_watcher/file_watcher.hpp"

#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::commands::filesystem::runtime::file_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::IpcAnswer;
using platform::shell::IpcJsonBody;

// The stream is closed on return, so the change is complete before the test goes on. Creating,
// writing and closing may be noticed separately, yet the tests expect one event from them.
void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The watch commands called as the page calls them, from the webviews of a
// fake shell, with a real project folder.
class WorkspaceFileWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_workspace_file_watchers_for_tests();
        // The temporary folder may itself be reached through a link. Expected absolute paths are
        // built from project_, so it has to be the resolved form.
        project_ = fs::canonical(dir_.path()) / "project";
        fs::create_directories(project_ / "src" / "sub");
        fs::create_directories(project_ / "other");
        write_file(project_ / "src" / "main.cpp", "int main() {}");
        // The shell's own folder lies beside the project and not in it, so nothing written there
        // can reach a watcher.
        shell_ = testing::FakeShell::create(dir_.path() / "app");
        shell_->add_window("main");
        shell_->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
    }
    void TearDown() override { reset_workspace_file_watchers_for_tests(); }

    // A call without an answer is reported and replaced by an empty one, so that callers can go on
    // to their own checks.
    IpcAnswer call(std::string label, std::string command, const json& args) {
        auto answer = shell_->call(label, std::move(command), IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(IpcAnswer{});
    }
    IpcAnswer start(const json& args, std::string label = "main") {
        return call(std::move(label), "start_workspace_file_watch_command", args);
    }
    // Starts a watch that must succeed. A start with an id already in use by the same webview
    // replaces the earlier watch.
    json watch_directory(const std::string& id, const std::string& path, std::string label = "main") {
        auto answer = start({{"watchId", id}, {"projectDirectory", project_.string()}, {"path", path},
                             {"targetKind", "directory"}},
                            std::move(label));
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    static std::string message_of(const IpcAnswer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        auto body = json::parse(answer.json);
        // An error without an object body comes back as JSON text, quotes included, so it cannot
        // pass for one of the expected messages.
        return body.is_object() ? body.value("message", std::string()) : body.dump();
    }

    // Takes a fresh copy of the events so far, in the order of their emission. Other events of the
    // program are left out, so counts and positions refer to file changes alone.
    std::vector<testing::ShellEmit> events() const {
        std::vector<testing::ShellEmit> out;
        for (auto& e : shell_->emitted())
            if (e.event == kWorkspaceFileSystemChangedEvent) out.push_back(e);
        return out;
    }
    // Waits at most `bound` for `count` events.
    bool wait_events(std::size_t count, std::chrono::milliseconds bound = 10000ms) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        // More events than asked for are accepted too; expect_no_more_events() has to follow where
        // the exact number matters.
        while (events().size() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Nothing more arrives within a full quiet period and then some.
    void expect_no_more_events(std::size_t seen) const {
        // A change made just before this call is held back for the quiet period, so a shorter
        // sleep could end before its event.
        std::this_thread::sleep_for(kDebounceQuietPeriod + 450ms);
        EXPECT_EQ(events().size(), seen);
    }

    // Members are destroyed in reverse order, so the folder outlives the shell that uses a part of
    // it.
    testing::TempDir dir_;
    fs::path project_;
    std::shared_ptr<testing::FakeShell> shell_;
};

TEST_F(WorkspaceFileWatchTest, IdsAreTrimmedAndBounded) {
    const json base = {{"projectDirectory", project_.string()}, {"path", "src"}, {"targetKind", "directory"}};
    struct Case {
        std::string id;
        std::string message; // empty: accepted
    };
    // The limit includes its bound: 256 bytes pass and 257 do not. An id of blanks only is empty
    // after trimming and counts as missing.
    const std::vector<Case> cases = {
        {"   ", "Validation error: Watch id is required"},
        {std::string(257, 'w'), "Validation error: Watch id exceeds the 256-byte limit"},
        {std::string(256, 'w'), ""},
        {"  spaced id \t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto args = base;
        args["watchId"] = c.id;
        auto answer = start(args);
        if (c.message.empty()) {
            ASSERT_TRUE(answer.ok) << answer.json;
            // The answer carries the trimmed id. The length tells the two accepted cases apart:
            // the one of 256 bytes returns as it was, the other as "spaced id".
            EXPECT_EQ(answer.json, json({{"watchId", std::string(c.id.size() == 256 ? c.id : "spaced id")}}).dump());
        } else {
            EXPECT_EQ(message_of(answer), c.message);
            EXPECT_EQ(json::parse(answer.json)["code"], "VALIDATION_ERROR");
        }
        // Stopping trims and checks the id by the same rules, so the untrimmed text ends the watch
        // that it started.
        auto stopped = call("main", "stop_workspace_file_watch_command", {{"watchId", c.id}});
        if (c.message.empty()) {
            EXPECT_TRUE(stopped.ok);
            EXPECT_EQ(stopped.json, "null");
        } else {
            EXPECT_EQ(message_of(stopped), c.message);
        }
    }
    // Had a stop looked for the untrimmed id, a watcher would be left here.
    EXPECT_EQ(active_workspace_file_watcher_count(), 0u);
    // Stopping what was never started succeeds.
    EXPECT_EQ(call("main", "stop_workspace_file_watch_command", {{"watchId", "never"}}).json, "null");
}

TEST_F(WorkspaceFileWatchTest, LimitsOfActiveWatchersAndStartsInFlight) {
    // Fills the limit exactly, w0 to w31, so the next new id must be refused.
    for (int i = 0; i < 32; ++i) watch_directory("w" + std::to_string(i), "src");
    EXPECT_EQ(active_workspace_file_watcher_count(), 32u);
    auto refused = start({{"watchId", "w32"}, {"projectDirectory", project_.string()}, {"path", "src"},
                          {"targetKind", "directory"}});
    EXPECT_EQ(message_of(refused), "Application error: At most 32 workspace file watchers can be active");
    EXPECT_EQ(json::parse(refused.json)["code"], "APPLICATION_ERROR");
    // A restart of one of them is not a new watcher.
    watch_directory("w7", "src/sub");
    EXPECT_EQ(active_workspace_file_watcher_count(), 32u);
    for (int i = 0; i < 32; ++i) call("main", "stop_workspace_file_watch_command", {{"watchId", "w" + std::to_string(i)}});
    EXPECT_EQ(active_workspace_file_watcher_count(), 0u);

    // Starts that reserved and have not committed count as well.
    const auto generation = register_workspace_file_watcher_window_cleanup(shell_, "main");
    std::vector<std::uint64_t> tokens;
    for (int i = 0; i < 32; ++i) {
        auto token = reserve_active_watcher({"main", "r" + std::to_string(i)}, generation);
        ASSERT_TRUE(token);
        // The token identifies one reservation and is needed to give it back.
        tokens.push_back(*token);
    }
    // Unlike the limit on active watchers, this one makes no exception for a known id: "r0"
    // already has a start in flight and a second one would be the 33rd.
    auto in_flight = reserve_active_watcher({"main", "r0"}, generation);
    ASSERT_FALSE(in_flight);
    EXPECT_EQ(in_flight.error().to_string(),
              "Application error: At most 32 workspace file watcher starts can be in flight");
    // The same refusal must reach the page when the start comes through the dispatcher.
    EXPECT_EQ(message_of(start({{"watchId", "r0"}, {"path", (project_ / "src" / "main.cpp").string()},
                                {"targetKind", "file"}})),
              "Application error: At most 32 workspace file watcher starts can be in flight");
    // All 32 places are still taken, yet the answer is about the webview: the generation is
    // checked before the limit.
    auto stale = reserve_active_watcher({"main", "x"}, generation + 100);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "Application error: The invoking webview is no longer active");
    // Each reservation is returned with its own token. A single start afterwards shows that the
    // places are free, and the count of 1 that none of them became a watcher.
    for (int i = 0; i < 32; ++i) cancel_active_watcher_reservation({"main", "r" + std::to_string(i)}, generation, tokens[i]);
    watch_directory("after", "src");
    EXPECT_EQ(active_workspace_file_watcher_count(), 1u);
}

TEST_F(WorkspaceFileWatchTest, OneWatcherPerIdAndWebview) {
    watch_directory("same", "src");
    watch_directory("same", "src");
    EXPECT_EQ(active_workspace_file_watcher_count(), 1u);
    // A watcher is known by webview and id together, so the same id under another label is a
    // second one.
    watch_directory("same", "src", "session-1");
    EXPECT_EQ(active_workspace_file_watcher_count(), 2u);
    write_file(project_ / "src" / "a.txt");
    // One event for each webview. If the replaced watcher were still running, a third would come.
    ASSERT_TRUE(wait_events(2));
    expect_no_more_events(2);
    // A multiset keeps repeated labels, so two events for "main" would not look like one for each
    // webview.
    std::multiset<std::string> labels;
    for (const auto& e : events()) labels.insert(e.label);
    EXPECT_EQ(labels, (std::multiset<std::string>{"main", "session-1"}));
}

TEST_F(WorkspaceFileWatchTest, ABurstOfChangesBecomesOneEventForTheOwningWebview) {
    // `last` is read before the last write: the watcher cannot have seen it earlier.
    std::chrono::steady_clock::time_point last;
    std::size_t before = 0;
    for (int attempt = 1;; ++attempt) {
        // Taken anew in each try, as an earlier try may have left events of its own.
        before = events().size();
        watch_directory("burst", "src");
        std::chrono::steady_clock::duration longest_gap{};
        // Ten writes go to five names, so each path changes twice and must still be named once.
        for (int i = 0; i < 10; ++i) {
            const auto now = std::chrono::steady_clock::now();
            // The gap runs from just before one write to just before the next, so a slow write and
            // a long sleep both count.
            if (i > 0) longest_gap = std::max(longest_gap, now - last);
            last = now;
            write_file(project_ / "src" / ("f" + std::to_string(i % 5) + ".txt"), std::to_string(i));
            std::this_thread::sleep_for(8ms);
        }
        // A machine that stalled the writer for most of a quiet period made no
        // burst of it: that try proves nothing either way, so it is made again.
        if (longest_gap < kDebounceQuietPeriod / 2 || attempt == 5) break;
        // The failed try has to be over before the next one counts events: the watch is stopped,
        // and the sleep lets anything under way arrive.
        EXPECT_TRUE(call("main", "stop_workspace_file_watch_command", {{"watchId", "burst"}}).ok);
        std::this_thread::sleep_for(kDebounceQuietPeriod + 450ms);
    }
    ASSERT_TRUE(wait_events(before + 1));
    const auto waited = std::chrono::steady_clock::now() - last;
    // Since `last` precedes the write, the measured time can only be longer than the real wait. An
    // event sent before the writes had gone quiet would fall below this bound.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1500ms);
    expect_no_more_events(before + 1);
    // The first event after those of earlier tries is the one for this burst.
    const auto event = events().at(before);
    EXPECT_EQ(event.label, "main");
    auto payload = json::parse(event.payload_json);
    // Keys in their order, paths once each.
    EXPECT_TRUE(event.payload_json.starts_with(R"({"watchId":"burst","targetKind":"directory","targetPath":"src","changedPaths":)"))
        << event.payload_json;
    // Building a set drops repeated paths; equal sizes therefore mean that there were none.
    std::set<std::string> paths(payload["changedPaths"].begin(), payload["changedPaths"].end());
    EXPECT_EQ(paths.size(), payload["changedPaths"].size());
    EXPECT_EQ(paths, (std::set<std::string>{"src/f0.txt", "src/f1.txt", "src/f2.txt", "src/f3.txt", "src/f4.txt"}));
    EXPECT_GT(payload["emittedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST_F(WorkspaceFileWatchTest, OutsideChangesReadsAndStoppedWatchesSendNothing) {
    watch_directory("dir", "src");
    ASSERT_TRUE(start({{"watchId", "file"}, {"projectDirectory", project_.string()}, {"path", "src/main.cpp"},
                       {"targetKind", "file"}})
                    .ok);
    // This file is in the project but outside src, so neither the directory watch nor the file
    // watch may report it.
    write_file(project_ / "other" / "x.txt");
    {
        // The inner block closes the file before the wait starts, so opening, reading and closing
        // are all covered by it.
        std::ifstream in(project_ / "src" / "main.cpp");
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "int main() {}");
    }
    expect_no_more_events(0);

    // A change just before the stop is not reported either.
    write_file(project_ / "src" / "late.txt");
    // The new file's event is still being held back at this moment, and the stop must drop it. The
    // blanks around the id are trimmed here as well.
    EXPECT_EQ(call("main", "stop_workspace_file_watch_command", {{"watchId", " dir "}}).json, "null");
    EXPECT_EQ(call("main", "stop_workspace_file_watch_command", {{"watchId", "file"}}).json, "null");
    expect_no_more_events(0);
    EXPECT_EQ(active_workspace_file_watcher_count(), 0u);
}

TEST_F(WorkspaceFileWatchTest, ManyChangesAskForAFullReload) {
    watch_directory("many", "src");
    // Too many paths for one event: the list is then sent empty, which tells the page to reload
    // everything rather than that nothing changed.
    for (int i = 0; i < 129; ++i) {
        // The unnamed stream creates an empty file and closes it at once.
        std::ofstream(project_ / "src" / ("n" + std::to_string(i)));
    }
    ASSERT_TRUE(wait_events(1));
    // All the files still belong to one burst, so a second event with the rest of them would be
    // wrong.
    expect_no_more_events(1);
    EXPECT_EQ(json::parse(events().front().payload_json)["changedPaths"], json::array());
}

TEST_F(WorkspaceFileWatchTest, DirectoriesMovedInAreWatchedToo) {
    fs::create_directories(dir_.path() / "incoming" / "inner");
    watch_directory("tree", "src");
    fs::rename(dir_.path() / "incoming", project_ / "src" / "moved");
    // Waiting for the move's own event gives the watcher time to take in the new folders, and it
    // keeps the next write out of the same event.
    ASSERT_TRUE(wait_events(1));
    write_file(project_ / "src" / "moved" / "inner" / "new.txt");
    ASSERT_TRUE(wait_events(2));
    // The file lies two levels below the folder that was moved, so the inner folder must be
    // watched as well as the moved one.
    EXPECT_EQ(json::parse(events().back().payload_json)["changedPaths"], json({"src/moved/inner/new.txt"}));
}

TEST_F(WorkspaceFileWatchTest, TargetsAndTheirLabels) {
    fs::create_directories(dir_.path() / "elsewhere");
    write_file(dir_.path() / "elsewhere" / "notes.txt");
    fs::create_directory_symlink(dir_.path() / "elsewhere", project_ / "out-link");
    fs::create_symlink(dir_.path() / "elsewhere" / "notes.txt", project_ / "file-link");
    const std::string project = project_.string();
    struct Case {
        std::string name;
        json args;
        std::string message; // empty: accepted
    };
    // Directories must stay inside the project even when reached through a link, and they need a
    // project at all. A single file has neither limit: it may be linked from elsewhere or be given
    // as an absolute path alone. The NUL case states its length, 5, to keep the bytes after "src".
    const std::vector<Case> cases = {
        {"directory without a project", {{"path", project + "/src"}, {"targetKind", "directory"}},
         "Validation error: Project directory is required"},
        {"directory link out of the project",
         {{"projectDirectory", project}, {"path", "out-link"}, {"targetKind", "directory"}},
         "Security error: Directory watch target must be inside the selected project"},
        {"file link out of the project", {{"projectDirectory", project}, {"path", "file-link"}, {"targetKind", "file"}},
         ""},
        {"absolute file without a project", {{"path", project + "/src/main.cpp"}, {"targetKind", "file"}}, ""},
        {"a directory as a file", {{"projectDirectory", project}, {"path", "src"}, {"targetKind", "file"}},
         "Validation error: Watch target must be a file"},
        {"a file as a directory", {{"projectDirectory", project}, {"path", "src/main.cpp"}, {"targetKind", "directory"}},
         "Validation error: Watch target must be a directory"},
        {"a NUL in the path", {{"projectDirectory", project}, {"path", std::string("src\0x", 5)}, {"targetKind", "file"}},
         "Validation error: Path must not contain NUL characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // All cases share one id, so the accepted ones cannot add up to several watchers.
        args["watchId"] = "t";
        auto answer = start(args);
        if (c.message.empty()) {
            EXPECT_TRUE(answer.ok) << answer.json;
        } else {
            EXPECT_EQ(message_of(answer), c.message);
        }
    }
    auto unknown = start({{"watchId", "k"}, {"path", "x"}, {"targetKind", "folder"}});
    EXPECT_FALSE(unknown.ok);
    // Only the name of the field is looked for, since the rest of the text is not fixed here.
    EXPECT_NE(unknown.json.find("targetKind"), std::string::npos) << unknown.json;

    // Relative and absolute requests, the project root itself, and a file's siblings.
    reset_workspace_file_watchers_for_tests();
    // Nothing from the table may still be watching here, or it would add events to the three
    // expected ones. The watches that follow cover the same folder in three ways, and each must
    // name its paths in the form in which it was asked.
    watch_directory("root", ".");
    watch_directory("abs", project + "/src");
    ASSERT_TRUE(start({{"watchId", "file"}, {"projectDirectory", project}, {"path", "src/main.cpp"},
                       {"targetKind", "file"}})
                    .ok);
    // One new file is a change for all three watches, the file watch included, although main.cpp
    // itself is untouched.
    write_file(project_ / "src" / "sibling.txt");
    ASSERT_TRUE(wait_events(3));
    expect_no_more_events(3);
    std::map<std::string, json> by_id;
    for (const auto& e : events()) {
        auto payload = json::parse(e.payload_json);
        // The three events may come in any order, so they are looked up by watch id.
        by_id[payload["watchId"]] = payload;
    }
    EXPECT_EQ(by_id["root"]["targetPath"], ".");
    EXPECT_EQ(by_id["root"]["changedPaths"], json({"src/sibling.txt"}));
    EXPECT_EQ(by_id["abs"]["targetPath"], project + "/src");
    EXPECT_EQ(by_id["abs"]["changedPaths"], json({project + "/src/sibling.txt"}));
    EXPECT_EQ(by_id["file"]["targetKind"], "file");
    // A file watch reacts to changes beside its file but always names the file itself, never the
    // sibling.
    EXPECT_EQ(by_id["file"]["changedPaths"], json({"src/main.cpp"}));

    // A change in a subdirectory is no change of the file.
    call("main", "stop_workspace_file_watch_command", {{"watchId", "root"}});
    call("main", "stop_workspace_file_watch_command", {{"watchId", "abs"}});
    write_file(project_ / "src" / "sub" / "deep.txt");
    expect_no_more_events(3);
}

TEST_F(WorkspaceFileWatchTest, DestroyedWindowsTakeTheirWatchersAlong) {
    watch_directory("a", "src");
    watch_directory("b", "src");
    watch_directory("a", "src", "session-1");
    // Only the watchers of this label go; "main" has the same id "a" and keeps it.
    shell_->fire_window_destroyed("session-1");
    EXPECT_FALSE(has_active_workspace_file_watcher("session-1", "a"));
    EXPECT_TRUE(has_active_workspace_file_watcher("main", "a"));
    EXPECT_TRUE(has_active_workspace_file_watcher("main", "b"));

    // A new webview under the same label is not touched by the old window's late notice.
    shell_->add_window("session-1");
    // Keeps the number of the window that is about to go, to be used for the late notice below.
    const auto old_generation = register_workspace_file_watcher_window_cleanup(shell_, "session-1");
    shell_->fire_window_destroyed("session-1");
    shell_->add_window("session-1");
    // This start belongs to the new window and so to a newer generation. A clean-up that went by
    // the label alone would remove it.
    watch_directory("a", "src", "session-1");
    clear_workspace_file_watchers_for_destroyed_webview("session-1", old_generation);
    EXPECT_TRUE(has_active_workspace_file_watcher("session-1", "a"));

    // Closing the main window goes the same way.
    EXPECT_FALSE(shell_->fire_close_requested("main"));
    EXPECT_FALSE(has_active_workspace_file_watcher("main", "a"));
    EXPECT_FALSE(has_active_workspace_file_watcher("main", "b"));
    // What is left is the watch of the second "session-1".
    EXPECT_EQ(active_workspace_file_watcher_count(), 1u);
}

// The watch threads end some time after their watchers have left the count, so their number is
// polled and not read once.
bool threads_end_within(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (running_workspace_file_watch_threads() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Skips the dispatcher so that a test can pass before_commit, which runs when the start is
// prepared but not yet entered as active. A start that does not finish in time becomes an ordinary
// error instead of hanging the test.
Result<std::string> start_directly(std::shared_ptr<testing::FakeShell> shell, std::string label,
                                   WorkspaceFileWatchRequest request, std::function<void()> before_commit = {}) {
    auto done = platform::async::block_on(platform::async::Runtime::global(),
                                          start_workspace_file_watch(std::move(shell), std::move(label),
                                                                     std::move(request), std::move(before_commit)),
                                          tovalo::testing::kHangGuard);
    if (!done) return Err(AppError::internal_error("the start did not finish within 10 s"));
    return std::move(*done);
}

TEST_F(WorkspaceFileWatchTest, AWindowDestroyedBeforeTheCommitLeavesNothingBehind) {
    // Threads of earlier tests must be gone first, or the same check after the start would not
    // speak for this one alone.
    ASSERT_TRUE(threads_end_within(3s));
    WorkspaceFileWatchRequest request{"racing", project_.string(), "src", WorkspaceFileWatchTargetKind::Directory};
    // The window goes away at the last moment before the commit, which has to notice this and undo
    // the start.
    auto started = start_directly(shell_, "session-1", request, [this] { shell_->fire_window_destroyed("session-1"); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(),
              "Application error: The invoking webview was destroyed before its file watcher started");
    EXPECT_EQ(active_workspace_file_watcher_count(), 0u);
    // No active watcher is not enough: the thread started for it must end too.
    EXPECT_TRUE(threads_end_within(3s));
    // The label is free for a new webview afterwards.
    shell_->add_window("session-1");
    EXPECT_TRUE(start_directly(shell_, "session-1", request));
}

TEST_F(WorkspaceFileWatchTest, AFailedEmitIsLoggedAndTheWatcherGoesOn) {
    WorkspaceFileWatchRequest request{"ghostly", project_.string(), "src", WorkspaceFileWatchTargetKind::Directory};
    // No window carries this label yet: the first event cannot be delivered.
    platform::log::capture_start();
    // The start is made directly for a label that no window has; it succeeds, and only the sending
    // of the event fails.
    ASSERT_TRUE(start_directly(shell_, "ghost", request));
    write_file(project_ / "src" / "first.txt");
    // The first change's event has gone out, and failed, before the window comes.
    EXPECT_TRUE(testing::eventually([] {
        return platform::log::capture_peek().find("failed to emit workspace file watcher event") != std::string::npos;
    }));
    platform::log::capture_take();
    EXPECT_TRUE(events().empty());
    shell_->add_window("ghost");
    write_file(project_ / "src" / "second.txt");
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events().front().label, "ghost");
    // Only the second change is named: the lost event is neither repeated nor merged into the
    // next.
    EXPECT_EQ(json::parse(events().front().payload_json)["changedPaths"], json({"src/second.txt"}));
}

} // namespace
} // namespace tovalo::commands::filesystem::runtime::file_watcher
