// One program per data folder, seen with real processes: each probe runs the
// program's start-up (its shared state, handlers and set-up hook on a fake
// shell) on a folder, as far as it runs without a display.
#include "../startup_fixture.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "platform/process/child.hpp"
#include "platform/sql/sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::app_setup::database {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

// A sanitized start-up on a machine loaded many times over takes long; a
// passing wait ends as soon as its text comes.
constexpr auto kProbeWait = 120s;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One program start on `root`, its standard streams piped.
class StartUpProbe {
public:
    explicit StartUpProbe(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        process::Command command(TOVALO_START_UP_PROBE);
        command.arg(root.string())
            .env("HOME", (root / "home").string())
            .env("XDG_RUNTIME_DIR", (root / "run").string())
            .env_remove("TOVALO_LOG")
            .stdin_mode(process::Stdio::Pipe)
            .stdout_mode(process::Stdio::Pipe)
            .stderr_mode(process::Stdio::Pipe)
            .kill_on_drop(true);
        for (const auto& [key, value] : env) command.env(key, value);
        auto spawned = process::Child::spawn(std::move(command));
        EXPECT_TRUE(spawned) << spawned.error().to_string();
        if (!spawned) return;
        child_.emplace(std::move(*spawned));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        err_ = child_->take_stderr();
    }

    pid_t pid() const { return child_ ? child_->id() : -1; }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

    // Reads both streams until `text` is in standard output (or standard
    // error), both streams ended, or the wait passed.
    bool wait_for_out(std::string_view text, std::size_t from = 0) {
        return read_until([&] { return out_text_.find(text, from) != std::string::npos; });
    }
    bool wait_for_err(std::string_view text) { return read_until([&] { return err_text_.find(text) != std::string::npos; }); }
    // Until it has started or its streams have ended; whether it started.
    bool wait_for_start_or_end() { return read_until([&] { return out_text_.find("started ") != std::string::npos; }); }

