#include "platform/async/runtime.hpp"
#include "platform/process/async_child.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/process/landlock.hpp"
#include "platform/process/search_path.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <expected>
#include <functional>
#include <future>
#include <thread>

namespace tovalo::platform::process {
namespace {

using namespace std::chrono_literals;
using testing::process_ended;
using testing::process_gone;
using testing::read_pid_file;
using testing::kHangGuard;
using testing::run_async;

Command sh(std::string script) { return Command("sh").args({"-c", std::move(script)}); }

TEST(ProcessRun, CapturesOutputAndExitStatus) {
    struct Case {
        std::string script;
        ExitStatus status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"echo hello; echo oops >&2", {0, {}, false}, "hello\n", "oops\n"},
        {"exit 3", {3, {}, false}, "", ""},
        {"kill -KILL $$", {{}, SIGKILL, false}, "", ""},
    };
    for (const auto& c : cases) {
        auto r = run(sh(c.script), kHangGuard);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, c.status) << c.script;
        EXPECT_EQ(r->stdout_bytes, c.out);
        EXPECT_EQ(r->stderr_bytes, c.err);
    }
    EXPECT_EQ((ExitStatus{{}, SIGKILL, false}).to_string(), "signal: 9 (SIGKILL)");
    EXPECT_EQ((ExitStatus{3, {}, false}).to_string(), "exit status: 3");
}

TEST(ProcessRun, ArgumentsAreNeverInterpretedByAShell) {
    auto r = run(Command("printf").args({"%s|", "a b", "$(echo no)", "; rm -rf x"}), kHangGuard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "a b|$(echo no)|; rm -rf x|");
}

TEST(ProcessRun, EnvironmentAndWorkingDirectory) {
    testing::TempDir dir;
    setenv("TOVALO_PROC_TEST_INHERITED", "yes", 1);
    auto r = run(sh("pwd; echo \"$FOO|$TOVALO_PROC_TEST_INHERITED\"").current_dir(dir.path()).env("FOO", "bar"), kHangGuard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\nbar|yes\n");

    auto removed = run(sh("echo \"[$TOVALO_PROC_TEST_INHERITED]\"").env_remove("TOVALO_PROC_TEST_INHERITED"), kHangGuard);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->stdout_bytes, "[]\n");

    auto cleared = run(Command("/bin/sh").args({"-c", "env"}).env_clear().env("ONLY", "1"), kHangGuard);
    ASSERT_TRUE(cleared);
    EXPECT_NE(cleared->stdout_bytes.find("ONLY=1"), std::string::npos);
    EXPECT_EQ(cleared->stdout_bytes.find("TOVALO_PROC_TEST_INHERITED"), std::string::npos);
    unsetenv("TOVALO_PROC_TEST_INHERITED");
}

// Entered by the descriptor: the child starts in the folder that was opened
// even after its path was given to a link elsewhere.
TEST(ProcessRun, WorkingDirectoryByDescriptor) {
    testing::TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(root / "opened");
    std::filesystem::create_directories(root / "elsewhere");
    const UniqueFd folder(::open((root / "opened").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::filesystem::rename(root / "opened", root / "moved");
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "opened");
    auto r = run(sh("pwd -P").current_dir(root / "unused").current_dir_of(folder.get()), kHangGuard);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stdout_bytes, (root / "moved").string() + "\n");
}

TEST(ProcessRun, WritesInput) {
    std::string big(300000, 'x');
    auto r = run(Command("cat"), 5s, big + "end");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, big + "end");
}

