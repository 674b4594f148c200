// The start-up recovery pass and orphan sweep of the command output store,
// with the wall clock of the runtime moved by hand.
#include "agents/codex/command_output/command_output_fixture.hpp"

#include "agents/codex/command_output/lifecycle/sweep.hpp"
#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/warm_up/warm_up.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "support/recording_app_handle.hpp"

#include <sys/stat.h>

#include <fcntl.h>

namespace tovalo::testing::command_output_support {
namespace {

using agents::codex::command_output::storage::digest::bytes_digest;

// Runs the pass through its warm-up entry point, on a runtime whose wall clock is a ManualClock.
// File ages are stamped from that same clock, so an age of 3600 seconds means the same to the test
// and to the code under test, however long the test takes. The pass reports nothing back to the
// caller, so the tests judge it by the captured log, the files left in the output folder and the
// rows left in the database.
class CommandOutputSweepTest : public CommandOutputTest {
public:
    void SetUp() override {
        CommandOutputTest::SetUp();
        // The pass is handed nothing but the app handle, so the store has to be registered there.
        // The log is then drained, because some tests compare the whole captured text.
        app_->manage<CommandOutputStore>(store_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    std::filesystem::path output_dir() const { return data_ / "codex-command-outputs"; }
    // A file in the output folder modified `age` before the clock's now.
    std::filesystem::path aged(std::string name, std::chrono::seconds age) {
        // Does nothing when the folder is already there, so this works both before and after the
        // store has written its first file.
        std::filesystem::create_directories(output_dir());
        auto path = output_dir() / name;
        // The write has to come before the time stamp, since writing would set the modification
        // time again. It also replaces the content of a file that already has this name.
        write_file(path, "old");
        // Cutting to whole seconds can make a file older than asked by less than a second, and not
        // younger. So 3600s still reaches the hour and 3599s still falls short of it, even if the
        // clock's now has a fraction.
        const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                            (clock_->wall_now() - age).time_since_epoch())
                            .count();
        // The first entry is the access time, the second the modification time.
        const timespec times[2] = {{at, 0}, {at, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // Writes just the journal row: the size and digest the tail should have. The bytes themselves
    // are left to the test, which can then append matching or differing ones. `id` fills all 16
    // bytes of the row's id, so callers pass a different number for each row.
    void journal_tail(const CommandOutputRecord& r, std::string_view tail, std::uint8_t id) {
        auto pending = repo().insert_pending_append(r, std::vector<std::uint8_t>(16, id), tail.size(), bytes_digest(tail));
        ASSERT_TRUE(pending) << pending.error().to_string();
    }
    void sweep() { run(*manual_rt_, agents::codex::warm_up::sweep_orphaned_command_output_artifacts(app_)); }

    // Must stay above manual_rt_: members are initialised in the order of declaration, and the
    // runtime is built from this clock.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> manual_rt_ = make_runtime(clock_);
    std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>(dir_.path() / "app");
};

TEST_F(CommandOutputSweepTest, WithoutJournalOrFolderNothingIsRemovedOrLogged) {
    sweep();
    EXPECT_EQ(platform::log::capture_take(), "");
    // Asks the store directly for the count, because the warm-up pass logs nothing when there was
    // nothing to remove.
    auto removed = run(*manual_rt_, store_->sweep_orphaned_artifacts());
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, 0u);
}

TEST_F(CommandOutputSweepTest, OnlyOldUncataloguedManagedFilesAreRemoved) {
    using namespace std::chrono_literals;
    const auto catalogued = committed("abc");
    const std::string hex(32, 'a');
    const auto two_hours = aged(std::string(32, 'b') + ".output", 7200s);
    // An age equal to the grace period already counts as old. The capital letters show that the
    // hex name is matched in either case.
    const auto exactly_an_hour = aged(std::string(32, 'C') + ".output", 3600s);
    const auto fifty_nine_minutes = aged(std::string(32, 'd') + ".output", 3540s);
    const auto future = aged(std::string(32, 'e') + ".output", -600s);
    const auto old_catalogued = full(catalogued);
    // Reuses the name of the committed file, so its name and age alone would make it a candidate.
    // The catalogue row is what keeps it.
    aged(old_catalogued.filename().string(), 7200s);
    // This file and the next two are old enough but do not have a managed name, which is 32 hex
    // digits and ".output": one has another extension, one a stem of three characters, one the 36
    // characters of a hyphenated UUID.
    const auto other_extension = aged(hex + ".txt", 7200s);
    const auto short_stem = aged("abc.output", 7200s);
    const auto hyphenated = aged("01234567-89ab-4def-8123-456789abcdef.output", 7200s);

    sweep();
    EXPECT_FALSE(std::filesystem::exists(two_hours));
    EXPECT_FALSE(std::filesystem::exists(exactly_an_hour));
    for (const auto& kept : {fifty_nine_minutes, future, old_catalogued, other_extension, short_stem, hyphenated}) {
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
    EXPECT_EQ(platform::log::capture_take(), "INFO app::app_setup: Removed 2 orphaned command output artifacts\n");
}

TEST_F(CommandOutputSweepTest, GracePeriodBoundaries) {
    using namespace std::chrono_literals;
    const auto now = clock_->wall_now();
    const std::pair<std::chrono::seconds, bool> cases[] = {{3599s, false}, {3600s, true}, {7200s, true}, {0s, false},
                                                           {-1s, false}};
    // The same path is rewritten and stamped again for each case. The negative age is a file
    // modified one second after now.
    for (const auto& [age, old] : cases) {
        const auto path = aged("f.output", age);
        EXPECT_EQ(agents::codex::command_output::lifecycle::is_older_than_grace_period(path, now), old) << age.count();
    }
    // A file that cannot be found has no age to compare, and the answer is "not old".
    EXPECT_FALSE(agents::codex::command_output::lifecycle::is_older_than_grace_period(output_dir() / "none", now));
}

TEST_F(CommandOutputSweepTest, JournalRowsAreRecoveredInOrderAndFailuresAreLoggedAndSkipped) {
    // Rows in created_at, then run id, then command id order; "b" recovers,
    // the others fail their checksum.
    struct Row {
        std::string command;
        std::int64_t created_at;
        bool intact;
    };
    // Inserted out of order on purpose. The expected order is z (50), then a, b and c, which share
    // 100 and the run "r" and so are ordered by command id.
    const Row rows[] = {{"c", 100, false}, {"a", 100, false}, {"b", 100, true}, {"z", 50, false}};
    std::uint8_t id = 1;
    for (const auto& row : rows) {
        auto r = committed("0123456789", row.command);
        journal_tail(r, "ABCDE", id++);
        // Both tails are five bytes long, so the file length agrees with the journal in every row
        // and the last byte alone decides whether the digest matches.
        std::ofstream(full(r), std::ios::binary | std::ios::app) << (row.intact ? "ABCDE" : "ABCDX");
        exec("UPDATE codex_command_output_pending_appends SET created_at = $1 WHERE command_id = $2",
             {row.created_at, row.command});
    }
    const auto orphan = aged(std::string(32, 'f') + ".output", std::chrono::seconds(7200));

    sweep();
    const auto logs = platform::log::capture_take();
    // Gives the position of the row's error in the log, so comparing positions compares the order
    // of recovery. A missing line would give npos, the largest value, hence the checks for npos
    // before the comparisons.
    const auto at = [&](const std::string& command) {
        return logs.find("ERROR app::agents::codex::command_output::lifecycle::recovery: Failed to recover pending "
                         "append 'r/" + command + "': Storage error: Pending append checksum mismatch");
    };
    ASSERT_NE(at("z"), std::string::npos) << logs;
    ASSERT_NE(at("a"), std::string::npos) << logs;
    ASSERT_NE(at("c"), std::string::npos) << logs;
    EXPECT_LT(at("z"), at("a"));
    EXPECT_LT(at("a"), at("c"));
    EXPECT_EQ(logs.find("'r/b'"), std::string::npos) << logs;
    EXPECT_NE(logs.find("INFO app::agents::codex::command_output::lifecycle: Recovered 1 pending command output appends\n"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("INFO app::app_setup: Removed 1 orphaned command output artifacts\n"), std::string::npos) << logs;
    EXPECT_FALSE(std::filesystem::exists(orphan));
    // The three failed rows are gone as well, so a later start does not try them again.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM codex_command_output_pending_appends"), 0);
    auto recovered = repo().find("r", "b");
    ASSERT_TRUE(recovered && *recovered);
    // The ten committed bytes plus the five from the journal.
    EXPECT_EQ((*recovered)->byte_length, 15u);
}

TEST_F(CommandOutputSweepTest, AFailureIsOneWarningAndNothingIsRemoved) {
    const auto orphan = aged(std::string(32, 'f') + ".output", std::chrono::seconds(7200));
    // Without the table the journal cannot be read, and the pass ends before it removes anything,
    // although this orphan is two hours old and would otherwise go.
    exec("DROP TABLE codex_command_output_pending_appends");
    sweep();
    const auto logs = platform::log::capture_take();
    EXPECT_TRUE(logs.starts_with("WARN app::app_setup: Failed to sweep orphaned command output artifacts: ")) << logs;
    EXPECT_TRUE(std::filesystem::exists(orphan));
}

} // namespace
} // namespace tovalo::testing::command_output_support
