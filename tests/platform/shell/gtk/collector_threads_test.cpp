// JavaScriptCore's collector threads under the leak check. LeakSanitizer
// does not scan a thread that has the id of a thread of the process that
// ended: AddressSanitizer keeps each ended thread in its registry under its
// id and finds that one first. Once the ids have come round (a busy machine
// starts tens of thousands of processes while a suite runs), what only such
// a thread refers to is reported. The collector's threads end when idle and
// start again with a later collection, so in a long run of the shell they
// take reused ids sooner or later (the shell's entries run in namespaces of
// their own, where ids never come round; the program does not). Here the
// ids come round at once: the shell runs in a process id namespace of its
// own, where it ends threads and sets the namespace's last id back before
// the first of them, so that the threads started after that take the ended
// threads' ids.
#include "platform/shell/gtk/shell_harness.hpp"
#include "platform/shell/gtk/shell_test_app.hpp"
#include "platform/process/child.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tovalo::testing::shell {

namespace {

namespace fs = std::filesystem;

// More than the threads and processes that the shell, its web processes and
// the collectors start while the page's calls are answered, so that each
// takes an ended thread's id.
constexpr int kEndedThreads = 1024;

struct IdRange {
    pid_t first;
    pid_t last;
};

// Ends kEndedThreads threads one after the other, then sets the namespace's
// last process id just below the first of them: the ids given out next are
// theirs. Only as the first process of a namespace of its own, whose ids
// nothing else takes.
std::optional<IdRange> give_the_next_threads_ended_threads_ids() {
    if (::getpid() != 1) return std::nullopt;
    IdRange ended{0, 0};
    for (int i = 0; i < kEndedThreads; ++i) {
        pid_t id = 0;
        std::thread([&id] { id = ::gettid(); }).join();
        if (i == 0) ended.first = id;
        ended.last = id;
    }
    std::ofstream last_id("/proc/sys/kernel/ns_last_pid");
    last_id << ended.first - 1;
    last_id.flush();
    if (!last_id) return std::nullopt;
    return ended;
}

// The threads of this process that run now with an id in `ended`.
int threads_with_ids_in(const IdRange& ended) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t id = std::stoi(task.path().filename().string());
        if (id >= ended.first && id <= ended.last) ++count;
    }
    return count;
}

} // namespace

int collect_while_answering_the_page() {
    if (::getpid() != 1) {
        std::fprintf(stderr, "not the first process of a process id namespace of its own\n");
        return 2;
    }
    ShellHarness harness;
    std::optional<IdRange> ended;
    harness.commands["end_threads"] = [&ended](const std::shared_ptr<Shell>&, IpcCall& call) {
        ended = give_the_next_threads_ended_threads_ids();
        call.responder.resolve(ended.has_value());
    };
    // {"size": n} is answered with n letters: the answer's string is made
    // in JavaScriptCore's heap of this process as the shell replies.
    harness.commands["letters_command"] = [](const std::shared_ptr<Shell>&, IpcCall& call) {
        const auto* body = std::get_if<platform::shell::IpcJsonBody>(&call.body);
        const auto size = body ? nlohmann::json::parse(body->json).value("size", std::size_t{0}) : 0;
        call.responder.resolve(std::string(size, 'x'));
    };
    std::optional<std::string> total;
    int taken = 0;
    const int status = harness.run([&](Shell& shell) {
        if (!harness.wait_for([&] { return main_visible(shell); }, kHangGuard)) return;
        // Answers of a megabyte each fill JavaScriptCore's heap in this
        // process, which collects as the shell replies, with helpers that
        // mark in parallel. The display's refresh thread runs from the
        // page's first animation frame on: started before the ids are set
        // back, it keeps its own.
        total = harness.page_call(shell, "main", R"JS(
            await new Promise((frame) => requestAnimationFrame(frame));
            if (!await window.__TOVALO__.invoke('end_threads')) return 'no ids of ended threads';
            let total = 0;
            for (let i = 0; i < 16; ++i)
                total += (await window.__TOVALO__.invoke('letters_command', { size: 1 << 20 })).length;
            return total;
        )JS",
                                  kHangGuard);
        if (ended) taken = threads_with_ids_in(*ended);
    });
    if (total != std::to_string(16 << 20)) {
        std::fprintf(stderr, "the page's calls ended with %s\n", total ? total->c_str() : "no answer");
        return 3;
    }
    // Else no thread started after the ids were set back (the collector's
    // ran before), and the leak check had none to miss.
    if (taken == 0) {
        std::fprintf(stderr, "no thread took the id of an ended thread\n");
        return 4;
    }
    return status;
}

namespace {

TEST(GtkShellLeakCheck, CollectorThreadsWithTheIdsOfEndedThreadsLeaveNothingReported) {
    // Data folders of its own: the webviews of this process keep theirs.
    const TempDir folders;
    std::vector<std::string> args{"--pid", "--fork", "--mount-proc", "--kill-child"};
    // Without privileges the namespaces need a user namespace of their own.
    if (::geteuid() != 0) args.insert(args.begin(), {"--user", "--map-root-user"});
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.push_back("--collector-threads");
    auto command = platform::process::Command("unshare").args(std::move(args));
    for (const char* folder : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
        command.env(folder, (folders.path() / folder).string());
    // JavaScriptCore's own settings: collections only when the page's calls
    // bring them, whatever the run sets (JSC_collectContinuously keeps the
    // collector's threads busy from the start, so none would start later).
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view entry(*variable);
        if (entry.starts_with("JSC_")) command.env_remove(std::string(entry.substr(0, entry.find('='))));
    }
    auto output = platform::process::run(command, kHangGuard);
    ASSERT_TRUE(output) << output.error().to_string();
    const std::string& report = output->stderr_bytes;
    EXPECT_EQ(output->status.code, 0) << output->status.to_string() << "\n" << report;
    EXPECT_EQ(report.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << report;
}

} // namespace
} // namespace tovalo::testing::shell
