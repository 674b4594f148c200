/*
 * Tracks the active chat run of each session in a sharded map and, apart from it, the set of
 * aborted run ids. begin_chat_run_guard opens a run whose guard finishes it when it goes out of
 * scope; restore_chat_run adds a record without a guard. Updates name both session and run and
 * change nothing when another run holds the session, so a late caller cannot alter its successor.
 * Ending a run removes the record first, then the Codex run and the live refresh task. Starting,
 * snapshotting and listing reclaim a stale run on the way.
 */
#include "chat/runs/registry/active_runs.hpp"

#include "agents/claude/run/reclaim_veto.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"
#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace tovalo::chat::runs::registry {

namespace {

namespace codex = agents::codex::turns::lifecycle;

constexpr std::string_view kLogTarget = "tovalo::chat::runs::registry";

// Times are wall clock milliseconds. updated_at_ms only grows, the primary operation keeps its
// first value, and the joined message takes the latest.
struct ActiveChatRun {
    std::string run_id;
    std::optional<ChatRunAccess> access;
    std::optional<std::string> primary_operation_id;
    std::optional<std::string> joined_session_message_id;
    std::int64_t started_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool finalizing = false;
    // Empty until the first assistant segment, and again after refresh_aborted_chat_run.
    std::optional<std::int64_t> assistant_segment_at_ms;
};

// Together with equal_to<> this lets the map be searched by string_view without building a string;
// the standard gives a string and a view of it the same hash.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, ActiveChatRun, StringHash, std::equal_to<>> runs;
};

// ACTIVE_CHAT_RUNS: one lock per shard, never held across a wait nor together
// with another registry lock.
constexpr std::size_t kShards = 16;

std::array<Shard, kShards>& active_chat_runs() {
    static std::array<Shard, kShards> shards;
    return shards;
}

// A session maps to one fixed shard, so that shard's lock covers both the test for an active run
// and the insertion of a new one.
Shard& shard_of(std::string_view session_id) { return active_chat_runs()[StringHash{}(session_id) % kShards]; }

// Keyed by run id alone, so a mark can outlive the run's record until forget_aborted_run removes
// it.
struct AbortedRuns {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};

AbortedRuns& aborted_chat_runs() {
    static AbortedRuns aborted;
    return aborted;
}

// Runs `change` on the session's record when it is `run_id`; false otherwise.
template <class F>
bool with_run(std::string_view session_id, std::string_view run_id, F&& change) {
    auto& shard = shard_of(session_id);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.runs.find(session_id);
    if (it == shard.runs.end() || it->second.run_id != run_id) return false;
    // Runs under the exclusive shard lock, so it must be short and must not call back into this
    // registry: a shared_mutex is not recursive.
    change(it->second);
    return true;
}

// The reader must return an optional by value, because the record may change or vanish once the
// shared lock is released. An empty result means no record, or a record whose field is unset.
template <class F>
auto read_session(std::string_view session_id, F&& read) -> decltype(read(std::declval<const ActiveChatRun&>())) {
    auto& shard = shard_of(session_id);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.runs.find(session_id);
    if (it == shard.runs.end()) return std::nullopt;
    return read(it->second);
}

void raise_updated(ActiveChatRun& run, std::int64_t at_ms) {
    // A late report cannot move the time back: 900 after 1000 leaves 1000.
    if (at_ms >= run.updated_at_ms) run.updated_at_ms = at_ms;
}

std::string new_run_id(std::int64_t now_ms) {
    std::string uuid = utils::ids::new_v4_uuid();
    std::erase(uuid, '-');
    return fmt::format("run-{}-{}", uuid, now_ms);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    // Both limits are tested before subtracting, as signed overflow is undefined. For b = -1 the
    // test compares a with the maximum less 1, so the largest a returns the maximum instead of
    // overflowing.
    if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
    if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
    return a - b;
}

