/*
 * Settles journalled appends and then deletes managed output files that no catalog row names. The
 * free function fetches the store and awaits its sweep, which fixes the current time, runs the
 * recovery, reads the catalog's paths and scans the directory. Recovery locks one artefact at a
 * time and passes over rows it cannot mend, but a repository error there ends the sweep before a
 * file is deleted. File and database work runs in `spawn_blocking`, with the coroutine waiting for
 * it.
 */
#include "agents/codex/command_output/lifecycle/sweep.hpp"

#include "agents/codex/command_output/lifecycle/locks.hpp"
#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/command_output/storage/paths.hpp"
#include "agents/codex/command_output/store.hpp"
#include "db_utils/command_output_repository/repository.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <unordered_set>

namespace tovalo::agents::codex::command_output {

using platform::async::Task;

namespace {

constexpr std::string_view kSweepLogTarget = "app::agents::codex::command_output::lifecycle";
constexpr std::string_view kSweepRecoveryLogTarget = "app::agents::codex::command_output::lifecycle::recovery";

// Both outcomes let the pass go on; only `Recovered` is counted. An error that must end the pass
// travels in the surrounding `Result` instead.
enum class PendingRowOutcome { Recovered, Skipped };

// Deletes a file only when its name has the managed form, is absent from the catalog and is old
// enough. A file that cannot be deleted is logged and left, while a failure to read the directory
// is returned as an error.
Result<std::size_t> remove_orphaned_files(const storage::ArtifactFiles& files, const std::vector<std::string>& catalog,
                                          std::chrono::system_clock::time_point now) {
    std::unordered_set<std::string> managed;
    for (const auto& relative : catalog) {
        // Only the last path component is compared, because the scan covers one directory and does
        // not descend: a row for `a/b` protects the file `b`.
        auto name = std::filesystem::path(relative).filename().native();
        if (!name.empty()) managed.insert(std::move(name));
    }
    const auto directory = files.local_data_dir() / storage::paths::kCommandOutputDirectory;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) {
        // No directory means that there is nothing to sweep, so this counts as success with 0.
        if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
        return Err(AppError::storage_error(
            fmt::format("Failed to inspect command output directory '{}': {}", directory.string(), ec.message())));
    }
    std::size_t removed = 0;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const auto path = it->path();
        const std::string name = path.filename().native();
        if (storage::paths::is_managed_output_file_name(name) && !managed.contains(name) &&
            lifecycle::is_older_than_grace_period(path, now)) {
            if (::unlink(path.c_str()) == 0) {
                // Counts only files unlinked here; one that vanished since the listing (ENOENT) is
                // neither counted nor logged.
                ++removed;
            } else if (errno != ENOENT) {
                LOG_WARN(kSweepLogTarget, "Failed to remove orphaned command output artifact '{}': {}", path.string(),
                         std::generic_category().message(errno));
            }
        }
        // Checked right after the step because a failed increment turns the iterator into the end
        // iterator: the loop would stop and a partial scan would look complete.
        it.increment(ec);
        if (ec) {
            return Err(AppError::storage_error(
                fmt::format("Failed to enumerate command output directory '{}': {}", directory.string(), ec.message())));
        }
    }
    return removed;
}

} // namespace

namespace lifecycle {

// Both times are cut to whole seconds before they are compared. A file modified at second 1000 is
// old enough at second 4600, since the difference is exactly 3600; one modified at 1001 is not.
bool is_older_than_grace_period(const std::filesystem::path& entry, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return false;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    if (modified > now_seconds) return false;
    return now_seconds - modified >= kOrphanGracePeriod;
}

} // namespace lifecycle

// Goes through one listing of the journal and returns how many rows ended in good order. Of three
// rows, one without a catalog row and one with a wrong checksum are logged and skipped, which
// gives 1.
Task<Result<std::size_t>> CommandOutputStore::recover_all_pending_appends() {
    if (auto backed = ensure_backed(); !backed) co_return Err(backed.error());
    auto rows = co_await platform::async::spawn_blocking([this] { return repository_->list_pending_appends(); });
    if (!rows) co_return Err(rows.error());
    std::size_t recovered = 0;
    for (const auto& pending : *rows) {
        // Held until the end of this iteration, so the blocking step below runs entirely under the
        // artefact's lock and no two locks are held together.
        auto lock = co_await artifact_lock(pending.run_id, pending.command_id);
        auto outcome = co_await platform::async::spawn_blocking([this, &pending]() -> Result<PendingRowOutcome> {
            // The listing was taken without the lock, so the catalog row is read afresh under it.
            // If another operation has settled the append meanwhile, recovery finds nothing
            // pending and the row still counts as recovered.
            auto found = TRY(repository_->find(pending.run_id, pending.command_id));
            if (!found) {
                LOG_ERROR(kSweepRecoveryLogTarget, "Pending append '{}/{}' has no command output catalog row",
                          pending.run_id, pending.command_id);
                return PendingRowOutcome::Skipped;
            }
            if (auto record = recover_record_blocking(std::move(*found)); !record) {
                LOG_ERROR(kSweepRecoveryLogTarget, "Failed to recover pending append '{}/{}': {}", pending.run_id,
                          pending.command_id, record.error().to_string());
                return PendingRowOutcome::Skipped;
            }
            return PendingRowOutcome::Recovered;
        });
        // Reached with an error when the catalog lookup itself fails; this ends the pass, unlike a
        // single record that cannot be recovered.
        if (!outcome) co_return Err(outcome.error());
        if (*outcome == PendingRowOutcome::Recovered) ++recovered;
    }
    if (recovered > 0) LOG_INFO(kSweepLogTarget, "Recovered {} pending command output appends", recovered);
    co_return recovered;
}

Task<Result<std::size_t>> CommandOutputStore::sweep_orphaned_artifacts() {
    // Read first, while this runs on the caller's runtime, whose clock tests
    // move; a time taken before the recovery only makes files look younger.
    auto clock = co_await platform::async::current_clock();
    const auto now = clock->wall_now();
    auto recovered = co_await recover_all_pending_appends();
    if (!recovered) co_return Err(recovered.error());
    co_return co_await platform::async::spawn_blocking([this, now]() -> Result<std::size_t> {
        const auto catalog = TRY(repository_->all_relative_paths());
        return remove_orphaned_files(*files_, catalog, now);
    });
}

Task<Result<std::size_t>> sweep_orphaned_command_output_artifacts(std::shared_ptr<platform::shell::AppHandle> app) {
    auto store = CommandOutputStore::from_app_handle(*app);
    if (!store) co_return Err(store.error());
    // This handle keeps the store alive across the await, since the sweep's blocking lambdas
    // capture only its raw `this`.
    auto shared = std::move(*store);
    co_return co_await shared->sweep_orphaned_artifacts();
}

} // namespace tovalo::agents::codex::command_output
