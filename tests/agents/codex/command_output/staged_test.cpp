// Stage files of historical command output and the two clean-up passes, in a
// private folder of the test: stages held by a living process (this one, or a
// child holding the lock), by a killed one, and things that only look like
// stages (links, FIFOs, folders, near-miss names).
#include "agents/codex/command_output/staged.hpp"

#include "platform/fs/private_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tovalo::agents::codex::command_output::staged {
namespace {

namespace fs = std::filesystem;

// A child process that holds the exclusive lock of one file until killed.
class LockHoldingChild {
public:
    explicit LockHoldingChild(const fs::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        const std::string name = path.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            ::close(ready[0]);
            // Never outlives the test process, whatever happens to it.
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~LockHoldingChild() { kill(); }
    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

class CommandOutputStages : public ::testing::Test {
protected:
    fs::path stage_name(pid_t pid, char fill = 'a') const {
        return dir_.path() / (std::string(cleanup::kStageFilePrefix) + std::to_string(pid) + "-" + std::string(32, fill));
    }
    static void plant(const fs::path& path, std::string_view bytes = "x") {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool lockable(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return ok;
    }
    std::size_t first_pass() {
        SystemCommandOutputStageCleanup cleanup;
        return cleanup.cleanup_abandoned_command_output_stages(dir_.path());
    }

    testing::TempDir dir_;
};

TEST_F(CommandOutputStages, AStageIsExclusivePrivateLockedWhileHeldAndDeletedWithItsLastHandle) {
    for (const char* text : {"some output\n", ""}) {
        const std::string bytes = text;
        auto staged = stage_bytes_in(dir_.path(), bytes);
        ASSERT_TRUE(staged) << staged.error().to_string();
        const auto path = staged->path();
        EXPECT_EQ(path.parent_path(), dir_.path());
        EXPECT_TRUE(std::regex_match(path.filename().string(),
                                     std::regex("tovalo-command-output-stage-" + std::to_string(::getpid()) +
                                                "-[0-9a-f]{32}")))
            << path;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read(path), bytes);
        EXPECT_EQ(staged->byte_length(), bytes.size());
        EXPECT_FALSE(lockable(path)) << "locked while held";
        auto copy = std::make_optional(*staged);
        staged = Err(AppError::internal_error("dropped"));
        EXPECT_TRUE(fs::exists(path)) << "a copy still holds it";
        copy.reset();
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(CommandOutputStages, StagingRefusesAnExistingNameAndAMissingFolder) {
    auto missing = stage_bytes_in(dir_.path() / "gone", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Storage error: Failed to create command output stage '" +
                                                        (dir_.path() / "gone").string()))
        << missing.error().to_string();
}

TEST_F(CommandOutputStages, TheProgramsStagerWritesIntoThePerUserTempFolder) {
    testing::ScopedEnv tmpdir("TMPDIR", (dir_.path() / "tmp").c_str());
    fs::create_directories(dir_.path() / "tmp");
    const auto temp = platform::fs::app_temp_dir();
    ASSERT_TRUE(temp) << temp.error().to_string();
    auto staged = StagedCommandOutput::from_bytes("abc");
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_EQ(staged->path().parent_path(), *temp);
    EXPECT_EQ(read(staged->path()), "abc");
}

TEST_F(CommandOutputStages, TheStartUpPassRemovesOnlyAbandonedStagesOfThisUser) {
    // A stage of a process that was killed: its lock went with it.
    const auto killed = stage_name(999999, 'k');
    {
        LockHoldingChild child(killed);
        ASSERT_TRUE(child.locked());
        EXPECT_EQ(first_pass(), 0u) << "a living holder keeps its stage";
        EXPECT_TRUE(fs::exists(killed));
    }
    // Held in this process.
    auto held = stage_bytes_in(dir_.path(), "held");
    ASSERT_TRUE(held);
    // Never stages: the prefix elsewhere in the name, a short name.
    const auto elsewhere = dir_.path() / ("x" + std::string(cleanup::kStageFilePrefix) + "1-a");
    const auto short_name = dir_.path() / "tovalo-command-output-stag";
    plant(elsewhere);
    plant(short_name);
    // Named like stages but not regular files of ours: a link to an unlocked
    // file, a FIFO (which must not block the pass), a folder.
    const auto target = dir_.path() / "link-target";
    plant(target);
    const auto link = stage_name(1, 'l');
    fs::create_symlink(target, link);
    const auto fifo = stage_name(2, 'f');
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = stage_name(3, 'd');
    fs::create_directory(folder);

    EXPECT_EQ(first_pass(), 1u);
    EXPECT_FALSE(fs::exists(killed));
    for (const auto& kept : {held->path(), elsewhere, short_name, target, folder}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << fifo;
    EXPECT_EQ(SystemCommandOutputStageCleanup().cleanup_abandoned_command_output_stages(dir_.path() / "missing"), 0u);
}

TEST_F(CommandOutputStages, TheSecondPassSparesThisProcessesStagesAndRunsOnce) {
    const auto own_unlocked = stage_name(::getpid(), 'o');
    const auto other = stage_name(::getpid() + 1, 'p');
    plant(own_unlocked);
    plant(other);
    LockHoldingChild living(stage_name(::getpid() + 2, 'q'));
    ASSERT_TRUE(living.locked());

    cleanup::StageCleanupOnce once;
    once.run(dir_.path(), ::getpid());
    EXPECT_TRUE(fs::exists(own_unlocked));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(stage_name(::getpid() + 2, 'q')));

    plant(other);
    once.run(dir_.path(), ::getpid());
    EXPECT_TRUE(fs::exists(other)) << "only the first call runs the pass";
}

} // namespace
} // namespace tovalo::agents::codex::command_output::staged