TEST(ProcessRun, FullStderrDoesNotStallStdout) {
    // 1 MiB to stderr before stdout finishes: far beyond a pipe's buffer.
    auto r = run(sh("head -c 1048576 /dev/zero >&2; echo done"), kHangGuard);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stdout_bytes, "done\n");
    EXPECT_EQ(r->stderr_bytes.size(), 1048576u);
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
    // The command does not ask for a group of its own: a bounded run gives it one.
    testing::TempDir dir;
    auto marker = dir.path() / "late";
    auto r = run(sh("(sleep 30; touch " + marker.string() + ") & echo $! > " + (dir.path() / "bg").string() +
                    "; echo $$ > " + (dir.path() / "pid").string() + "; exec sleep 30"),
                 1500ms);
    ASSERT_FALSE(r);
    // The limit ended it, not the child's own 30 s.
    EXPECT_EQ(r.error().to_string(), "IO error: sh timed out after 1.5 seconds");
    auto pid = read_pid_file(dir.path() / "pid", 0ms);
    auto bg = read_pid_file(dir.path() / "bg", 0ms);
    ASSERT_TRUE(pid && bg);
    EXPECT_TRUE(process_gone(*pid)) << "the child was not reaped";
    EXPECT_TRUE(process_ended(*bg, kHangGuard)) << "the background job of the group survived";
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRun, DescendantHoldingThePipeDoesNotBlockTheResult) {
    // The descendant holds the pipe far longer than the run's limit: a run
    // that waited for the pipe's end would fail at the limit instead.
    testing::TempDir dir;
    const auto holder_file = dir.path() / "holder";
    auto r = run(sh("echo out; sleep 60 & echo $! > " + holder_file.string()).process_group(true), 30s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->stdout_bytes, "out\n");
    if (auto holder = read_pid_file(holder_file, kHangGuard)) {
        ::kill(*holder, SIGKILL);
        EXPECT_TRUE(process_ended(*holder, kHangGuard));
    }

    // A descendant that floods the pipe after the child ended cannot hold the
    // run: it dies of SIGPIPE once the pipe is closed, and the run returns.
    const auto flood_file = dir.path() / "flood";
    auto flooded = run(sh("yes & echo $! > " + flood_file.string() + "; sleep 0.2").process_group(true), kHangGuard);
    ASSERT_TRUE(flooded) << flooded.error().to_string();
    auto flood = read_pid_file(flood_file, kHangGuard);
    ASSERT_TRUE(flood);
    EXPECT_TRUE(process_ended(*flood, kHangGuard));
}

