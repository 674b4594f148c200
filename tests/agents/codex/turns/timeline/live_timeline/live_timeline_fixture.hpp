// The live turn timeline under test: a real database for `error_logs`, an
// application handle that records its emissions, the runtime's clock moved by
// hand, and scripted stand-ins for the item projection, the assistant segment
// emission, the command output store and its staging, each recording what it
// was asked.
#pragma once

#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "chat/send/live/live_events/assistant.hpp"
#include "db_utils/error_log_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tovalo::testing {

namespace live_timeline_test_support {

using agents::codex::command_output::ArtifactLockGuard;
using agents::codex::command_output::CommandOutputIdentity;
using agents::codex::command_output::CommandOutputRecord;
using agents::codex::command_output::CommandOutputStore;
using agents::codex::command_output::staged::StagedCommandOutput;
using platform::async::Task;

// One recorded call to the projection. The item is held by value, so it still shows what the
// timeline passed in even if the timeline changes its own copy later.
struct ProjectedItem {
    std::string turn_id;
    std::int64_t time_ms = 0;
    nlohmann::json item;
    bool completed = false;
};

// Answers every call with no entries, so a test sees what the timeline asked for while no rows
// come out of it. A test that needs real rows installs another projection over this one.
class ScriptedLiveItemProjection final : public agents::codex::history::timeline::items::live::LiveItemProjection {
public:
    std::vector<chat::contracts::ChatTimelineEntry> entries(std::string_view turn_id, std::int64_t time_ms,
                                                            const nlohmann::json& item, bool completed) override {
        std::lock_guard lock(mutex);
        calls.push_back({std::string(turn_id), time_ms, item, completed});
        return {};
    }
    // Moves the recorded calls out and leaves the list empty, so a second call returns just what
    // arrived since the first. Tests use this to look at one step at a time.
    std::vector<ProjectedItem> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<ProjectedItem> calls;
};

// A segment together with the monotonic time at which it was emitted.
struct EmittedSegment {
    chat::send::live::live_events::assistant::AssistantSegment segment;
    platform::async::Clock::MonoTime at;
};

// Stands in for the emission of assistant text. The time it records comes from the global
// runtime's clock, which SetUp replaces with the manual one, so it moves only when a test advances
// it.
class ScriptedSegmentEmission final : public chat::send::live::live_events::assistant::AssistantSegmentEmission {
public:
    Task<void> emit(std::shared_ptr<platform::shell::AppHandle>,
                    chat::send::live::live_events::assistant::AssistantSegment segment) override {
        // The coroutine has no co_await between taking the lock and co_return, so the mutex is not
        // held across a suspension.
        std::lock_guard lock(mutex);
        segments.push_back({std::move(segment), platform::async::Runtime::global().clock().monotonic_now()});
        co_return;
    }
    // Copies the texts and clears nothing, unlike `taken` of the projection. Expected lists
    // therefore grow over a test: after "One" and a later "One two three" both are still there.
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& s : segments) out.push_back(s.segment.text);
        return out;
    }

    std::mutex mutex;
    std::vector<EmittedSegment> segments;
};

