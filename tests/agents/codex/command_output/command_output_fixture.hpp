// A real catalog (SQLite file with the full schema) and a real artefact
// folder for the command output store, with file operations that fail at a
// chosen step.
#pragma once

#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/command_output/storage/file_operations.hpp"
#include "agents/codex/command_output/store.hpp"
#include "db_utils/command_output_repository/repository.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tovalo::testing::command_output_support {

using agents::codex::command_output::CommandOutputIdentity;
using agents::codex::command_output::CommandOutputRecord;
using agents::codex::command_output::CommandOutputStore;
using agents::codex::command_output::PendingCommandOutputAppend;
using agents::codex::command_output::storage::FileOperations;
using agents::codex::command_output::storage::FileStep;

// The system's operations, except that the n-th call (1-based) of a chosen
// step answers a chosen error instead of running.
class FailingFileOperations final : public FileOperations {
public:
    // Every path handed to remove, in order.
    std::vector<std::filesystem::path> removed;

    // `nth` counts from the creation of this object, not from this call. After three syncs the
    // default of 1 can no longer fire; a test that wants the next one to fail passes `calls(step)
    // + 1`, here 4. Each step holds one planned failure, and arming it again replaces the earlier
    // plan.
    void fail(FileStep step, std::errc error = std::errc::no_space_on_device, int nth = 1) {
        std::lock_guard lock(mutex_);
        failures_[step] = {nth, std::make_error_code(error)};
    }
    // Includes calls that were made to fail. A step that has not run yet gives 0.
    int calls(FileStep step) {
        std::lock_guard lock(mutex_);
        return counts_[step];
    }

    // The overrides share one pattern: `step` counts the call and may supply an error, and a set
    // error code converts to true. The qualified base call then does the real work without being
    // counted again.
    std::expected<int, std::error_code> open(const std::filesystem::path& path, int flags, mode_t mode) override {
        if (auto ec = step(FileStep::Open)) return std::unexpected(ec);
        return FileOperations::open(path, flags, mode);
    }
    std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes) override {
        // With five bytes `ABCDE`, 5 / 2 gives 2, so `AB` is handed to the real write. Its own
        // result is dropped because the caller must see the chosen error.
        if (auto ec = step(FileStep::Write)) {
            // A torn write: part of the bytes landed before the failure.
            (void)FileOperations::write_at(fd, offset, bytes.substr(0, bytes.size() / 2));
            return ec;
        }
        return FileOperations::write_at(fd, offset, bytes);
    }
    std::error_code flush(int fd) override {
        if (auto ec = step(FileStep::Flush)) return ec;
        return FileOperations::flush(fd);
    }
    std::error_code data_sync(int fd) override {
        if (auto ec = step(FileStep::DataSync)) return ec;
        return FileOperations::data_sync(fd);
    }
    // Shares the DataSync counter with `data_sync`, so tests count and fail syncs without knowing
    // which of the two the store picks.
    std::error_code full_sync(int fd) override {
        if (auto ec = step(FileStep::DataSync)) return ec;
        return FileOperations::full_sync(fd);
    }
    // The path is recorded before the attempt, so a removal that fails is listed too. No step
    // belongs to it, so it is neither counted nor made to fail.
    std::error_code remove(const std::filesystem::path& path) override {
        removed.push_back(path);
        return FileOperations::remove(path);
    }
    std::error_code directory_sync(const std::filesystem::path& directory) override {
        if (auto ec = step(FileStep::DirectorySync)) return ec;
        return FileOperations::directory_sync(directory);
    }
    std::error_code truncate(int fd, std::uint64_t length) override {
        if (auto ec = step(FileStep::Truncate)) return ec;
        return FileOperations::truncate(fd, length);
    }
    std::expected<std::optional<std::uint64_t>, std::error_code> length(const std::filesystem::path& path) override {
        if (auto ec = step(FileStep::Length)) return std::unexpected(ec);
        return FileOperations::length(path);
    }
    std::error_code read_exact_at(int fd, std::uint64_t offset, std::span<char> buffer) override {
        if (auto ec = step(FileStep::Read)) return ec;
        return FileOperations::read_exact_at(fd, offset, buffer);
    }

private:
public:
    // Runs before every step, outside the lock: a test changes the world there
    // (a source file grows, a journal row moves) at an exact point of an operation.
    std::function<void(FileStep)> before_step;