// A run that ends with its caller, on a job of the blocking pool whose
// awaiting call is dropped (a time limit passes): the child and what it
// started are killed and the pool's thread is free again at once, not at the
// run's own limit; a job still queued when its call was dropped starts no
// child at all.
TEST(ProcessRun, ARunThatEndsWithItsCallerIsKilledWhenTheCallIsDropped) {
    async::Runtime rt(async::Runtime::Options{.worker_threads = 1, .blocking_threads = 1, .clock = nullptr});
    testing::TempDir dir;
    const auto file = [&](std::string name) { return (dir.path() / name).string(); };
    const auto call = [&](std::string script) {
        Command command = sh(std::move(script));
        command.ends_with_caller(true);
        return async::spawn_blocking(rt, [command] { return run(command, 300s); });
    };
    // The pool's one thread runs the first; the second waits its turn, and
    // its call is dropped first, so that the thread the first one frees
    // finds it already given up. A child started all the same would be let
    // end its work before the run looks at it.
    std::atomic<int> started_runs = 0;
    ScopedRunStartHookForTests let_it_work([&](const Child& child) {
        if (started_runs.fetch_add(1) > 0) (void)poll_readable(child.pidfd(), 10s);
    });
    auto running = testing::start(rt, async::timeout(5s, call("sleep 300 & echo $! > " + file("bg") +
                                                                  "; echo $$ > " + file("pid") + "; wait")));
    auto queued = testing::start(rt, async::timeout(3s, call("echo $$ > " + file("late"))));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(running.wait() && queued.wait());
    EXPECT_FALSE(running.take());
    EXPECT_FALSE(queued.take());
    auto pid = read_pid_file(dir.path() / "pid", 0ms);
    auto bg = read_pid_file(dir.path() / "bg", 0ms);
    ASSERT_TRUE(pid && bg);
    EXPECT_TRUE(process_gone(*pid, kHangGuard)) << "the dropped call's child still runs";
    EXPECT_TRUE(process_ended(*bg, kHangGuard)) << "what the child started still runs";
    EXPECT_TRUE(testing::eventually([&] { return rt.blocking_pool().idle_threads() == rt.blocking_pool().threads(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "late")) << "a job its dropped call left queued started its child";
}

TEST(ProcessSpawn, MissingProgramIsAnError) {
    auto r = Child::spawn(Command("/nonexistent/tovalo-no-such-program"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
    EXPECT_EQ(r.error().detail(), "No such file or directory");
    auto bare = run(Command("tovalo-no-such-program-on-path"), 1s);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().detail(), "No such file or directory");
}

TEST(ProcessSpawn, BareNamesUseTheProvidedSearchPath) {
    testing::TempDir dir;
    const auto bin = dir.path() / "login-bin";
    std::filesystem::create_directories(bin);
    const auto write = [&](const std::filesystem::path& file, std::filesystem::perms perms) {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\necho \"found $PATH\"\n", f);
        std::fclose(f);
        std::filesystem::permissions(file, perms);
    };
    write(bin / "tovalo-probe", std::filesystem::perms::owner_all);
    write(bin / "tovalo-not-executable", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string login_path = bin.string() + ":/usr/bin:/bin";

    // The reader is slow: callers wait for it instead of taking the old PATH.
    provide_search_path([login_path] {
        std::this_thread::sleep_for(200ms);
        return std::optional<std::string>(login_path);
    });
    EXPECT_EQ(search_path(), login_path);

    auto found = run(Command("tovalo-probe"), kHangGuard);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->stdout_bytes, "found " + login_path + "\n");

    // A PATH the command sets itself wins, for the lookup and the child.
    auto own = run(Command("tovalo-probe").env("PATH", "/usr/bin:/bin"), kHangGuard);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().detail(), "No such file or directory");

    auto denied = run(Command("tovalo-not-executable"), kHangGuard);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().detail(), "Permission denied");

    // Without a value from the reader the program's own PATH holds again.
    provide_search_path([] { return std::optional<std::string>(); });
    EXPECT_EQ(search_path(), std::string(std::getenv("PATH")));
    EXPECT_FALSE(run(Command("tovalo-probe"), kHangGuard));
}

TEST(ProcessSpawn, ChildInheritsNoDescriptorOfOurs) {
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto r = run(sh(fmt::format("if [ -e /proc/self/fd/{} ]; then echo open; else echo closed; fi", leaked)), kHangGuard);
    ::close(leaked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "closed\n");
}