// Stage files in a temporary folder; told to fail, answers the given error.
class ScriptedStager final : public agents::codex::command_output::staged::CommandOutputStager {
public:
    explicit ScriptedStager(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Records the calling thread before looking at `failure`, so a refused stage also leaves an
    // entry in `on_blocking_pool`. The vector's size is thus the number of stage calls, while
    // `count` covers just those that wrote a file.
    Result<StagedCommandOutput> stage(std::string_view bytes) override {
        std::lock_guard lock(mutex);
        // Staging writes the whole output: never on a worker of the runtime.
        char name[16] = {};
        // Linux limits a thread name to 16 bytes with its terminator. "tovalo-blocking" has 15
        // characters and just fits; a longer pool name could not be matched by the comparison
        // below.
        pthread_getname_np(pthread_self(), name, sizeof name);
        on_blocking_pool.push_back(std::string_view(name) == "tovalo-blocking");
        if (failure) return Err(*failure);
        // The counter gives each stage its own file, "stage-1", then "stage-2", so an earlier
        // staged output is not overwritten while it is still being read.
        auto path = folder_ / ("stage-" + std::to_string(++count));
        // The stream is a temporary and closes at the end of this statement. The bytes are
        // therefore flushed to the file before its path is handed out below.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return StagedCommandOutput(path, bytes.size(), nullptr);
    }

    std::mutex mutex;
    // Stays in force for each later call until the test resets it, unlike the errors queued in the
    // store, which are used up one at a time.
    std::optional<AppError> failure;
    int count = 0;
    std::vector<bool> on_blocking_pool;

private:
    std::filesystem::path folder_;
};

// Reads the whole staged file back in binary mode, so that the store can keep the bytes in memory
// and name them in its call record. An empty file gives an empty string.
inline std::string staged_bytes(const StagedCommandOutput& staged) {
    std::ifstream in(staged.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A store over memory that keeps one artifact per command and answers the
// errors a test queued for an operation.
class ScriptedCommandOutputStore final : public CommandOutputStore {
public:
    // Reading ranges is not scripted: code under test that gets here receives an error rather than
    // invented bytes.
    Task<Result<chat::contracts::CommandOutputRangeResult>> read_range_owned(
        agents::codex::command_output::CommandOutputRangeRequest) override {
        co_return Err(AppError::not_implemented("scripted"));
    }
    // Notes the request, which lets a test check where it falls among the other calls. The guard
    // is default-constructed and is not tied to any state of this store.
    Task<ArtifactLockGuard> artifact_lock(std::string run_id, std::string command_id) override {
        note("artifact_lock " + run_id + "/" + command_id);
        co_return ArtifactLockGuard{};
    }
    // Creates the row on first sight of the command, at generation 1, and otherwise returns the
    // existing one unchanged.
    Task<Result<CommandOutputRecord>> record_for_write(CommandOutputIdentity identity) override {
        note("record_for_write " + identity.command_id);
        if (auto e = failure("record_for_write")) co_return Err(*e);
        co_return row(identity);
    }
    Task<Result<CommandOutputRecord>> recover_record(CommandOutputRecord record) override {
        note("recover_record " + record.command_id);
        co_return record;
    }
    // The call is noted before anything can refuse it, as in the other writing operations, so a
    // failed attempt shows up in `taken_calls` too. A complete row takes no more bytes; an open
    // one holding "abc" that gets "de" ends at a byte length of 5.
    Task<Result<CommandOutputRecord>> append(CommandOutputIdentity identity, std::string bytes) override {
        note("append " + identity.command_id + " " + bytes);
        if (auto e = failure("append")) co_return Err(*e);
        auto& r = row(identity);
        if (r.complete) co_return Err(AppError::conflict("complete"));
        artifacts[identity.command_id] += bytes;
        r.byte_length = artifacts[identity.command_id].size();
        co_return r;
    }
    Task<Result<CommandOutputRecord>> mark_complete(CommandOutputIdentity identity, bool source_incomplete) override {
        note("mark_complete " + identity.command_id);
        if (auto e = failure("mark_complete")) co_return Err(*e);
        auto& r = row(identity);
        r.complete = true;
        // Once set, the flag stays set here: completing an output cannot declare an incomplete
        // source whole again. Replacing or materializing, by contrast, overwrites it.
        r.source_incomplete = r.source_incomplete || source_incomplete;
        co_return r;
    }
    // Overwrites bytes and flags without comparing them to what is stored, and raises the
    // generation because earlier content is gone. The row should exist already, through
    // `record_for_write` or `preset`, since the plain map lookup would create one without its ids.
    Task<Result<CommandOutputRecord>> replace_snapshot_from_path_locked(
        CommandOutputRecord record, std::shared_ptr<const StagedCommandOutput> staged, bool complete,
        bool source_incomplete) override {
        auto bytes = staged_bytes(*staged);
        note("replace " + record.command_id + " " + bytes + flags(complete, source_incomplete));
        if (auto e = failure("replace")) co_return Err(*e);
        auto& r = rows[record.command_id];
        artifacts[record.command_id] = bytes;
        r.byte_length = bytes.size();
        ++r.generation;
        r.complete = complete;
        r.source_incomplete = source_incomplete;
        co_return r;
    }
    // Settles a shortened snapshot against the stored bytes. If the stored output covers it, the
    // bytes stay and only the length and `complete` are set. If not, the snapshot wins when it is
    // at least as long, and the source counts as incomplete either way: 100 stored bytes survive a
    // 30 byte snapshot, while 20 stored bytes would be replaced.
    Task<Result<CommandOutputRecord>> settle_truncated_snapshot_from_path(
        CommandOutputIdentity identity, std::shared_ptr<const StagedCommandOutput> staged, bool complete,
        bool covers) override {
        auto bytes = staged_bytes(*staged);
        note("settle " + identity.command_id + " " + bytes + (covers ? " covered" : " uncovered"));
        if (auto e = failure("settle")) co_return Err(*e);
        auto& r = row(identity);
        auto& stored = artifacts[identity.command_id];
        if (!covers) {
            if (bytes.size() >= stored.size()) {
                stored = bytes;
                ++r.generation;
            }
            r.source_incomplete = true;
        }
        r.byte_length = stored.size();
        r.complete = complete;
        co_return r;
    }
    // Extends the stored output in place, or refuses with a conflict and leaves bytes and flags
    // untouched. Stored "abc" with snapshot "abcdef" becomes "abcdef"; stored "abd" is refused
    // because it is not a prefix. The generation stays the same, since existing bytes are not
    // rewritten with different ones.
    Task<Result<CommandOutputRecord>> materialize_snapshot(CommandOutputIdentity identity, std::string snapshot,
                                                           bool complete, bool source_incomplete) override {
        note("materialize " + identity.command_id + " " + snapshot + flags(complete, source_incomplete));
        if (auto e = failure("materialize")) co_return Err(*e);
        auto& r = row(identity);
        auto& stored = artifacts[identity.command_id];
        if (stored.size() > snapshot.size()) co_return Err(AppError::conflict("longer than the snapshot"));
        // The length check above guarantees that the snapshot has at least `stored.size()` bytes
        // to compare. With nothing stored the comparison covers zero characters, so any snapshot
        // counts as an extension.
        if (snapshot.compare(0, stored.size(), stored) != 0) co_return Err(AppError::conflict("does not extend"));
        // Equal lengths skip this block, so a complete row accepts the same output again and just
        // has its flags set; a longer snapshot on a complete row is a conflict.
        if (snapshot.size() > stored.size()) {
            if (r.complete) co_return Err(AppError::conflict("cannot be extended in place"));
            stored = snapshot;
        }
        r.byte_length = stored.size();
        r.complete = complete;
        r.source_incomplete = source_incomplete;
        co_return r;
    }

    // Test side.
    void fail_next(std::string op, AppError error) {
        // Errors are queued per operation and used in the order they were added, one per call. The
        // name must be one that a method passes to `failure`, such as "append" or "replace";
        // `artifact_lock` and `recover_record` do not consult the queue.
        std::lock_guard lock(mutex);
        failures[std::move(op)].push_back(std::move(error));
    }
    // Empties the record as it returns it, so the next call shows only later operations.
    std::vector<std::string> taken_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    // Puts output in place without noting a call, so the record starts with what the code under
    // test does. The session and run ids match those in the fixture's `context_`.
    void preset(const std::string& command_id, std::string bytes, bool complete = false) {
        auto& r = row({"s-1", "run-1", command_id});
        artifacts[command_id] = std::move(bytes);
        r.byte_length = artifacts[command_id].size();
        r.complete = complete;
    }

    // Both maps are keyed by command id and are accessed without the mutex, which covers just
    // `calls` and `failures`. Tests touch them between runs, when no task is using the store.
    std::map<std::string, CommandOutputRecord> rows;
    std::map<std::string, std::string> artifacts;

private:
    // Builds the suffix that expected call strings spell out, for example "materialize cmd-1
    // abcdef open" or "replace cmd-1 abcdef complete". A change of wording here breaks those
    // comparisons.
    static std::string flags(bool complete, bool source_incomplete) {
        return std::string(complete ? " complete" : " open") + (source_incomplete ? " incomplete-source" : "");
    }
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Takes the oldest queued error for the operation, or answers nothing when none is left, in
    // which case the caller goes on with its normal behaviour.
    std::optional<AppError> failure(const std::string& op) {
        std::lock_guard lock(mutex);
        auto& queue = failures[op];
        if (queue.empty()) return std::nullopt;
        auto e = queue.front();
        queue.pop_front();
        return e;
    }
    // Finds the row by command id alone and fills in the identity just on insertion. Two runs
    // using the same command id would therefore share the first one's row. The reference stays
    // valid when other rows are added, as map nodes do not move.
    CommandOutputRecord& row(const CommandOutputIdentity& identity) {
        auto [it, inserted] = rows.try_emplace(identity.command_id);
        if (inserted) {
            it->second.run_id = identity.run_id;
            it->second.command_id = identity.command_id;
            it->second.app_session_id = identity.app_session_id;
            it->second.relative_path = identity.run_id + "/" + identity.command_id;
            it->second.generation = 1;
        }
        return it->second;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::deque<AppError>> failures;
};

} // namespace live_timeline_test_support

class LiveTimelineTest : public DbTest {
protected:
    using Timeline = agents::codex::turns::timeline::live_timeline::LiveAppServerTurnTimeline;
    using Context = agents::codex::turns::timeline::live_timeline::LiveEmissionContext;

    void SetUp() override {
        DbTest::SetUp();
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        // Clears any handle and agent thread signals left by an earlier test before this test's
        // own handle is set below.
        platform::shell::reset_global_app_handle_for_tests();
        chat::send::live::live_events::agent_threads::reset_agent_threads_signals_for_tests();
        app_ = std::make_shared<RecordingAppHandle>(dir_.path());
        // The repository is registered before the handle becomes global, so code that finds the
        // handle also finds a place for its error rows.
        ASSERT_TRUE(app_->manage(std::make_shared<db_utils::ErrorLogRepository>(pool_)));
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
        // An ofstream does not create missing folders, so without this the stager's files would
        // silently not be written.
        std::filesystem::create_directories(dir_.path() / "stages");
        stager_ = std::make_shared<live_timeline_test_support::ScriptedStager>(dir_.path() / "stages");
        agents::codex::command_output::staged::install_command_output_stager(stager_);
        agents::codex::history::timeline::items::live::install_live_item_projection(projection_);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(segments_);
        context_ = Context{.app = app_, .app_session_id = "s-1", .run_id = "run-1", .target = {}};
        // Capturing starts last, which keeps log lines of the set-up out of what `take_log`
        // returns.
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        agents::codex::command_output::staged::install_command_output_stager(nullptr);
        agents::codex::history::timeline::items::live::install_live_item_projection(nullptr);
        chat::send::live::live_events::assistant::install_assistant_segment_emission(nullptr);
        chat::send::live::live_events::agent_threads::reset_agent_threads_signals_for_tests();
        // The runtime is destroyed after the seams are cleared but before the global handle and
        // the clock are taken away, so it does not outlive either of them.
        rt_.reset();
        platform::shell::reset_global_app_handle_for_tests();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // Returns when the task has finished, so a test can check its effects on the next line.
    void go(platform::async::Task<void> task) { run(*rt_, std::move(task)); }

    static std::string take_log() { return platform::log::capture_drain(); }

    // (context, metadata) of the `error_logs` rows, oldest first.
    std::vector<std::pair<std::string, nlohmann::json>> error_rows() {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        auto rows = pool_->query("SELECT context, metadata FROM error_logs ORDER BY rowid");
        // A fatal gtest assertion cannot be used in a function that returns a value, hence the
        // non-fatal check followed by an explicit return.
        EXPECT_TRUE(rows);
        if (!rows) return out;
        for (const auto& row : *rows) {
            // A null context becomes an empty string and null metadata an empty object, so tests
            // can compare without handling nulls.
            out.emplace_back(row.text("context").value_or(""), nlohmann::json::parse(row.text("metadata").value_or("{}")));
        }
        return out;
    }

    // Selects by two names: the handle's event must be "chat:stream", and the payload's own
    // "event" field must equal the argument. Events on other channels are skipped before their
    // payload is parsed.
    std::vector<nlohmann::json> stream_events(std::string_view event) const {
        std::vector<nlohmann::json> out;
        for (const auto& emit : app_->emitted()) {
            if (emit.event != "chat:stream") continue;
            auto payload = nlohmann::json::parse(emit.payload_json);
            if (payload.value("event", "") == event) out.push_back(std::move(payload));
        }
        return out;
    }

    // Must stay declared above `rt_`: members are initialized in declaration order, and the
    // runtime is built with this clock.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = make_runtime(clock_);
    std::shared_ptr<RecordingAppHandle> app_;
    std::shared_ptr<live_timeline_test_support::ScriptedStager> stager_;
    std::shared_ptr<live_timeline_test_support::ScriptedLiveItemProjection> projection_ =
        std::make_shared<live_timeline_test_support::ScriptedLiveItemProjection>();
    std::shared_ptr<live_timeline_test_support::ScriptedSegmentEmission> segments_ =
        std::make_shared<live_timeline_test_support::ScriptedSegmentEmission>();
    Context context_;
};

} // namespace tovalo::testing
