/*
 * Makes, checks and prunes copies of the database file, on request, at start-up or from an endless
 * scheduler loop. A due check compares the newest periodic copy's modification time with the
 * injected clock; a due copy then goes through path allocation, VACUUM INTO, verification and
 * rename, and pruning follows. No record of copies is kept in memory: each decision lists the
 * folder afresh, so file names and modification times are the only state that passes between runs.
 * Errors travel up as Result values until the scheduled pass, which logs them.
 */
#include "services/backup/service.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::backup {

namespace sql = platform::sql;

namespace {

constexpr std::string_view kTarget = "app::services::backup::service";

// Follows links, and a failure of any kind counts as "not there": a missing file, a dangling link
// and a folder that may not be searched all give false.
bool status_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The folder and any missing parents; the folder itself private to the user.
Result<void> create_backup_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Only the parents are made with default permissions; the last folder gets its own mkdir
    // because create_directories cannot be given a mode.
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return Err(AppError::from_io(ec));
    }
    // EEXIST counts as success, so a folder made by someone else between the caller's check and
    // this call is no error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(AppError::from_errno(errno));
    return {};
}

// An empty file only we can read; "VACUUM INTO" fills an existing empty file
// and keeps its mode, so the copy is never readable by others, not even while
// it is being written.
Result<void> create_private_empty_file(const std::filesystem::path& path) {
    // O_EXCL makes the open fail when the name exists, even as a link, so the file filled later is
    // one created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(AppError::from_errno(errno));
    ::close(fd);
    return {};
}

// For clean-up after another error: its own failure is dropped so that the first error is the one
// reported.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The modification time of the file a path leads to; the epoch when it
// cannot be read.
std::chrono::system_clock::time_point modified_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)};
}

// A path with its modification time read once. Sorting needs this: times read inside the
// comparison could change midway and give std::stable_sort an inconsistent order.
struct Dated {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
};

std::vector<Dated> dated(const std::vector<std::filesystem::path>& paths) {
    std::vector<Dated> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(Dated{p, modified_at(p)});
    return out;
}

// One tick of the scheduler; every failure is logged and the next tick tries again.
void scheduled_pass(const BackupService& service) {
    auto due = service.should_create_backup();
    if (!due) {
        LOG_ERROR(kTarget, "Error checking if backup is needed: {}", due.error().to_string());
        return;
    }
    // With no copy due the pass ends here, so pruning runs only in passes that also try to make a
    // copy.
    if (!*due) return;
    // A failed copy does not end the pass; pruning still runs over the copies already there.
    if (auto created = service.create_backup(); !created) {
        LOG_ERROR(kTarget, "Scheduled backup failed: {}", created.error().to_string());
    }
    if (auto pruned = service.cleanup_old_backups(); !pruned) {
        LOG_WARN(kTarget, "Backup cleanup failed: {}", pruned.error().to_string());
    }
}

// A plain function: g++ 12 frees the captures of a lambda written inside a
// coroutine body twice.
platform::async::Task<void> scheduled_pass_on_pool(platform::async::Runtime& rt, const BackupService* service) {
    return platform::async::spawn_blocking(rt, [service] { scheduled_pass(*service); });
}

} // namespace

bool is_periodic_backup_name(std::string_view name) {
    // Must stay kPeriodicBackupPrefix plus the underscore that allocate_backup_paths inserts; if
    // the two part ways, new copies are no longer counted or pruned. "appdata_backup_x.db"
    // matches, while "appdata_backup_x.partial" and "appdata_backup.db" do not.
    static constexpr std::string_view kPrefix = "appdata_backup_";
    return utils::text::is_valid_utf8(name) && name.size() >= kPrefix.size() && name.starts_with(kPrefix) &&
           name.ends_with(".db");
}

// The backup folder is built from the member data_dir_, since the parameter has been moved from by
// then. This relies on data_dir_ being declared before backup_dir_ in the class.
BackupService::BackupService(std::filesystem::path data_dir, std::shared_ptr<sql::Pool> pool, BackupConfig config,
                             std::shared_ptr<platform::async::Clock> clock)
    : data_dir_(std::move(data_dir)),
      backup_dir_(data_dir_ / kBackupDirName),
      pool_(std::move(pool)),
      config_(config),
      clock_(clock ? std::move(clock) : platform::async::SystemClock::shared()) {}

Result<std::filesystem::path> BackupService::create_backup() const {
    return create_backup_with_prefix(kPeriodicBackupPrefix);
}