TEST(ProcessSpawn, ChildStartsWithDefaultSigpipe) {
    // We ignore SIGPIPE; the child must not inherit that.
    auto ign = run(Command("grep").args({"SigIgn", "/proc/self/status"}), kHangGuard);
    ASSERT_TRUE(ign);
    // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
    auto mask = std::stoull(ign->stdout_bytes.substr(ign->stdout_bytes.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessChild, WriteToADeadChildIsAnErrorNotACrash) {
    auto child = Child::spawn(Command("true").stdin_mode(Stdio::Pipe));
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(child->wait_for(kHangGuard).value().has_value());
    std::string data(100000, 'x');
    errno = 0;
    EXPECT_LT(::write(in.get(), data.data(), data.size()), 0);
    EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessChild, WaitIsBoundedAndTerminateEscalates) {
    auto child = Child::spawn(
        sh("trap '' TERM; echo ready; sleep 30").process_group(true).stdout_mode(Stdio::Pipe).kill_on_drop(true));
    ASSERT_TRUE(child);
    // Signal only once the shell has installed its trap.
    auto out = child->take_stdout();
    ASSERT_TRUE(poll_readable(out.get(), kHangGuard).value());
    char buf[16];
    ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);
    auto early = child->wait_for(100ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    // The trap ignores SIGTERM: only the kill after the grace ends it, well
    // before its own 30 s.
    auto st = child->terminate(300ms);
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(child->status(), *st);
}

TEST(ProcessChild, TerminateStopsAPoliteChildWithSigterm) {
    auto child = Child::spawn(Command("sleep").arg("30").kill_on_drop(true));
    ASSERT_TRUE(child);
    auto st = child->terminate(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
}

TEST(ProcessChild, NeverReapsChildrenThatAreNotOurs) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(7);
    usleep(50'000);
    auto r = run(Command("true"), kHangGuard);
    ASSERT_TRUE(r);
    { auto dropped = Child::spawn(Command("true")); }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcessChild, DroppedKillOnDropChildIsKilled) {
    pid_t pid;
    {
        auto child = Child::spawn(Command("sleep").arg("30").kill_on_drop(true));
        ASSERT_TRUE(child);
        pid = child->id();
    }
    // The background reaper collects it shortly after the kill.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) usleep(20'000);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(AsyncProcess, OutputReadsBothStreamsTogether) {
    auto r = run_async(output(sh("head -c 1048576 /dev/zero >&2; echo done; exit 4")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status.code, 4);
    EXPECT_EQ(r->stdout_bytes, "done\n");
    EXPECT_EQ(r->stderr_bytes.size(), 1048576u);
}

TEST(AsyncProcess, OutputWithInputAndMissingProgram) {
    auto r = run_async(output(Command("cat"), std::string(200000, 'y')));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes.size(), 200000u);
    auto missing = run_async(output(Command("/nonexistent/program")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "No such file or directory");
}

TEST(AsyncProcess, StreamsAndBoundedWaitAndTerminate) {
    auto r = run_async([]() -> AsyncTask<Result<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto child = CO_TRY(AsyncChild::spawn(
            ex, sh("trap '' TERM; read line; echo \"got $line\"; sleep 30")
                    .stdin_mode(Stdio::Pipe)
                    .stdout_mode(Stdio::Pipe)
                    .process_group(true)
                    .kill_on_drop(true)));
        auto wrote = co_await write_all(*child->stdin_pipe(), "ping\n");
        if (!wrote) co_return Err(wrote.error());
        std::string line;
        char buf[64];
        while (line.find('\n') == std::string::npos) {
            auto n = co_await child->stdout_pipe()->async_read_some(boost::asio::buffer(buf),
                                                                    boost::asio::use_awaitable);
            line.append(buf, n);
        }
        auto early = co_await child->wait_for(100ms);
        if (!early) co_return Err(early.error());
        if (early->has_value()) co_return Err(AppError::internal_error("ended too early"));
        auto st = co_await child->terminate(200ms);
        if (!st) co_return Err(st.error());
        co_return line + st->to_string();
    }());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "got ping\nsignal: 9 (SIGKILL)");
}

// A child that outlives any sensible limit; it writes the process ids of a
// background job and of itself (in that order) into `dir`.
Command stubborn_child(const std::filesystem::path& dir) {
    return sh("sleep 30 & echo $! > " + (dir / "bg").string() + "; echo $$ > " + (dir / "pid").string() +
              "; exec sleep 30");
}

TEST(AsyncProcess, ATimeLimitOnOutputReportsElapsedAndLeavesNoChild) {
    // Both on a private single-threaded context and on the shared multi-threaded runtime.
    for (bool shared_runtime : {false, true}) {
        testing::TempDir dir;
        auto limited = async::timeout(1500ms, output(stubborn_child(dir.path())));
        std::expected<Result<Output>, async::Elapsed> r;
        if (shared_runtime) {
            auto done = async::block_on(async::Runtime::global(), std::move(limited), kHangGuard);
            ASSERT_TRUE(done) << "the time limit did not end the run";
            r = std::move(*done);
        } else {
            r = run_async(std::move(limited));
        }
        ASSERT_FALSE(r) << "came back as a value: " << (r->has_value() ? std::string("success") : r->error().to_string());
        EXPECT_EQ(r.error(), async::Elapsed{1500ms});
        auto pid = read_pid_file(dir.path() / "pid", 0ms);
        auto bg = read_pid_file(dir.path() / "bg", 0ms);
        ASSERT_TRUE(pid && bg);
        // Killed and reaped before the time limit answered.
        EXPECT_TRUE(process_gone(*pid)) << (shared_runtime ? "shared runtime" : "private context");
        EXPECT_TRUE(process_ended(*bg, kHangGuard)) << "the group's background job survived";
    }
}

TEST(AsyncProcess, ACancelledWaitIsACancellationNotAnError) {
    auto r = run_async([]() -> AsyncTask<Result<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto child = CO_TRY(AsyncChild::spawn(ex, Command("sleep").arg("30").kill_on_drop(true)));
        auto waited = co_await async::timeout(200ms, child->wait());
        std::string text = waited ? "wait ended" : waited.error().message();
        auto st = co_await child->terminate(5s);
        if (!st) co_return Err(st.error());
        co_return text + ", then " + st->to_string();
    }());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "deadline of 200 milliseconds elapsed, then signal: 15 (SIGTERM)");
}