    void send(std::string_view line) {
        const std::string text = std::string(line) + "\n";
        ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() { in_.reset(); }

    // The exit status once both streams have ended; nothing when it did not end in time.
    std::optional<process::ExitStatus> wait_for_end() {
        close_input();
        read_until([] { return false; });
        if (!child_) return std::nullopt;
        auto status = child_->wait_for(kProbeWait);
        if (!status || !*status) return std::nullopt;
        return **status;
    }

private:
    template <class Done>
    bool read_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
        while (!done()) {
            if (!out_ && !err_) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd fds[2] = {{out_ ? out_.get() : -1, POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            drain(fds[0], out_, out_text_);
            drain(fds[1], err_, err_text_);
        }
        return true;
    }
    static void drain(const pollfd& fd, process::UniqueFd& stream, std::string& text) {
        if (fd.fd < 0 || fd.revents == 0) return;
        char buffer[4096];
        const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else {
            stream.reset();
        }
    }

    std::optional<process::Child> child_;
    process::UniqueFd in_, out_, err_;
    std::string out_text_, err_text_;
};

std::string refusal(pid_t holder, const fs::path& data) {
    return fmt::format("CRITICAL: Critical initialization failed: Initialization error: Another Tovalo (process {}) is "
                       "already running with the data folder {}. Quit it before starting Tovalo again.",
                       holder, data.string());
}

TEST(InstanceLock, ASecondProgramOnTheDataFolderRefusesToStartBeforeItOpensTheDatabase) {
    // Held by this process through the lock itself, on a folder without a database.
    {
        testing::TempDir root;
        const fs::path data = root.path() / "data";
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_TRUE(hold_data_folder_lock(data));
        // A process takes a folder's lock once; asking again is no conflict with itself.
        ASSERT_TRUE(hold_data_folder_lock(data));
        EXPECT_EQ(read_text(data / "instance.lock"), fmt::format("{}\n", ::getpid()));

        StartUpProbe second(root.path());
        auto end = second.wait_for_end();
        ASSERT_TRUE(end) << second.err();
        EXPECT_EQ(*end, (process::ExitStatus{101, {}, false})) << second.err();
        EXPECT_NE(second.err().find(refusal(::getpid(), data)), std::string::npos) << second.err();
        EXPECT_EQ(second.out(), "");
        // Nothing of the database was made or opened.
        for (const char* name : {"appdata.db", "appdata.db-wal", "appdata.db-shm"}) {
            EXPECT_FALSE(fs::exists(data / name)) << name;
        }
        EXPECT_EQ(second.err().find("Connecting to database"), std::string::npos) << second.err();
    }

    // Held by a running program: the second start is refused, the first runs
    // on, and once it has ended the folder is free again.
    testing::TempDir root;
    const fs::path data = root.path() / "data";
    StartUpProbe first(root.path());
    ASSERT_TRUE(first.wait_for_out(fmt::format("started {}\n", first.pid()))) << first.err();
    ASSERT_TRUE(fs::exists(data / "appdata.db"));
    EXPECT_EQ(read_text(data / "instance.lock"), fmt::format("{}\n", first.pid()));

    StartUpProbe second(root.path());
    auto refused = second.wait_for_end();
    ASSERT_TRUE(refused) << second.err();
    EXPECT_EQ(*refused, (process::ExitStatus{101, {}, false})) << second.err();
    EXPECT_NE(second.err().find(refusal(first.pid(), data)), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("Connecting to database"), std::string::npos) << second.err();

    auto ended = first.wait_for_end();
    ASSERT_TRUE(ended) << first.err();
    EXPECT_EQ(*ended, (process::ExitStatus{0, {}, false})) << first.err();

    StartUpProbe third(root.path());
    EXPECT_TRUE(third.wait_for_out(fmt::format("started {}\n", third.pid()))) << third.err();
    auto third_end = third.wait_for_end();
    ASSERT_TRUE(third_end) << third.err();
    EXPECT_EQ(*third_end, (process::ExitStatus{0, {}, false})) << third.err();
}

// Two programs started at once on an empty folder: one starts, and the other
// meets it at the lock, never at the database files the first one's SQLite is
// making meanwhile. 60 rounds, six folders at a time (each pair races on a
// folder of its own).
TEST(InstanceLock, OfTwoProgramsStartedAtOnceOnAnEmptyFolderOneStartsAndTheOtherMeetsIt) {
    constexpr int kRounds = 60;
    constexpr int kAtOnce = 6;
    for (int batch = 0; batch < kRounds; batch += kAtOnce) {
        struct Round {
            testing::TempDir root;
            std::unique_ptr<StartUpProbe> a, b;
        };
        std::vector<Round> rounds(kAtOnce);
        for (auto& round : rounds) {
            // Written before, so that the two do not write it at once.
            fs::create_directories(round.root.path() / "resources/migrations");
            std::ofstream(round.root.path() / "resources/migrations/migration_rules.json") << R"({"migrations": []})";
            round.a = std::make_unique<StartUpProbe>(round.root.path());
            round.b = std::make_unique<StartUpProbe>(round.root.path());
        }
        for (int i = 0; i < kAtOnce; ++i) {
            SCOPED_TRACE(batch + i);
            auto& round = rounds[static_cast<std::size_t>(i)];
            const fs::path data = round.root.path() / "data";
            StartUpProbe& a = *round.a;
            StartUpProbe& b = *round.b;
            const bool a_started = a.wait_for_start_or_end();
            const bool b_started = b.wait_for_start_or_end();
            ASSERT_NE(a_started, b_started) << a.err() << "\n----\n" << b.err();
            StartUpProbe& first = a_started ? a : b;
            StartUpProbe& second = a_started ? b : a;
            auto refused = second.wait_for_end();
            ASSERT_TRUE(refused) << second.err();
            EXPECT_EQ(*refused, (process::ExitStatus{101, {}, false})) << second.err();
            EXPECT_NE(second.err().find(refusal(first.pid(), data)), std::string::npos) << second.err();
            EXPECT_EQ(second.err().find("Refusing to open the database"), std::string::npos) << second.err();
            auto ended = first.wait_for_end();
            ASSERT_TRUE(ended) << first.err();
            EXPECT_EQ(*ended, (process::ExitStatus{0, {}, false})) << first.err();
        }
    }
}

// A first start killed at any moment it changes a file leaves a folder the
// next start comes up on. The moments are SQLite's own calls that change a
// file (a write, a truncation, a removal, a mode), counted by the probe and
// cut there with SIGKILL, as a crash leaves them: the new file's switch to
// WAL (its rollback journal written, the file written, the journal removed),
// the schema, the version, the migration run. Every one of the first 16 (the
// creation) is cut, and then one in every few up to the last, six folders at
// a time.
TEST(InstanceLock, AFirstStartKilledAtAnyMomentIsFollowedByAStartThatComesUp) {
    long moments = 0;
    {
        testing::TempDir root;
        StartUpProbe counting(root.path(), {{"TOVALO_START_UP_PROBE_COUNT_CUTS", "1"}});
        ASSERT_TRUE(counting.wait_for_out("started ")) << counting.err();
        const auto at = counting.out().find("cuts ");
        ASSERT_TRUE(counting.wait_for_out("\n", at)) << counting.out();
        moments = std::strtol(counting.out().c_str() + at + 5, nullptr, 10);
        auto ended = counting.wait_for_end();
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, (process::ExitStatus{0, {}, false})) << counting.err();
    }
    ASSERT_GT(moments, 4) << "the probe counted no file changes of SQLite's";
    std::vector<long> cuts;
    constexpr long kEveryOneOfTheFirst = 16;
    constexpr long kSpreadOverTheRest = 20;
    for (long n = 1; n <= std::min(moments, kEveryOneOfTheFirst); ++n) cuts.push_back(n);
    const long step = std::max(1L, (moments - kEveryOneOfTheFirst) / kSpreadOverTheRest);
    for (long n = kEveryOneOfTheFirst + step; n <= moments; n += step) cuts.push_back(n);

    constexpr std::size_t kAtOnce = 6;
    for (std::size_t batch = 0; batch < cuts.size(); batch += kAtOnce) {
        struct Cut {
            long at = 0;
            testing::TempDir root;
            std::unique_ptr<StartUpProbe> first;
        };
        std::vector<Cut> batch_cuts(std::min(kAtOnce, cuts.size() - batch));
        for (std::size_t i = 0; i < batch_cuts.size(); ++i) {
            auto& cut = batch_cuts[i];
            cut.at = cuts[batch + i];
            cut.first = std::make_unique<StartUpProbe>(
                cut.root.path(),
                std::vector<std::pair<std::string, std::string>>{{"TOVALO_START_UP_PROBE_CUT_AT", std::to_string(cut.at)}});
        }
        for (auto& cut : batch_cuts) {
            SCOPED_TRACE("cut at file change " + std::to_string(cut.at) + " of " + std::to_string(moments));
            auto killed = cut.first->wait_for_end();
            ASSERT_TRUE(killed) << cut.first->err();
            // The count of the last moments may differ by a call from run to
            // run (work after the start line): such a cut may come when the
            // probe is ending, or never. The creation's moments always come.
            if (cut.at <= kEveryOneOfTheFirst) {
                EXPECT_EQ(*killed, (process::ExitStatus{{}, SIGKILL, false})) << cut.first->err();
            } else {
                EXPECT_TRUE(*killed == (process::ExitStatus{{}, SIGKILL, false}) || killed->success())
                    << killed->to_string() << "\n" << cut.first->err();
            }
        }
        std::vector<std::unique_ptr<StartUpProbe>> again;
        for (auto& cut : batch_cuts) again.push_back(std::make_unique<StartUpProbe>(cut.root.path()));
        for (std::size_t i = 0; i < batch_cuts.size(); ++i) {
            SCOPED_TRACE("cut at file change " + std::to_string(batch_cuts[i].at) + " of " + std::to_string(moments));
            StartUpProbe& next = *again[i];
            EXPECT_TRUE(next.wait_for_out(fmt::format("started {}\n", next.pid()))) << next.err();
            auto ended = next.wait_for_end();
            ASSERT_TRUE(ended) << next.err();
            EXPECT_EQ(*ended, (process::ExitStatus{0, {}, false})) << next.err();
        }
    }
}

// A program started while the old one is leaving for certain (a restart, or
// an exit after a termination signal whose page's save is still awaited)
// waits for the old one to end instead of refusing, and says what it waits for.
TEST(InstanceLock, AProgramStartedWhileTheOldOneLeavesWaitsForIt) {
    for (const char* leaving : {"restart", "terminate"}) {
        SCOPED_TRACE(leaving);
        testing::TempDir root;
        const fs::path data = root.path() / "data";
        StartUpProbe old_program(root.path());
        ASSERT_TRUE(old_program.wait_for_out(fmt::format("started {}\n", old_program.pid()))) << old_program.err();
        old_program.send(leaving);
        ASSERT_TRUE(old_program.wait_for_out("marked\n")) << old_program.err();
        EXPECT_EQ(read_text(data / "instance.lock"), fmt::format("{} leaving\n", old_program.pid()));

        StartUpProbe new_program(root.path());
        ASSERT_TRUE(new_program.wait_for_err(
            fmt::format("Waiting for the leaving Tovalo (process {}) to let go of the data folder {}",
                        old_program.pid(), data.string())))
            << new_program.err();
        EXPECT_EQ(new_program.out(), "");
        auto old_end = old_program.wait_for_end();
        ASSERT_TRUE(old_end) << old_program.err();
        EXPECT_EQ(*old_end, (process::ExitStatus{0, {}, false}));

        ASSERT_TRUE(new_program.wait_for_out(fmt::format("started {}\n", new_program.pid()))) << new_program.err();
        EXPECT_EQ(read_text(data / "instance.lock"), fmt::format("{}\n", new_program.pid()));
        auto new_end = new_program.wait_for_end();
        ASSERT_TRUE(new_end) << new_program.err();
        EXPECT_EQ(*new_end, (process::ExitStatus{0, {}, false})) << new_program.err();
    }
}

class DataFolderLockTest : public testing::StartupTest {
protected:
    fs::path lock_path() const { return data_dir() / "instance.lock"; }
};

// A second name of the lock file would be truncated and given the pid, as
// a link would be written through: such a file is refused, and left as it is.
TEST_F(DataFolderLockTest, ALockFileWithASecondNameIsRefusedAndLeftAlone) {
    ASSERT_EQ(::mkdir(data_dir().c_str(), 0700), 0);
    const fs::path elsewhere = dir_.path() / "notes.txt";
    std::ofstream(elsewhere) << "the user's notes\n";
    ASSERT_EQ(::link(elsewhere.c_str(), lock_path().c_str()), 0);
    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, "2.0.60");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error("Failed to lock the data folder through " +
                                                              lock_path().string() +
                                                              ": the file has more than one link. Move it out of " +
                                                              data_dir().string() + " and start Tovalo again."));
    EXPECT_EQ(read_text(elsewhere), "the user's notes\n");
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(app->try_state<platform::sql::Pool>());
}