// Under the Codex registration fence.
void finish_chat_run_fenced(std::string_view session_id, std::string_view run_id) {
    // While a Codex turn keeps the run, nothing is removed at all; a later finish or the reclaim
    // has to end it.
    if (codex::codex_turn_keeps_chat_run(session_id, run_id)) return;
    {
        auto& shard = shard_of(session_id);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.runs.find(session_id);
        // The session may already hold another run, which must stay.
        if (it != shard.runs.end() && it->second.run_id == run_id) shard.runs.erase(it);
    }
    // Both calls name the run itself, so they are made even if the record was already gone, and
    // after the shard lock is released.
    codex::clear_codex_app_server_run(session_id, run_id);
    live_timeline::refresh::stop_active_run_live_refresh(session_id, run_id, false);
}

} // namespace

std::int64_t chat_run_clock_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(
                        platform::async::Runtime::global().clock().wall_now().time_since_epoch())
                        .count();
    // A wall clock set before the epoch counts as 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The moved-from guard is marked finished, so just one of the two ends the run.
ChatRunGuard::ChatRunGuard(ChatRunGuard&& other) noexcept
    : session_id_(std::move(other.session_id_)), run_id_(std::move(other.run_id_)),
      finished_(std::exchange(other.finished_, true)) {}

ChatRunGuard::~ChatRunGuard() { finish(); }

void ChatRunGuard::finish() {
    if (finished_) return;
    // Set first, so an explicit finish followed by the destructor ends the run once.
    finished_ = true;
    finish_chat_run(session_id_, run_id_);
    // The abort mark goes even if a Codex turn kept the record.
    forget_aborted_run(run_id_);
}

std::expected<ChatRunGuard, std::string> begin_chat_run_guard(std::string_view session_id) {
    // Checked before the reclaim, so a start refused here leaves even a stale record as it is.
    if (pending_outbox_run_cancellations(session_id) != 0) {
        return std::unexpected(std::string(kRunCancellationInProgress));
    }
    const auto now = chat_run_clock_ms();
    // Must come before the lock below, as the reclaim locks the same shard.
    reclaim_stale_chat_run_if_needed(session_id, now);
    auto& shard = shard_of(session_id);
    std::unique_lock lock(shard.mutex);
    // Test and insertion share one exclusive lock: of two racing starts, one gets the guard and
    // the other kChatSendInProgress.
    if (shard.runs.contains(session_id)) return std::unexpected(std::string(kChatSendInProgress));
    ActiveChatRun run;
    run.run_id = new_run_id(now);
    run.started_at_ms = now;
    run.updated_at_ms = now;
    std::string run_id = run.run_id;
    shard.runs.emplace(std::string(session_id), std::move(run));
    // The temporary guard is moved into the result and destroyed while the shard is still locked.
    // Only its finished mark keeps that destructor from finishing the new run and locking the
    // shard a second time.
    return ChatRunGuard(std::string(session_id), std::move(run_id));
}

// Puts a run back under its known id. True also when that run is already active, whose times then
// stay unchanged; another run is not displaced, even a stale one. No guard is returned, so the run
// ends through finish_chat_run or the reclaim.
bool restore_chat_run(std::string_view session_id, std::string_view run_id) {
    const auto now = chat_run_clock_ms();
    std::optional<std::string> other;
    {
        auto& shard = shard_of(session_id);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.runs.find(session_id);
        if (it == shard.runs.end()) {
            ActiveChatRun run;
            run.run_id = std::string(run_id);
            run.started_at_ms = now;
            run.updated_at_ms = now;
            shard.runs.emplace(std::string(session_id), std::move(run));
            return true;
        }
        if (it->second.run_id == run_id) return true;
        // Copied so that the warning can be logged after the lock.
        other = it->second.run_id;
    }
    LOG_WARN(kLogTarget, "Refused to restore agent run '{}' for session '{}': run '{}' is already active", run_id,
             session_id, *other);
    return false;
}

// The fence is held from the Codex check to the end of the clean-up. begin_chat_run_finalization
// takes the same fence, so it cannot fall in the middle of a finish.
void finish_chat_run(std::string_view session_id, std::string_view run_id) {
    std::lock_guard fence(codex::active_codex_app_server_turn_registration_fence());
    finish_chat_run_fenced(session_id, run_id);
}

