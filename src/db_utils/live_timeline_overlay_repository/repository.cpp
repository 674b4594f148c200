/*
 * Reads overlay rows, repairs them on load and writes them back through one transactional
 * compare-and-swap. Loading goes from read_snapshot to the repair step; a row that needs no change
 * is validated and returned, while a changed or obsolete one is stored again through replace. Each
 * replacement ends in replace_with_epoch_change, which checks the expected revision, takes the
 * next global one and upserts the row in a single transaction. The row and the watermark table are
 * the state shared between calls, so a caller must pass the revision it last read and read again
 * after a conflict.
 */
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include "db_utils/live_timeline_overlay_repository/command_output_integrity.hpp"
#include "db_utils/live_timeline_overlay_repository/validation.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace tovalo::db_utils::live_timeline_overlay_repository {

namespace sql = platform::sql;
using utils::sessions::base_session_id;

namespace {

constexpr std::string_view kTarget = "app::db_utils::live_timeline_overlay_repository::repository";
// Counts the first replacement too: a load gives up on storing after three conflicts, not after
// three retries.
constexpr int kMaxRaceAttempts = 3;

AppError revision_negative() { return AppError::storage_error("Live timeline overlay revision is negative"); }
AppError revision_too_large() { return AppError::storage_error("Live timeline overlay revision is too large"); }
AppError revision_mismatch() {
    return AppError::storage_error("Live timeline overlay revision does not match its durable payload");
}

// Conflict is the one error the two race loops answer by reading again; other errors go straight
// back to the caller.
bool is_conflict(const AppError& e) { return e.kind() == ErrorKind::Conflict; }

// Stands in for an absent row. Its revision is the watermark, the same number current_target_state
// reports for that target, so a first write can pass it as the expected revision.
LiveTimelineOverlaySnapshot empty_snapshot(std::uint64_t revision) {
    LiveTimelineOverlaySnapshot snapshot;
    snapshot.format_version = CURRENT_OVERLAY_FORMAT_VERSION;
    snapshot.settlement_epoch = 0;
    snapshot.revision = revision;
    return snapshot;
}

// What a replacement found for its target before writing.
struct CurrentTargetState {
    // The row's own revision, or the watermark when the target has no row.
    std::uint64_t revision = 0;
    std::uint64_t settlement_epoch = 0;
    bool obsolete = false;
};

// Runs on the transaction's own connection, so the state it finds cannot change before the write
// that depends on it.
Result<CurrentTargetState> current_target_state(sql::Connection& conn, std::string_view session_id,
                                                std::string_view target_id) {
    auto row = TRY(conn.query_optional(
        "SELECT revision, snapshot_json FROM chat_live_timeline_overlays "
        "WHERE app_session_id = ? AND timeline_target_id = ?",
        {session_id, target_id}));
    if (!row) {
        // Without a row the global watermark is what gets compared, so a write to another target
        // also invalidates the caller's reading. If the target read as absent at 12 and another
        // target then took 13, a first write expecting 12 conflicts.
        const auto watermark = TRY(conn.query_one(
            "SELECT revision FROM chat_live_timeline_overlay_revisions WHERE singleton = 1"));
        const auto revision = TRY(LiveTimelineOverlayRepository::durable_revision(TRY(watermark.i64("revision"))));
        return CurrentTargetState{revision, 0, false};
    }
    const std::int64_t stored_revision = TRY(row->i64("revision"));
    const std::string text = TRY(row->text("snapshot_json"));
    const auto revision = TRY(LiveTimelineOverlayRepository::durable_revision(stored_revision));
    // The version is checked before the metadata read, which expects the current shape; for an
    // obsolete document only its epoch is carried over.
    const auto format = TRY(classify_stored_format(text));
    if (format.kind == StoredOverlayFormat::Kind::Obsolete) {
        return CurrentTargetState{revision, format.settlement_epoch, true};
    }
    // Only the revision and epoch are needed: the wire payloads are skipped.
    const auto metadata = TRY(read_live_timeline_overlay_metadata(text));
    // The revision is stored twice, in the column and inside the document, and the two must agree
    // before either is relied on.
    if (metadata.revision != revision) return Err(revision_mismatch());
    return CurrentTargetState{revision, metadata.settlement_epoch, false};
}

// Everything between "BEGIN IMMEDIATE" and "COMMIT"; the caller rolls back on error.
Result<LiveTimelineOverlaySnapshot> replace_in_transaction(sql::Connection& conn, std::string_view session_id,
                                                           std::string_view target_id,
                                                           std::uint64_t expected_revision,
                                                           std::vector<LiveTimelineOverlayBlock> blocks,
                                                           bool advance_settlement_epoch) {
    const auto current = TRY(current_target_state(conn, session_id, target_id));
    if (current.revision != expected_revision) {
        return Err(AppError::conflict("Live timeline overlay changed concurrently; reload before publishing"));
    }

    // The counter is global, so the new revision need not be the expected one plus one: a target
    // at 5 with the counter at 12 is stored as 13. The bound in the WHERE clause equals
    // JS_MAX_SAFE_INTEGER; once the counter stands there, no row is updated or returned. The
    // increment belongs to the transaction, so a later failure undoes it.
    const auto next = TRY(conn.query_optional(
        "UPDATE chat_live_timeline_overlay_revisions SET revision = revision + 1 "
        "WHERE singleton = 1 AND revision < 9007199254740991 RETURNING revision"));
    if (!next) return Err(AppError::storage_error("Live timeline overlay revision overflowed"));
    const std::int64_t new_revision = TRY(next->i64("revision"));

    // The epoch comes from the stored row, never from the caller. An obsolete row at epoch 4
    // becomes 5 even when no advance was asked for, and asking as well still adds only one.
    std::uint64_t epoch = current.settlement_epoch;
    if (advance_settlement_epoch || current.obsolete) {
        // Tested before the increment, so the limit itself can be reached but not passed.
        if (epoch >= JS_MAX_SAFE_INTEGER) {
            return Err(AppError::storage_error("Live timeline overlay settlement epoch overflowed"));
        }
        ++epoch;
    }

    LiveTimelineOverlaySnapshot snapshot;
    snapshot.format_version = CURRENT_OVERLAY_FORMAT_VERSION;
    snapshot.settlement_epoch = epoch;
    snapshot.revision = TRY(LiveTimelineOverlayRepository::durable_revision(new_revision));
    snapshot.blocks = std::move(blocks);
    // Validation comes before encoding and storing, so blocks that fail it never reach the table.
    TRY(validate_live_timeline_overlay_snapshot(snapshot));

    auto text = to_json_text(snapshot);
    if (!text) {
        return Err(AppError::serialization_error(
            fmt::format("Could not encode live timeline overlay: {}", text.error().detail())));
    }
    // The column and the JSON text carry the same new revision, which the mismatch checks on later
    // reads rely on. The upsert covers both a target's first write and its replacement.
    TRY(conn.execute(
        "INSERT INTO chat_live_timeline_overlays ( app_session_id, timeline_target_id, revision, snapshot_json, "
        "updated_at ) VALUES (?, ?, ?, ?, strftime('%s', 'now')) "
        "ON CONFLICT(app_session_id, timeline_target_id) DO UPDATE SET revision = excluded.revision, "
        "snapshot_json = excluded.snapshot_json, updated_at = excluded.updated_at",
        {session_id, target_id, new_revision, *text}));
    return snapshot;
}

} // namespace