// While another program holds the folder, its SQLite makes and removes the
// companions of the database: they are looked at only once the lock is this
// program's, so a second start meets the holder, whatever stands there.
TEST_F(DataFolderLockTest, ASecondStartMeetsTheHolderBeforeItLooksAtTheDatabaseFiles) {
    ASSERT_EQ(::mkdir(data_dir().c_str(), 0700), 0);
    // Held the way another process holds it: a lock of an open file of its
    // own, which this process's later lock of the same file conflicts with.
    const int holder = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    const std::string holder_line = fmt::format("{}\n", ::getpid());
    ASSERT_EQ(::write(holder, holder_line.data(), holder_line.size()), static_cast<ssize_t>(holder_line.size()));
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // A log in the middle of being made: not yet the file it will be.
    fs::create_symlink(data_dir() / "appdata.db-wal.being-made", data_dir() / "appdata.db-wal");

    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, "2.0.60");
    ::close(holder);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error(fmt::format(
                                   "Another Tovalo (process {}) is already running with the data folder {}. Quit it "
                                   "before starting Tovalo again.",
                                   ::getpid(), data_dir().string())));
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(app->try_state<platform::sql::Pool>());
}

// A holder names itself just after it has taken the lock: a start that comes
// in between waits for the name, so that its refusal names the holder.
TEST_F(DataFolderLockTest, AStartBetweenTheHoldersLockAndItsNameWaitsForTheName) {
    ASSERT_EQ(::mkdir(data_dir().c_str(), 0700), 0);
    const int holder = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto app = new_app();
    auto start = std::async(std::launch::async, [&] { return initialize_database_light_blocking(*app, "2.0.60"); });
    const std::string waiting = "Waiting for the holder of the data folder " + data_dir().string();
    const bool waited = testing::eventually([&] { return logs().find(waiting) != std::string::npos; }, 10s);
    const std::string holder_line = fmt::format("{}\n", ::getpid());
    EXPECT_EQ(::pwrite(holder, holder_line.data(), holder_line.size(), 0), static_cast<ssize_t>(holder_line.size()));
    auto started = start.get();
    ::close(holder);
    EXPECT_TRUE(waited) << logs();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::initialization_error(fmt::format(
                                   "Another Tovalo (process {}) is already running with the data folder {}. Quit it "
                                   "before starting Tovalo again.",
                                   ::getpid(), data_dir().string())));
}