void touch_chat_run(std::string_view session_id, std::string_view run_id, std::int64_t at_ms) {
    // Puts off the reclaim. A run that has ended meanwhile is ignored.
    with_run(session_id, run_id, [&](ActiveChatRun& run) { raise_updated(run, at_ms); });
}

std::optional<std::string> active_chat_run_id(std::string_view session_id) {
    return read_session(session_id, [](const ActiveChatRun& run) { return std::optional<std::string>(run.run_id); });
}

void record_chat_run_access(std::string_view session_id, std::string_view run_id, ChatRunAccess access) {
    with_run(session_id, run_id, [&](ActiveChatRun& run) { run.access = std::move(access); });
}

std::optional<ChatRunAccess> active_chat_run_access(std::string_view session_id, std::string_view run_id) {
    return read_session(session_id, [&](const ActiveChatRun& run) -> std::optional<ChatRunAccess> {
        if (run.run_id != run_id) return std::nullopt;
        return run.access;
    });
}

void record_chat_run_primary_operation(std::string_view session_id, std::string_view run_id,
                                       std::string_view operation_id) {
    with_run(session_id, run_id, [&](ActiveChatRun& run) {
        if (!run.primary_operation_id) run.primary_operation_id = std::string(operation_id);
    });
}

std::optional<std::string> active_chat_run_primary_operation_id(std::string_view session_id) {
    return read_session(session_id, [](const ActiveChatRun& run) { return run.primary_operation_id; });
}

void record_chat_run_joined_session_message(std::string_view session_id, std::string_view run_id,
                                            std::string_view message_id) {
    with_run(session_id, run_id,
             [&](ActiveChatRun& run) { run.joined_session_message_id = std::string(message_id); });
}

std::optional<std::string> active_chat_run_joined_session_message_id(std::string_view session_id) {
    return read_session(session_id, [](const ActiveChatRun& run) { return run.joined_session_message_id; });
}

void mark_chat_run_assistant_segment(std::string_view session_id, std::string_view run_id, std::int64_t at_ms) {
    with_run(session_id, run_id, [&](ActiveChatRun& run) {
        // The first segment is its own maximum; afterwards an earlier time changes nothing.
        run.assistant_segment_at_ms = std::max(run.assistant_segment_at_ms.value_or(at_ms), at_ms);
        raise_updated(run, at_ms);
    });
}

// True for just one caller until the mark is cancelled, so that caller can own the finalization.
// False covers both a run already finalizing and one that is not active.
bool mark_chat_run_finalizing(std::string_view session_id, std::string_view run_id) {
    bool marked = false;
    with_run(session_id, run_id, [&](ActiveChatRun& run) {
        marked = !run.finalizing;
        run.finalizing = true;
    });
    return marked;
}

// The Codex check and the mark are made under one hold of the fence. False therefore has a third
// meaning here: a Codex turn still keeps the run.
bool begin_chat_run_finalization(std::string_view session_id, std::string_view run_id) {
    std::lock_guard fence(codex::active_codex_app_server_turn_registration_fence());
    if (codex::codex_turn_keeps_chat_run(session_id, run_id)) return false;
    return mark_chat_run_finalizing(session_id, run_id);
}

void cancel_chat_run_finalization(std::string_view session_id, std::string_view run_id) {
    std::lock_guard fence(codex::active_codex_app_server_turn_registration_fence());
    // Lets a later begin_chat_run_finalization succeed again.
    with_run(session_id, run_id, [](ActiveChatRun& run) { run.finalizing = false; });
}

bool chat_run_is_finalizing(std::string_view session_id, std::string_view run_id) {
    bool finalizing = false;
    with_run(session_id, run_id, [&](ActiveChatRun& run) { finalizing = run.finalizing; });
    return finalizing;
}