// The sign is tested first because the unsigned cast would turn -1 into 18446744073709551615 and
// report it as too large.
Result<std::uint64_t> LiveTimelineOverlayRepository::durable_revision(std::int64_t stored) {
    if (stored < 0) return Err(revision_negative());
    if (static_cast<std::uint64_t>(stored) > JS_MAX_SAFE_INTEGER) return Err(revision_too_large());
    return static_cast<std::uint64_t>(stored);
}

// Checks only the JSON shape and the revision; it neither repairs nor validates the blocks, which
// is left to the loading functions.
Result<StoredOverlayRead> LiveTimelineOverlayRepository::read_snapshot(std::string_view session_id,
                                                                       std::string_view target_id) const {
    // The left join from the watermark row answers an absent target with the
    // watermark in the same statement.
    const auto row = TRY(pool_->query_one(
        "SELECT COALESCE(target.revision, watermark.revision) AS revision, target.snapshot_json AS snapshot_json "
        "FROM chat_live_timeline_overlay_revisions AS watermark LEFT JOIN chat_live_timeline_overlays AS target "
        "ON target.app_session_id = ? AND target.timeline_target_id = ? WHERE watermark.singleton = 1",
        {session_id, target_id}));
    const std::int64_t stored_revision = TRY(row.i64("revision"));
    if (stored_revision < 0) return Err(revision_negative());
    const auto revision = static_cast<std::uint64_t>(stored_revision);
    const auto text = TRY(row.optional_text("snapshot_json"));
    // A null document means the join found no row for the target, and the revision is then the
    // watermark.
    if (!text) return StoredOverlayRead{empty_snapshot(revision)};

    const auto format = TRY(classify_stored_format(*text));
    if (format.kind == StoredOverlayFormat::Kind::Obsolete) return StoredOverlayRead{ObsoleteOverlayRevision{revision}};
    auto snapshot = read_live_timeline_overlay_snapshot(*text);
    if (!snapshot) {
        return Err(AppError::storage_error(
            fmt::format("Live timeline overlay is invalid: {}", snapshot.error().detail())));
    }
    if (snapshot->revision != revision) return Err(revision_mismatch());
    return StoredOverlayRead{std::move(*snapshot)};
}

Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::replace(
    std::string_view session_id, std::string_view target_id, std::uint64_t expected_revision,
    std::vector<LiveTimelineOverlayBlock> blocks) const {
    return replace_with_epoch_change(session_id, target_id, expected_revision, std::move(blocks), false);
}

Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::replace_after_canonical_handoff(
    std::string_view session_id, std::string_view target_id, std::uint64_t expected_revision,
    std::vector<LiveTimelineOverlayBlock> blocks, bool advance_settlement_epoch) const {
    return replace_with_epoch_change(session_id, target_id, expected_revision, std::move(blocks),
                                     advance_settlement_epoch);
}

Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::replace_with_epoch_change(
    std::string_view session_id, std::string_view target_id, std::uint64_t expected_revision,
    std::vector<LiveTimelineOverlayBlock> blocks, bool advance_settlement_epoch) const {
    const std::string_view base = base_session_id(session_id);
    // No stored revision can exceed the signed 64-bit range, so such a value is refused before the
    // hook runs or a transaction opens.
    if (expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Err(revision_too_large());
    }
    // Runs before the write lock is taken, so the hook can itself write to the database. Both
    // tests are needed: the pointer may be null, and calling an empty std::function throws.
    if (before_replace_ && *before_replace_) (*before_replace_)(base, target_id);

    // Immediate mode takes the write lock at the start, so no other writer can get between the
    // revision check and the upsert.
    auto tx = TRY(pool_->begin(sql::TransactionMode::Immediate));
    auto stored =
        replace_in_transaction(tx.connection(), base, target_id, expected_revision, std::move(blocks),
                               advance_settlement_epoch);
    if (!stored) {
        // What the rollback itself reports does not matter: the cause does.
        (void)tx.rollback();
        return stored;
    }
    // A failed commit returns its error in place of the snapshot, so a caller never receives a
    // revision that was not committed.
    TRY(tx.commit());
    return stored;
}

Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::load(std::string_view session_id,
                                                                        std::string_view target_id) const {
    // The base id must be applied here because read_snapshot matches the id exactly as given. A
    // later repair passes it through base_session_id again in replace, which relies on a base id
    // mapping to itself.
    return load_with_repair(base_session_id(session_id), target_id);
}

