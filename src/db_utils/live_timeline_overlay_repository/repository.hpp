// The only reader and writer of the durable live timeline overlay: per base
// session and timeline target one snapshot, every write a compare-and-swap on
// the revision the writer read, each successful write taking the next value of
// one global revision counter (so no two rows ever share a revision and a
// target that lost its row never reuses an old one). Also keeps the markers of
// settled runs whose overlay still awaits cleanup.
//
// A plain value over the shared pool, without cache or lock: atomicity comes
// from one "BEGIN IMMEDIATE" transaction per replacement. Synchronous and
// thread-safe; asynchronous callers run it on the blocking pool.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::db_utils::live_timeline_overlay_repository {

// A stored row in an obsolete format: only its revision still counts.
struct ObsoleteOverlayRevision {
    std::uint64_t revision = 0;

    bool operator==(const ObsoleteOverlayRevision&) const = default;
};

// The current snapshot of a target (an absent row reads as the empty snapshot
// at the revision watermark), or the revision of an obsolete row.
using StoredOverlayRead = std::variant<LiveTimelineOverlaySnapshot, ObsoleteOverlayRevision>;

using OverlaySnapshotList = std::vector<std::pair<std::string, LiveTimelineOverlaySnapshot>>;

class LiveTimelineOverlayRepository {
public:
    explicit LiveTimelineOverlayRepository(std::shared_ptr<platform::sql::Pool> pool) : pool_(std::move(pool)) {}

    // Take the session id as given; `load` reaches them with the base id applied.
    Result<StoredOverlayRead> read_snapshot(std::string_view session_id, std::string_view target_id) const;
    Result<LiveTimelineOverlaySnapshot> load_with_repair(std::string_view session_id, std::string_view target_id) const;
    Result<LiveTimelineOverlaySnapshot> reset_obsolete_snapshot(std::string_view session_id,
                                                                std::string_view target_id,
                                                                std::uint64_t revision) const;

    // These map the session id to its base session id first.
    Result<LiveTimelineOverlaySnapshot> load(std::string_view session_id, std::string_view target_id) const;
    // Stores `blocks` under the next revision while the target still stands at
    // `expected_revision`, else CONFLICT; returns exactly what was stored.
    Result<LiveTimelineOverlaySnapshot> replace(std::string_view session_id, std::string_view target_id,
                                                std::uint64_t expected_revision,
                                                std::vector<LiveTimelineOverlayBlock> blocks) const;
    // As `replace`; the settlement epoch advances by one when asked or when the
    // replaced row is obsolete.
    Result<LiveTimelineOverlaySnapshot> replace_with_epoch_change(std::string_view session_id,
                                                                  std::string_view target_id,
                                                                  std::uint64_t expected_revision,
                                                                  std::vector<LiveTimelineOverlayBlock> blocks,
                                                                  bool advance_settlement_epoch) const;
    // For writers whose blocks come from handing rows over to saved history.
    Result<LiveTimelineOverlaySnapshot> replace_after_canonical_handoff(std::string_view session_id,
                                                                        std::string_view target_id,
                                                                        std::uint64_t expected_revision,
                                                                        std::vector<LiveTimelineOverlayBlock> blocks,
                                                                        bool advance_settlement_epoch) const;
    // Every target of the session, loaded with repair; the first error ends it.
    Result<OverlaySnapshotList> list_session_snapshots(std::string_view session_id) const;

    // 0 .. JS_MAX_SAFE_INTEGER, else STORAGE_ERROR ("... is negative" / "... is too large").
    static Result<std::uint64_t> durable_revision(std::int64_t stored);

    // Settled runs awaiting overlay cleanup, per base session.
    Result<void> record_pending_settled_run_reconciliation(std::string_view session_id, std::string_view run_id) const;
    Result<bool> has_pending_settled_run_reconciliation(std::string_view session_id, std::string_view run_id) const;
    // In ascending byte order of the run id.
    Result<std::vector<std::string>> pending_settled_run_reconciliation_runs(std::string_view session_id) const;
    Result<void> clear_pending_settled_run_reconciliation(std::string_view session_id, std::string_view run_id) const;

    // Test seam: runs at the start of every replacement, before its
    // transaction, with the base session id and the target id; lets a test
    // win the race against the writer deterministically.
    using BeforeReplace = std::function<void(std::string_view session_id, std::string_view target_id)>;
#ifdef TOVALO_TEST_SEAMS
    void set_before_replace_for_testing(BeforeReplace hook) {
        before_replace_ = std::make_shared<const BeforeReplace>(std::move(hook));
    }
#endif

private:
    Result<LiveTimelineOverlaySnapshot> repair_current_snapshot(std::string_view session_id,
                                                                std::string_view target_id,
                                                                std::uint64_t read_revision,
                                                                LiveTimelineOverlaySnapshot repaired) const;

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<const BeforeReplace> before_replace_;
};

} // namespace tovalo::db_utils::live_timeline_overlay_repository