// Tasks on the shared multi-threaded runtime that wait for, wait a while for,
// and terminate one child at the same time.
AsyncTask<Result<ExitStatus>> wait_on(std::shared_ptr<AsyncChild> child) { co_return co_await child->wait(); }
AsyncTask<Result<ExitStatus>> terminate_it(std::shared_ptr<AsyncChild> child) {
    co_return co_await child->terminate(5s);
}
AsyncTask<Result<ExitStatus>> wait_a_while(std::shared_ptr<AsyncChild> child) {
    auto st = co_await child->wait_for(kHangGuard);
    if (!st) co_return Err(st.error());
    if (!*st) co_return Err(AppError::internal_error("still running"));
    co_return **st;
}

TEST(AsyncProcess, AnyNumberOfTasksWaitForAndTerminateOneChild) {
    auto& rt = async::Runtime::global();
    for (int round = 0; round < 5; ++round) {
        std::shared_ptr<AsyncChild> child =
            AsyncChild::spawn(rt.executor(), Command("sleep").arg("30").kill_on_drop(true)).value();
        const pid_t pid = child->id();
        std::vector<std::future<Result<ExitStatus>>> ends;
        for (int i = 0; i < 3; ++i) {
            ends.push_back(boost::asio::co_spawn(rt.executor(), wait_on(child), boost::asio::use_future));
            ends.push_back(boost::asio::co_spawn(rt.executor(), wait_a_while(child), boost::asio::use_future));
        }
        for (int i = 0; i < 2; ++i)
            ends.push_back(boost::asio::co_spawn(rt.executor(), terminate_it(child), boost::asio::use_future));
        for (auto& end : ends) {
            ASSERT_EQ(end.wait_for(kHangGuard), std::future_status::ready);
            auto st = end.get();
            ASSERT_TRUE(st) << "round " << round << ": " << st.error().to_string();
            EXPECT_EQ(*st, (ExitStatus{{}, SIGTERM, false}));
        }
        EXPECT_EQ(child->status(), (ExitStatus{{}, SIGTERM, false}));
        auto again = run_async(child->wait());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->signal, SIGTERM);
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST(AsyncProcess, WaitReturnsTheExitCode) {
    auto r = run_async([]() -> AsyncTask<Result<ExitStatus>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto child = CO_TRY(AsyncChild::spawn(ex, sh("sleep 0.1; exit 5")));
        co_return co_await child->wait();
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 5);
}

// How a caller's bounded wait ended: the child's status, or the name of the
// exception that ended it.
struct WaitEnd {
    std::optional<ExitStatus> status;
    std::string thrown;
};

AsyncTask<Result<std::optional<ExitStatus>>> wait_long(std::shared_ptr<AsyncChild> child) {
    co_return co_await child->wait_for(kHangGuard);
}

// How a caller's wait ended, from its completion.
WaitEnd wait_end(std::exception_ptr thrown, Result<std::optional<ExitStatus>> waited) {
    WaitEnd e;
    if (thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const boost::system::system_error& error) {
            e.thrown = error.code() == boost::asio::error::operation_aborted ? "operation_aborted" : error.what();
        } catch (...) {
            e.thrown = "unknown";
        }
    } else if (!waited) {
        e.thrown = waited.error().to_string();
    } else {
        e.status = *waited;
    }
    return e;
}