// A read that may write: an obsolete or repaired row is stored again, and the returned snapshot
// then carries the new revision.
Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::load_with_repair(std::string_view session_id,
                                                                                    std::string_view target_id) const {
    auto read = TRY(read_snapshot(session_id, target_id));
    if (const auto* obsolete = std::get_if<ObsoleteOverlayRevision>(&read)) {
        return reset_obsolete_snapshot(session_id, target_id, obsolete->revision);
    }
    auto& snapshot = std::get<LiveTimelineOverlaySnapshot>(read);
    // Copied before the snapshot is moved into the repair, since the write must expect the
    // revision that was actually read.
    const std::uint64_t read_revision = snapshot.revision;
    auto repaired = repair_live_timeline_overlay_snapshot(std::move(snapshot));
    if (!repaired.changed) {
        TRY(validate_live_timeline_overlay_snapshot(repaired.snapshot));
        return std::move(repaired.snapshot);
    }
    return repair_current_snapshot(session_id, target_id, read_revision, std::move(repaired.snapshot));
}

// Tries to store the repaired blocks and, after a conflict, starts over from what the other writer
// left. With 7 read and 9 stored meanwhile, the write expecting 7 conflicts, the row is read and
// repaired afresh, and the next write expects 9.
Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::repair_current_snapshot(
    std::string_view session_id, std::string_view target_id, std::uint64_t read_revision,
    LiveTimelineOverlaySnapshot repaired) const {
    std::uint64_t expected = read_revision;
    for (int attempt = 1;; ++attempt) {
        // Only the blocks are handed on, as replace sets the revision and epoch itself. They are
        // moved out even when the write fails, so another attempt needs the fresh blocks assigned
        // at the end of the loop.
        auto stored = replace(session_id, target_id, expected, std::move(repaired.blocks));
        if (stored || !is_conflict(stored.error())) return stored;
        LOG_INFO(kTarget, "Live timeline overlay read repair lost its compare-and-swap race");

        auto read = TRY(read_snapshot(session_id, target_id));
        if (const auto* obsolete = std::get_if<ObsoleteOverlayRevision>(&read)) {
            return reset_obsolete_snapshot(session_id, target_id, obsolete->revision);
        }
        auto& snapshot = std::get<LiveTimelineOverlaySnapshot>(read);
        expected = snapshot.revision;
        auto again = repair_live_timeline_overlay_snapshot(std::move(snapshot));
        TRY(validate_live_timeline_overlay_snapshot(again.snapshot));
        // Out of attempts, the repaired form is still served, just not saved.
        if (!again.changed || attempt >= kMaxRaceAttempts) return std::move(again.snapshot);
        repaired = std::move(again.snapshot);
    }
}