// Works on a copy because the veto calls go to other modules and no shard lock may be held then. A
// veto keeps the run however old it is.
bool reclaim_stale_chat_run_if_needed(std::string_view session_id, std::int64_t now_ms) {
    auto copy = read_session(session_id, [](const ActiveChatRun& run) { return std::optional<ActiveChatRun>(run); });
    if (!copy) return false;
    if (codex::codex_turn_vetoes_reclaim(session_id, copy->run_id)) return false;
    if (agents::claude::run::run_vetoes_reclaim(session_id, copy->run_id)) return false;
    // The later of the two times counts: updated 1000 and segment 4000 give 4000. Without a
    // segment the 0 leaves updated_at_ms.
    const auto reference = std::max(copy->updated_at_ms, copy->assistant_segment_at_ms.value_or(0));
    // An age of exactly kStaleRunAfterMs is not yet stale.
    if (saturating_sub(now_ms, reference) <= kStaleRunAfterMs) return false;
    LOG_WARN(kLogTarget, "Reclaiming stale chat run '{}' for session '{}'", copy->run_id, session_id);
    {
        auto& shard = shard_of(session_id);
        std::unique_lock lock(shard.mutex);
        const auto it = shard.runs.find(session_id);
        // Between the copy and this lock the run may have finished or another may have started;
        // then nothing is cleaned up.
        if (it == shard.runs.end() || it->second.run_id != copy->run_id) return false;
        shard.runs.erase(it);
    }
    forget_aborted_run(copy->run_id);
    codex::clear_codex_app_server_run(session_id, copy->run_id);
    live_timeline::refresh::stop_active_run_live_refresh(session_id, copy->run_id, false);
    return true;
}

// Does not reclaim, so it reports even a stale run.
std::optional<contracts::ChatActiveRun> peek_active_chat_run(std::string_view session_id) {
    return read_session(session_id, [&](const ActiveChatRun& run) {
        return std::optional<contracts::ChatActiveRun>(
            contracts::ChatActiveRun{std::string(session_id), run.run_id, run.started_at_ms, run.updated_at_ms});
    });
}

std::optional<contracts::ChatActiveRun> snapshot_active_chat_run(std::string_view session_id) {
    reclaim_stale_chat_run_if_needed(session_id, chat_run_clock_ms());
    // A second lookup: a run reclaimed above is absent, and one begun since then is reported.
    return read_session(session_id, [&](const ActiveChatRun& run) {
        return std::optional<contracts::ChatActiveRun>(
            contracts::ChatActiveRun{std::string(session_id), run.run_id, run.started_at_ms, run.updated_at_ms});
    });
}

std::vector<contracts::ChatActiveRun> list_active_chat_runs() {
    // Keys are gathered first because snapshot_active_chat_run may lock a shard exclusively to
    // reclaim, which would deadlock under the shared lock of this walk. Runs that end in between
    // drop out, so the list is not the picture of a single moment.
    std::vector<std::string> keys;
    for (auto& shard : active_chat_runs()) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, run] : shard.runs) keys.push_back(key);
    }
    std::vector<contracts::ChatActiveRun> runs;
    for (const auto& key : keys) {
        if (auto run = snapshot_active_chat_run(key)) runs.push_back(std::move(*run));
    }
    // The shards and their hash maps give no order of their own.
    contracts::sort_active_runs(runs);
    return runs;
}

bool is_aborted_run(std::string_view run_id) {
    auto& a = aborted_chat_runs();
    std::lock_guard lock(a.mutex);
    return a.ids.contains(run_id);
}

void forget_aborted_run(std::string_view run_id) {
    auto& a = aborted_chat_runs();
    std::lock_guard lock(a.mutex);
    if (const auto it = a.ids.find(run_id); it != a.ids.end()) a.ids.erase(it);
}

void record_aborted_chat_run(std::string_view run_id) {
    auto& a = aborted_chat_runs();
    std::lock_guard lock(a.mutex);
    // Recording an id twice changes nothing, and no active run is required.
    a.ids.emplace(run_id);
}

bool refresh_aborted_chat_run(std::string_view session_id, std::string_view run_id, std::int64_t now_ms) {
    return with_run(session_id, run_id, [&](ActiveChatRun& run) {
        raise_updated(run, now_ms);
        // Staleness is now measured from updated_at_ms alone until another segment is marked:
        // segment 5000 with updated 4000 counts from 4000.
        run.assistant_segment_at_ms.reset();
    });
}

} // namespace tovalo::chat::runs::registry
