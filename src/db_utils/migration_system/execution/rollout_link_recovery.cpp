/*
 * Fills in missing rollout paths of Codex session links from older migration backups.
 * recover_pending_rollout_links first counts pending links in the live database and goes on only
 * if there are some. The backup folder is then listed newest first, and each listed backup is
 * opened read-only, verified, copied from and closed in turn. The live UPDATE touches only links
 * that are still pending, which is why the order of the backups decides which path a link gets.
 * Unusable backups are skipped, while failed queries on an opened backup or on the live database
 * are returned as errors.
 */
#include "db_utils/migration_system/execution/rollout_link_recovery.hpp"

#include "db_utils/migration_system.hpp"
#include "db_utils/migration_utils/schema_inspection.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace tovalo::db_utils::migration_system::execution::rollout_link_recovery {

namespace sql = platform::sql;
using migration_utils::has_column;

namespace {

constexpr std::string_view kTarget = "app::db_utils::migration_system::execution::rollout_link_recovery";

// The prefix must be followed by an underscore and the name must end in ".db". With a prefix P,
// "P_1.db" passes, while "P1.db" and the side file "P_1.db-wal" do not.
bool is_migration_backup_name(std::string_view name) {
    return utils::text::is_valid_utf8(name) && name.starts_with(kMigrationBackupPrefix) &&
           name.substr(kMigrationBackupPrefix.size()).starts_with("_") && name.ends_with(".db");
}

// Keeps the modification time read once per file, so the sort compares fixed values even if a file
// changes meanwhile.
struct Candidate {
    std::filesystem::path path;
    struct timespec modified;
};

// Orders by seconds, then nanoseconds, latest first: 100 s 5 ns comes before 100 s 2 ns, and both
// before 99 s 900 ns. Equal times give false both ways, as the sort requires.
bool newer(const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
}

} // namespace

Result<void> recover_pending_rollout_links(sql::Pool& pool, const platform::shell::AppHandle& app,
                                           std::string_view backup_folder_name) {
    // A schema without this column has no links to recover, and the count below would fail on the
    // unknown column.
    if (!TRY(has_column(pool, "codex_session_links", "rollout_path"))) return {};
    // This count spares an ordinary start the work of opening and verifying backups. Its
    // conditions must stay the same as those of the UPDATE in restore_paths_from_backup, or links
    // would be counted that can't be restored, or the reverse.
    auto pending = pool.query_one("SELECT COUNT(*) FROM codex_session_links WHERE profile_id = ?1 AND status = "
                                  "'unavailable' AND (rollout_path IS NULL OR TRIM(rollout_path) = '')",
                                  {kPlaceholderProfileId});
    if (!pending) return Err(sql::database_error("Could not inspect pending rollout-link recovery", pending.error()));
    const std::int64_t* count = pending->at(0).integer();
    if (!count || *count < 1) return {};

    const auto& data_dir = app.directories().local_data;
    if (data_dir.empty()) {
        return Err(AppError::initialization_error(
            "Failed to resolve Tovalo data directory for rollout-link recovery: the desktop shell names no local "
            "data directory"));
    }
    const std::uint64_t restored =
        TRY(recover_rollout_paths_from_backup_directory(pool, data_dir / backup_folder_name));
    // Zero is not an error: it also covers valid backups that name none of the pending sessions.
    // Links left pending are looked for again on the next call.
    if (restored > 0) {
        LOG_INFO(kTarget, "Recovered {} opaque Codex rollout links from Tovalo migration backups", restored);
    } else {
        LOG_WARN(kTarget, "No compatible Tovalo migration backup was available to recover external Codex rollout paths");
    }
    return {};
}

Result<std::uint64_t> recover_rollout_paths_from_backup_directory(sql::Pool& pool,
                                                                  const std::filesystem::path& backup_dir) {
    std::uint64_t total = 0;
    // Older backups are still read after a newer one restored something, because they may name
    // other sessions. Example: with 5 links pending, the newest backup restores 3 and the next,
    // which names all 5, restores the other 2; the total is 5.
    for (const auto& path : TRY(migration_backup_paths(backup_dir))) {
        auto backup = TRY(open_verified_backup(path));
        if (!backup) continue;
        // The result is kept and unwrapped only after close(). Using TRY on this call would return
        // on an error with the backup still open.
        auto restored = restore_paths_from_backup(*backup, pool);
        backup->close();
        total += TRY(std::move(restored));
    }
    return total;
}