// Swaps an obsolete row for an empty snapshot without decoding its blocks. Since the replaced row
// is obsolete, replace also moves the epoch on: epoch 4 becomes 5 with no blocks.
Result<LiveTimelineOverlaySnapshot> LiveTimelineOverlayRepository::reset_obsolete_snapshot(
    std::string_view session_id, std::string_view target_id, std::uint64_t revision) const {
    std::uint64_t expected = revision;
    for (int attempt = 1;; ++attempt) {
        auto stored = replace(session_id, target_id, expected, {});
        if (stored || !is_conflict(stored.error())) return stored;
        LOG_INFO(kTarget, "Live timeline overlay obsolete reset lost its compare-and-swap race");

        auto read = TRY(read_snapshot(session_id, target_id));
        // Another writer has already put a current document in place, or the row is gone and reads
        // as empty. That result is validated and returned without a repair.
        if (auto* current = std::get_if<LiveTimelineOverlaySnapshot>(&read)) {
            TRY(validate_live_timeline_overlay_snapshot(*current));
            return std::move(*current);
        }
        expected = std::get<ObsoleteOverlayRevision>(read).revision;
        // Unlike the repair loop, there is no usable snapshot to serve here, so the third conflict
        // becomes an error. It names the revision just read, not the one the last attempt
        // expected.
        if (attempt >= kMaxRaceAttempts) {
            return Err(AppError::conflict(
                fmt::format("Live timeline overlay obsolete reset could not replace revision {}", expected)));
        }
    }
}

// The targets are listed first and then loaded one by one, so the result is not a single point in
// time: a row removed in between appears as an empty snapshot. The query sets no order, so callers
// cannot rely on one.
Result<OverlaySnapshotList> LiveTimelineOverlayRepository::list_session_snapshots(std::string_view session_id) const {
    const std::string_view base = base_session_id(session_id);
    const auto rows =
        TRY(pool_->query("SELECT timeline_target_id FROM chat_live_timeline_overlays WHERE app_session_id = ?", {base}));
    OverlaySnapshotList out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        std::string target = TRY(row.text("timeline_target_id"));
        auto snapshot = TRY(load_with_repair(base, target));
        out.emplace_back(std::move(target), std::move(snapshot));
    }
    return out;
}

} // namespace tovalo::db_utils::live_timeline_overlay_repository