// The lock fails as flock would for as long as it lives.
class ScopedLockFailure {
public:
    explicit ScopedLockFailure(int error) : replaced_(fail_data_folder_locks_for_tests(error)) {}
    ~ScopedLockFailure() { (void)fail_data_folder_locks_for_tests(replaced_); }
    ScopedLockFailure(const ScopedLockFailure&) = delete;
    ScopedLockFailure& operator=(const ScopedLockFailure&) = delete;

private:
    int replaced_;
};

// A file system that cannot lock at all (a network one without its lock
// daemon) starts the program with a warning; any other failure of the lock
// still ends the start before the database is opened.
TEST_F(DataFolderLockTest, AFileSystemWithoutLocksStartsWithAWarningAndOtherFailuresRefuse) {
    struct LockCase {
        int error;
        bool starts;
    };
    for (const LockCase c : {LockCase{ENOLCK, true}, LockCase{EOPNOTSUPP, true}, LockCase{ENOSYS, true},
                             LockCase{EINVAL, true}, LockCase{ENOMEM, false}, LockCase{EBADF, false}}) {
        SCOPED_TRACE(std::strerror(c.error));
        testing::TempDir root;
        const fs::path data = root.path() / "data";
        const fs::path lock = data / "instance.lock";
        (void)platform::log::capture_drain();
        auto app = std::make_shared<testing::RecordingAppHandle>(root.path());
        Result<void> started;
        {
            const ScopedLockFailure failing(c.error);
            started = initialize_database_light_blocking(*app, "2.0.60");
        }
        const std::string warning = fmt::format(
            "The data folder {} cannot be locked ({}); a second Tovalo on it is not kept out", data.string(),
            std::strerror(c.error));
        const std::string log = logs();
        if (c.starts) {
            ASSERT_TRUE(started) << started.error().to_string();
            EXPECT_NE(log.find(warning), std::string::npos) << log;
            EXPECT_TRUE(app->try_state<platform::sql::Pool>());
            EXPECT_TRUE(fs::exists(data / "appdata.db"));
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), AppError::initialization_error("Failed to lock the data folder through " +
                                                                      lock.string() + ": " + std::strerror(c.error)));
            EXPECT_EQ(log.find(warning), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(data / "appdata.db"));
        }
    }
}

} // namespace
} // namespace tovalo::app_setup::database