Result<std::vector<std::filesystem::path>> BackupService::get_all_backups() const {
    std::vector<std::filesystem::path> found;
    if (!status_readable(backup_dir_)) return found;
    std::error_code ec;
    std::filesystem::directory_iterator it(backup_dir_, ec);
    const std::filesystem::directory_iterator end;
    while (!ec && it != end) {
        const auto& entry = *it;
        // A separate error code for the entry's type: a file that vanishes during the listing is
        // skipped instead of ending the loop through ec.
        std::error_code kind_ec;
        if (is_periodic_backup_name(entry.path().filename().string()) && entry.is_regular_file(kind_ec)) {
            found.push_back(entry.path());
        }
        it.increment(ec);
    }
    // A listing broken off midway is an error, not a shorter list, so neither the due check nor
    // pruning acts on a partial view of the folder.
    if (ec) return Err(AppError::from_io(ec));
    return found;
}

Result<std::optional<std::filesystem::path>> BackupService::get_latest_backup() const {
    const auto all = dated(TRY(get_all_backups()));
    std::optional<std::filesystem::path> latest;
    std::chrono::system_clock::time_point newest{};
    for (const auto& backup : all) {
        // The test on latest lets the first copy win whatever its time, even one before the epoch
        // that newest starts from.
        if (!latest || backup.modified >= newest) {
            latest = backup.path;
            newest = backup.modified;
        }
    }
    return latest;
}

Result<std::chrono::system_clock::duration> BackupService::get_file_age(const std::filesystem::path& path) const {
    struct stat st {};
    // Checked here first because modified_at hides a failure behind the epoch, which would pass
    // for an age of decades.
    if (::stat(path.c_str(), &st) != 0) return Err(AppError::from_errno(errno));
    const auto modified = modified_at(path);
    const auto now = clock_->wall_now();
    // After the clock is set back, a copy can seem to come from the future. The error passes
    // through should_create_backup, so a scheduled pass then neither copies nor prunes.
    if (modified > now) {
        return Err(AppError::initialization_error(
            "Time calculation error: the file's modification time lies after the current time"));
    }
    return now - modified;
}

Result<bool> BackupService::should_create_backup() const {
    if (!status_readable(data_dir_ / kDatabaseFileName)) return false;
    const auto latest = TRY(get_latest_backup());
    if (!latest) return true;
    const auto age = TRY(get_file_age(*latest));
    const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    // The cast to unsigned is sound because get_file_age refuses negative ages. With the default
    // 1440 minutes the limit is 86400 seconds: an age of 86400.9 s is cut to 86400 and is not yet
    // due, 86401 s is.
    return static_cast<std::uint64_t>(whole_secs) > config_.interval_minutes * 60;
}

Result<void> BackupService::cleanup_old_backups() const {
    auto all = dated(TRY(get_all_backups()));
    if (all.size() <= config_.max_backups) return {};
    // Newest first, so everything from index max_backups on is surplus. With max_backups 1 and
    // copies aged 1, 25 and 49 hours, indexes 1 and 2 are deleted.
    std::stable_sort(all.begin(), all.end(), [](const Dated& a, const Dated& b) { return a.modified > b.modified; });
    for (std::size_t i = config_.max_backups; i < all.size(); ++i) {
        std::error_code ec;
        std::filesystem::remove(all[i].path, ec);
        if (ec) {
            LOG_WARN(kTarget, "Failed to remove old backup {}: {}", all[i].path.string(), ec.message());
        } else {
            LOG_INFO(kTarget, "Removed old backup: {}", all[i].path.string());
        }
    }
    return {};
}

Result<void> BackupService::initialize() const {
    if (!config_.enabled) {
        LOG_INFO(kTarget, "Backup service is disabled");
        return {};
    }
    if (!status_readable(backup_dir_)) {
        TRY(create_backup_dir(backup_dir_));
        LOG_INFO(kTarget, "Created backup directory: {}", backup_dir_.string());
    }
    // Unlike in a scheduled pass, a failed check or copy returns at once and the pruning below is
    // not reached.
    if (TRY(should_create_backup())) TRY(create_backup());
    TRY(cleanup_old_backups());
    LOG_INFO(kTarget, "Backup service initialized successfully");
    return {};
}

// The loop and its pool task hold only a plain pointer to this service, so the service must
// outlive both.
platform::async::Task<void> BackupService::start_scheduler(platform::async::Runtime* runtime) const {
    if (!config_.enabled) co_return;
    auto& rt = platform::async::Runtime::or_global(runtime);
    const auto period = std::chrono::duration_cast<platform::async::Duration>(
        std::chrono::minutes{static_cast<std::chrono::minutes::rep>(config_.interval_minutes)});
    auto next_tick = rt.clock().monotonic_now();
    LOG_INFO(kTarget, "Starting backup scheduler with interval: {} minutes", config_.interval_minutes);
    for (;;) {
        co_await platform::async::sleep_until(next_tick);
        // Counted from the planned tick, not from the end of the pass, so the schedule does not
        // drift: a pass of 5 minutes begun at minute 0 is followed by a tick at 1440, not 1445.
        next_tick += period;
        // Awaited before the next sleep, so passes of one scheduler never overlap. The pass blocks
        // on files and SQL, hence the blocking pool.
        co_await scheduled_pass_on_pool(rt, this);
    }
}