// The completion of a caller whose cancellation is `slot`. It names no
// executor of its own, so co_spawn hands an emitted cancellation on to the
// caller at once, on the emitting thread.
struct CancellableEnd {
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr thrown, Result<std::optional<ExitStatus>> waited) {
        ended(wait_end(thrown, std::move(waited)));
    }
    cancellation_slot_type slot;
    std::function<void(WaitEnd)> ended;
};

// Starts `waiting` as a caller whose cancellation is `cancel`; `ended` hears how it ended.
void start_cancellable(boost::asio::any_io_executor executor, AsyncTask<Result<std::optional<ExitStatus>>> waiting,
                       boost::asio::cancellation_signal& cancel, std::function<void(WaitEnd)> ended) {
    boost::asio::co_spawn(executor, std::move(waiting), CancellableEnd{cancel.slot(), std::move(ended)});
}

AsyncTask<Result<std::optional<ExitStatus>>> wait_for_true() {
    auto child = CO_TRY(AsyncChild::spawn(co_await boost::asio::this_coro::executor, Command("true")));
    co_return co_await child->wait_for(kHangGuard);
}

AsyncTask<Result<std::optional<ExitStatus>>> run_true() {
    auto ran = co_await output(Command("true"));
    if (!ran) co_return Err(ran.error());
    co_return std::optional<ExitStatus>{ran->status};
}

// The caller of a bounded wait, or of a run of a command, is cancelled from
// another thread in the very moment the wait ends. On one thread the order
// is fixed: the wait's strand is busy with the end when the cancellation
// arrives, so it is queued there; the end then resumes the caller at once,
// which leaves and clears its cancellation slot; only then does the strand
// reach the queued cancellation. That cancellation must find what it needs
// still alive.
TEST(AsyncProcess, ACallerCancelledAsItsWaitEndsLeavesNoDanglingCancellation) {
    struct Case {
        const char* name;
        std::function<AsyncTask<Result<std::optional<ExitStatus>>>()> waiting;
        // A bounded wait reports its caller's cancellation; a run that has
        // its result keeps it.
        std::optional<ExitStatus> status;
        std::string thrown;
    };
    const Case cases[] = {
        {"wait_for", &wait_for_true, std::nullopt, "operation_aborted"},
        {"output", &run_true, ExitStatus{0, {}, false}, ""},
    };
    constexpr int kRounds = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            boost::asio::io_context io;
            boost::asio::cancellation_signal cancel;
            int cancelled_from_elsewhere = 0;
            ScopedStrandRunEndHookForTests hook([&] {
                std::thread([&] { cancel.emit(boost::asio::cancellation_type::terminal); }).join();
                ++cancelled_from_elsewhere;
            });
            std::optional<WaitEnd> end;
            start_cancellable(io.get_executor(), c.waiting(), cancel, [&](WaitEnd e) { end = std::move(e); });
            io.run();
            ASSERT_TRUE(end) << "round " << round;
            EXPECT_EQ(cancelled_from_elsewhere, 1);
            EXPECT_EQ(end->status, c.status) << "round " << round;
            EXPECT_EQ(end->thrown, c.thrown) << "round " << round;
        }
    }
}

