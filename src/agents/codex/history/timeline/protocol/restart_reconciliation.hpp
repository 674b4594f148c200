// The process-wide bookkeeping of the restart overlay repair: which history
// source each timeline target was last seen with, which repair owns a target,
// which targets were repaired for their current source, and the history
// source boundary, one exclusive lock per base session that readers of a
// session's Codex history source and writers that change it hold.
//
// All of it lives in memory and is empty at every process start, so the
// first window built for a target in a process starts a repair.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

inline constexpr std::string_view kRestartReconciliationLogTarget =
    "app::agents::codex::history::timeline::protocol::restart_reconciliation";
// Bound of the observed-source and completion-mark maps, kept by eviction.
inline constexpr std::size_t kRestartHistorySourceMapLimit = 256;
// Repairs that may run at the same time.
inline constexpr std::size_t kRestartOverlayRepairPermitCount = 2;
// The generation part of a begin that started nothing; never a real generation.
inline constexpr std::uint64_t kRestartOverlayRepairNotStarted = 9223372036854775807ULL;

struct TimelineTarget {
    std::string base_session_id;
    std::string timeline_target_id;

    bool operator==(const TimelineTarget&) const = default;
};

struct RepairingTimelineTarget {
    std::string base_session_id;
    std::string timeline_target_id;
    std::string history_source_token;

    TimelineTarget target() const { return {base_session_id, timeline_target_id}; }
    bool operator==(const RepairingTimelineTarget&) const = default;
};

// One observation's hold on its base session's repair state. Generation 0
// never belongs to a live state, so such a lease is never current. Dropping
// it gives the hold back; a lease whose state was cleared gives back nothing.
class RestartOverlayRepairSessionLease {
public:
    RestartOverlayRepairSessionLease(std::string base_session_id, std::uint64_t generation)
        : base_session_id_(std::move(base_session_id)), generation_(generation) {}
    RestartOverlayRepairSessionLease(RestartOverlayRepairSessionLease&& other) noexcept;
    RestartOverlayRepairSessionLease& operator=(RestartOverlayRepairSessionLease&& other) noexcept;
    RestartOverlayRepairSessionLease(const RestartOverlayRepairSessionLease&) = delete;
    RestartOverlayRepairSessionLease& operator=(const RestartOverlayRepairSessionLease&) = delete;
    ~RestartOverlayRepairSessionLease();

    const std::string& base_session_id() const { return base_session_id_; }
    std::uint64_t generation() const { return generation_; }

private:
    void release();
    std::string base_session_id_;
    std::uint64_t generation_ = 0;
};

// The held history source boundary of one base session. Dropping it releases
// the lock and, when nobody else holds or waits for it, the session's entry.
class RestartHistorySourceGuard {
public:
    RestartHistorySourceGuard() = default;
    RestartHistorySourceGuard(std::string base_session_id, std::shared_ptr<platform::async::AsyncMutex> boundary,
                              platform::async::AsyncMutexGuard held)
        : base_session_id_(std::move(base_session_id)), boundary_(std::move(boundary)), held_(std::move(held)) {}
    RestartHistorySourceGuard(RestartHistorySourceGuard&& other) noexcept = default;
    RestartHistorySourceGuard& operator=(RestartHistorySourceGuard&& other) noexcept;
    RestartHistorySourceGuard(const RestartHistorySourceGuard&) = delete;
    RestartHistorySourceGuard& operator=(const RestartHistorySourceGuard&) = delete;
    ~RestartHistorySourceGuard();

    const std::string& base_session_id() const { return base_session_id_; }
    bool held() const { return static_cast<bool>(held_); }

private:
    void release();
    std::string base_session_id_;
    std::shared_ptr<platform::async::AsyncMutex> boundary_;
    platform::async::AsyncMutexGuard held_;
};

struct RestartOverlayRepairBegin {
    bool started = false;
    // kRestartOverlayRepairNotStarted unless started.
    std::uint64_t generation = kRestartOverlayRepairNotStarted;
};

// The guard proves the caller holds the session's boundary. Forgets repairs
// and the completion mark of the pair that carry another token.
RestartOverlayRepairSessionLease observe_restart_history_source(const RestartHistorySourceGuard& guard,
                                                                std::string_view session_id,
                                                                std::string_view timeline_target_id,
                                                                std::string_view history_source_token);
// Not started for a lease that is not current, a pair already repaired for
// this token (unless forced) or a key whose repair is running.
RestartOverlayRepairBegin begin_restart_overlay_repair(const RestartOverlayRepairSessionLease& lease,
                                                       RepairingTimelineTarget target, bool force);
bool restart_overlay_repair_is_owned(const RestartOverlayRepairSessionLease& lease,
                                     const RepairingTimelineTarget& target, std::uint64_t generation);
// True when this call ended the repair's ownership; only a success leaves a
// completion mark.
bool complete_restart_overlay_repair(const RestartOverlayRepairSessionLease& lease, RepairingTimelineTarget target,
                                     std::uint64_t generation, bool succeeded);
void remove_restart_overlay_repair_if_owned(const RepairingTimelineTarget& target, std::uint64_t generation);
bool restart_overlay_repair_session_is_current(const RestartOverlayRepairSessionLease& lease);
void clear_restart_overlay_repair_state_for_session(std::string_view session_id);
// The token last observed for the target, read by a window build that holds
// the session's boundary.
std::optional<std::string> observed_restart_history_source(const TimelineTarget& target);

// Waits without a time limit; never fails.
platform::async::Task<RestartHistorySourceGuard> lock_restart_history_source_boundary(std::string session_id);
// The same boundary; once held, every repair, observation and lease of the
// session handed out before is forgotten.
platform::async::Task<RestartHistorySourceGuard> lock_restart_history_source_mutation_for_session(
    std::string session_id);

// Two permits: a repair task holds one for as long as it runs.
std::shared_ptr<platform::async::Semaphore> restart_overlay_repair_permits();

#ifdef TOVALO_TEST_SEAMS
struct RestartReconciliationSizes {
    std::size_t observed = 0;
    std::size_t repaired = 0;
    std::size_t repairing = 0;
    std::size_t sessions = 0;
};
RestartReconciliationSizes restart_reconciliation_sizes_for_tests();
// Whether the boundary map has an entry for the session's base session.
bool restart_history_source_boundary_registered_for_tests(std::string_view session_id);
#endif

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