Result<std::vector<std::filesystem::path>> migration_backup_paths(const std::filesystem::path& backup_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(backup_dir, ec);
    // A folder that does not exist yet is a normal state and gives an empty list; other errors on
    // opening it are reported.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::filesystem::path>{};
    if (ec) return Err(AppError::database_error(fmt::format("Could not list Tovalo migration backups: {}", ec.message())));

    std::vector<Candidate> found;
    // An entry that cannot be read ends the listing here: what was read stays usable.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!is_migration_backup_name(path.filename().native())) continue;
        struct stat st {};
        // A file that vanished or cannot be examined since it was listed is left out.
        if (::stat(path.c_str(), &st) != 0) continue;
        found.push_back(Candidate{path, st.st_mtim});
    }
    std::stable_sort(found.begin(), found.end(), newer);
    // Cut after sorting, so the oldest drop out: of 20 backups, the 4 oldest are not considered.
    if (found.size() > kMaxBackupsConsidered) found.resize(kMaxBackupsConsidered);
    std::vector<std::filesystem::path> paths;
    paths.reserve(found.size());
    for (auto& c : found) paths.push_back(std::move(c.path));
    return paths;
}

// Has three outcomes: a pool the caller must close, a null pointer for a backup to skip, and an
// error when a check itself could not be run.
Result<std::shared_ptr<sql::Pool>> open_verified_backup(const std::filesystem::path& path) {
    sql::PoolOptions options;
    // The backup is only a source here and must not be altered by being checked or read.
    options.read_only = true;
    // Reading the schema at connection time turns a file that is not a
    // database at all into an unreadable backup, skipped like a missing one,
    // instead of a failed check that would stop the whole start-up.
    options.after_connect = [](sql::Connection& conn) -> Result<void> {
        TRY(conn.query_one("SELECT COUNT(*) FROM sqlite_master"));
        return {};
    };
    auto opened = sql::Pool::connect(path, std::move(options));
    if (!opened) {
        LOG_WARN(kTarget, "Skipping unreadable Tovalo migration backup: {}", sql::error_text(opened.error()));
        return std::shared_ptr<sql::Pool>{};
    }
    std::shared_ptr<sql::Pool> backup = std::move(*opened);
    // SQLite answers with the single row "ok" for a sound file and with descriptions of problems
    // otherwise, so the first row is enough to decide.
    auto integrity = backup->query_one("PRAGMA integrity_check");
    if (!integrity) return Err(sql::database_error("Could not verify migration backup", integrity.error()));
    auto text = integrity->text(integrity->columns().at(0));
    if (!text) return Err(sql::database_error("Could not verify migration backup", text.error()));
    // The integrity check does not cover foreign keys. This one returns a row per violation, so an
    // empty result means the keys hold.
    auto violations = backup->query("PRAGMA foreign_key_check");
    if (!violations) return Err(sql::database_error("Could not verify migration backup keys", violations.error()));
    if (*text == "ok" && violations->empty()) return backup;
    LOG_WARN(kTarget, "Skipping invalid Tovalo migration backup during rollout-link recovery");
    // The caller gets a null pointer and could not close this pool itself.
    backup->close();
    return std::shared_ptr<sql::Pool>{};
}

Result<std::uint64_t> restore_paths_from_backup(sql::Pool& backup, sql::Pool& live) {
    // A backup without the old columns holds nothing to copy. It counts as 0 restored rather than
    // as an error, so the search goes on to older ones.
    if (!TRY(has_column(backup, "codex_session_links", "codex_session_id"))) return 0;
    if (!TRY(has_column(backup, "codex_session_links", "transcript_path"))) return 0;
    // Blank paths are left out: writing one would turn the link into 'profile_required' without a
    // path, and an older backup could no longer fill it.
    auto rows = backup.query("SELECT app_session_id, transcript_path FROM codex_session_links "
                             "WHERE transcript_path IS NOT NULL AND TRIM(transcript_path) != ''");
    if (!rows) return Err(sql::database_error("Could not read rollout links from backup", rows.error()));
    std::uint64_t restored = 0;
    // Rows are applied one by one with no transaction opened here. If one fails, the links
    // restored before it keep their paths, and a later call handles those still pending.
    for (const auto& row : *rows) {
        const std::string session_id = TRY(row.text("app_session_id"));
        const std::string transcript_path = TRY(row.text("transcript_path"));
        // Only a link still pending changes, so the newest backup that names
        // the session wins and a second run changes nothing.
        auto changed = live.execute(
            "UPDATE codex_session_links SET rollout_path = $1, status = 'profile_required', "
            "updated_at = strftime('%s', 'now') WHERE app_session_id = $2 AND profile_id = $3 AND "
            "status = 'unavailable' AND (rollout_path IS NULL OR TRIM(rollout_path) = '')",
            {transcript_path, session_id, kPlaceholderProfileId});
        if (!changed) return Err(sql::database_error("Could not restore rollout link", changed.error()));
        // Adds the rows actually changed, so a session that is unknown in the live database or
        // already restored adds 0.
        restored += *changed;
    }
    return restored;
}

} // namespace tovalo::db_utils::migration_system::execution::rollout_link_recovery