// The same race left to the shared multi-threaded runtime: each caller is
// cancelled from its own strand while its child exits. Either end is right;
// nothing may be touched after it was freed, and no child is left unreaped.
TEST(AsyncProcess, WaitsCancelledWhileTheirChildrenExitEndOneWayOrTheOther) {
    auto& rt = async::Runtime::global();
    constexpr int kRounds = 200;
    int ended = 0, aborted = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto strand = boost::asio::make_strand(rt.executor());
        std::shared_ptr<AsyncChild> child = AsyncChild::spawn(rt.executor(), Command("true")).value();
        boost::asio::cancellation_signal cancel;
        std::promise<WaitEnd> end_promise;
        std::promise<void> emitted;
        auto end_future = end_promise.get_future();
        auto emitted_future = emitted.get_future();
        boost::asio::post(strand, [&] {
            start_cancellable(strand, wait_long(child), cancel, [&](WaitEnd e) { end_promise.set_value(std::move(e)); });
            // The child's own exit races this cancellation.
            boost::asio::post(strand, [&] {
                cancel.emit(boost::asio::cancellation_type::terminal);
                emitted.set_value();
            });
        });
        ASSERT_EQ(end_future.wait_for(kHangGuard), std::future_status::ready) << "round " << round;
        ASSERT_EQ(emitted_future.wait_for(kHangGuard), std::future_status::ready) << "round " << round;
        const auto end = end_future.get();
        if (end.status) {
            EXPECT_EQ(*end.status, (ExitStatus{0, {}, false}));
            ++ended;
        } else {
            EXPECT_EQ(end.thrown, "operation_aborted") << "round " << round;
            ++aborted;
        }
        auto reaped = async::block_on(rt, child->wait(), kHangGuard);
        ASSERT_TRUE(reaped && *reaped) << "round " << round;
        EXPECT_EQ(**reaped, (ExitStatus{0, {}, false}));
    }
    EXPECT_EQ(ended + aborted, kRounds);
}

// A confined child: the kernel refuses what its ruleset does not grant, by
// where each path leads, and a start it refuses is the start's error.
TEST(ConfinedChild, ReadsAndExecutesOnlyWhatItsRulesetGrants) {
    ASSERT_GT(landlock_abi(), 0) << "the machines the program runs on offer Landlock";
    testing::TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(root / "granted");
    std::filesystem::create_directories(root / "outside");
    for (const auto& [path, text] : {std::pair{root / "granted" / "mine.txt", "mine\n"},
                                     std::pair{root / "outside" / "secret.txt", "secret\n"}}) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::filesystem::create_symlink(root / "outside" / "secret.txt", root / "granted" / "link.txt");
    const auto cat = std::filesystem::canonical("/usr/bin/cat");
    const auto confined = [&] {
        auto ruleset = LandlockRuleset::create();
        EXPECT_TRUE(ruleset);
        for (const char* read : {"/usr/lib", "/usr/lib64", "/etc/ld.so.cache"}) EXPECT_TRUE((*ruleset)->allow(read, kLandlockRead));
        EXPECT_TRUE((*ruleset)->allow(cat, kLandlockExecute));
        // The loader the kernel starts along with it.
        EXPECT_TRUE((*ruleset)->allow("/lib64/ld-linux-x86-64.so.2", kLandlockExecute));
        EXPECT_TRUE((*ruleset)->allow(root / "granted", kLandlockRead));
        return std::make_shared<const ChildConfinement>(std::move(*ruleset), std::string());
    };
    const auto cat_of = [&](const std::filesystem::path& file) {
        Command command(cat);
        command.arg(file.string()).confine(confined());
        return run(command, 30s);
    };
    auto mine = cat_of(root / "granted" / "mine.txt");
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_TRUE(mine->status.success());
    EXPECT_EQ(mine->stdout_bytes, "mine\n");
    for (const auto& refused : {root / "outside" / "secret.txt", root / "granted" / "link.txt"}) {
        auto read = cat_of(refused);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->status.success()) << refused;
        EXPECT_EQ(read->stdout_bytes, "") << refused;
    }
    // A program the ruleset does not name is refused at exec, and the start says so.
    Command shell("/bin/sh");
    shell.arg("-c").arg("exit 0").confine(confined());
    auto started = run(shell, 30s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail(), std::generic_category().message(EACCES));
    // A refusing confinement starts nothing.
    Command refused(cat);
    refused.confine(std::make_shared<const ChildConfinement>(nullptr, "no confinement here"));
    auto refusal = run(refused, 30s);
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().detail(), "no confinement here");
}

} // namespace
} // namespace tovalo::platform::process