Result<BackupPaths> BackupService::allocate_backup_paths(std::string_view prefix) const {
    for (int attempt = 0; attempt < kMaxPathAttempts; ++attempt) {
        const std::string id = utils::ids::new_v4_uuid();
        BackupPaths paths{backup_dir_ / fmt::format("{}_{}.partial", prefix, id),
                          backup_dir_ / fmt::format("{}_{}.db", prefix, id)};
        // Both names must be free: the partial one because it is created exclusively later, the
        // final one because rename would replace a file already there.
        if (!status_readable(paths.partial) && !status_readable(paths.final_path)) return paths;
    }
    return Err(AppError::database_error("Failed to allocate a unique database backup path"));
}

Result<std::filesystem::path> BackupService::create_backup_with_prefix(std::string_view prefix) const {
    if (!status_readable(data_dir_ / kDatabaseFileName)) {
        return Err(AppError::database_error("Database file does not exist"));
    }
    if (!status_readable(backup_dir_)) TRY(create_backup_dir(backup_dir_));
    BackupPaths paths = TRY(allocate_backup_paths(prefix));
    const std::string partial = paths.partial.string();
    // Checked before the partial file is created, so this return has nothing to clean up.
    if (!utils::text::is_valid_utf8(partial)) {
        return Err(AppError::database_error("Database backup path is not valid Unicode"));
    }
    // A plain TRY, not fail: when the creation fails because the name is taken, that file belongs
    // to someone else and must not be removed.
    TRY(create_private_empty_file(paths.partial));

    // Every error after the partial file exists has to leave through here, or the file would stay
    // in the folder.
    auto fail = [&](AppError e) -> Result<std::filesystem::path> {
        remove_quietly(paths.partial);
        return Err(std::move(e));
    };
    // The path is bound as a parameter, so quotes in a folder name cannot break the statement.
    if (auto copied = pool_->execute("VACUUM INTO ?", {partial}); !copied) {
        return fail(sql::database_error("Failed to create a consistent database backup", copied.error()));
    }
    if (auto verified = verify_backup_file(paths.partial); !verified) return fail(std::move(verified).error());
    LOG_INFO(kTarget, "Backup integrity verified successfully");

    std::error_code ec;
    // Both names lie in the same folder, so the rename is atomic. The ".db" name that
    // get_all_backups looks for appears only once the copy has passed its checks.
    std::filesystem::rename(paths.partial, paths.final_path, ec);
    if (ec) return fail(AppError::from_io(ec));
    LOG_INFO(kTarget, "Database backup created successfully: {}", paths.final_path.string());
    return paths.final_path;
}

Result<void> BackupService::verify_backup_file(const std::filesystem::path& path) {
    sql::PoolOptions options;
    options.max_connections = 10;
    options.acquire_timeout = std::chrono::seconds{30};
    auto pool = sql::Pool::connect(path, std::move(options));
    if (!pool) return Err(sql::database_error("Failed to connect to backup for verification", pool.error()));
    // The checks run in a lambda so that their early returns still reach the close below, before
    // the caller renames or removes the file.
    auto result = [&]() -> Result<void> {
        auto integrity = (*pool)->query_one("PRAGMA integrity_check");
        if (!integrity) return Err(sql::database_error("Backup integrity check failed", integrity.error()));
        // The value is fetched through the first column's reported name, so nothing here depends
        // on what SQLite calls it. A sound database answers "ok"; other text describes the damage
        // and goes into the error.
        auto text = integrity->text(integrity->columns().at(0));
        if (!text) return Err(sql::database_error("Backup integrity check failed", text.error()));
        if (*text != "ok") return Err(AppError::database_error(fmt::format("Backup integrity check failed: {}", *text)));
        auto violations = (*pool)->query("PRAGMA foreign_key_check");
        if (!violations) return Err(sql::database_error("Backup foreign-key check failed", violations.error()));
        if (!violations->empty()) {
            return Err(AppError::database_error(
                fmt::format("Backup contains {} foreign-key violation(s)", violations->size())));
        }
        return {};
    }();
    (*pool)->close();
    return result;
}

} // namespace tovalo::services::backup