private:
    // The hook runs before the lock is taken because the mutex is not recursive: a hook may then
    // call `calls` or `fail`, and can even arm a failure for the very call it precedes.
    std::error_code step(FileStep s) {
        if (before_step) before_step(s);
        std::lock_guard lock(mutex_);
        // Incremented before the comparison, so the first call has number 1, as `fail` expects.
        const int n = ++counts_[s];
        auto it = failures_.find(s);
        if (it == failures_.end() || it->second.first != n) return {};
        // Copied out before the erase, which invalidates the iterator. Erasing makes the failure
        // happen once, so a repeated operation gets past this step.
        auto ec = it->second.second;
        failures_.erase(it);
        return ec;
    }
    std::mutex mutex_;
    std::map<FileStep, int> counts_;
    std::map<FileStep, std::pair<int, std::error_code>> failures_;
};

// Public throughout, so that the lambdas of case tables reach the helpers.
class CommandOutputTest : public DbTest {
public:
    using DbTest::count;
    using DbTest::exec;

    void SetUp() override {
        DbTest::SetUp();
        data_ = dir_.path() / "data";
        std::filesystem::create_directories(data_);
        // The session rows come before any output is created, since outputs are recorded under
        // these session ids.
        for (const char* id : {"s1", "s2"}) insert_session_row(id);
        // The store shares `files_` with the test, so failures armed there, and the counts read
        // there, concern the store's own file access.
        store_ = std::make_shared<CommandOutputStore>(data_, pool_, files_);
    }

    // Both accessors hand out the store's own parts by reference, valid only as long as `store_`
    // keeps this store.
    const agents::codex::command_output::storage::ArtifactFiles& files() const { return store_->files(); }
    const db_utils::command_output_repository::CommandOutputRepository& repo() const { return store_->repository(); }

    std::filesystem::path full(const CommandOutputRecord& r) const { return data_ / r.relative_path; }
    // A missing file reads as an empty string, the same as an empty one. Where the difference
    // matters, check for existence first.
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole content and bypasses `files_`, so it changes no counter and triggers no
    // planned failure. The temporary stream closes at the end of the statement, so the bytes can
    // be read back right after it.
    static void write_file(const std::filesystem::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // A row with its empty artefact, as the first write makes it.
    CommandOutputRecord created(std::string command_id = "c", std::string session = "s1") {
        // The run id is fixed, so outputs differ by command id; the default gives the `r/c` seen
        // in error texts.
        auto r = store_->record_for_write_blocking({std::move(session), "r", std::move(command_id)});
        // EXPECT is used in these helpers because ASSERT needs a function that returns void. On
        // failure the test is marked failed and goes on with a default record.
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or(CommandOutputRecord{});
    }
    // A row whose committed bytes are `bytes`.
    CommandOutputRecord committed(std::string_view bytes, std::string command_id = "c") {
        auto r = created(std::move(command_id));
        // An empty request stops at the created row and appends nothing.
        if (bytes.empty()) return r;
        auto appended = store_->append_record_bytes_blocking(r, bytes);
        EXPECT_TRUE(appended) << appended.error().to_string();
        // The returned record carries the new length; the one from `created` still describes the
        // output before the append.
        return appended.value_or(r);
    }
    std::optional<PendingCommandOutputAppend> journal(const CommandOutputRecord& r) {
        auto p = repo().find_pending_append(r.run_id, r.command_id);
        // Separates a failed lookup, which fails the test, from a lookup that found no row, which
        // is an ordinary answer here.
        EXPECT_TRUE(p);
        return p.value_or(std::nullopt);
    }
    CommandOutputRecord stored(const CommandOutputRecord& r) {
        auto found = repo().find(r.run_id, r.command_id);
        // Two layers are checked: the lookup must succeed and the row must exist. This reads the
        // catalog afresh, so it shows what was persisted and not what a call returned.
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : CommandOutputRecord{};
    }

    std::filesystem::path data_;
    // Created with the fixture, before SetUp passes it to the store.
    std::shared_ptr<FailingFileOperations> files_ = std::make_shared<FailingFileOperations>();
    std::shared_ptr<CommandOutputStore> store_;
    std::unique_ptr<platform::async::Runtime> rt_ = make_runtime();
};

} // namespace tovalo::testing::command_output_support
