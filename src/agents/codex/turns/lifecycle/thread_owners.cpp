/*
 * Keeps one process-wide map from thread id to the session and run that own the thread, and hands
 * out guards that remove the record when dropped. A claim first clears a stale record of its
 * thread, then locks the map and inserts, recognises its own earlier claim, or refuses. Release
 * and process updates compare session and run, so a late call from an old owner leaves its
 * successor's record alone. The mutex is not recursive: no function here calls another one that
 * locks the map while it holds the lock itself.
 */
#include "agents/codex/turns/lifecycle/thread_owners.hpp"

#include "agents/codex/runs/app_server_runs.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/log/log.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <shared_mutex>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace tovalo::agents::codex::turns::lifecycle::thread_owners {

namespace {

constexpr std::string_view kThreadOwnersLogTarget = "app::agents::codex::turns::lifecycle::active_turns";

struct ThreadOwners {
    std::shared_mutex mutex;
    std::unordered_map<std::string, ActiveCodexThreadOwner> by_thread;
};

ThreadOwners& thread_owners() {
    static ThreadOwners owners;
    return owners;
}

// Clamps to the ends of the range where the plain signed subtraction would overflow, which is
// undefined. With a negative earlier time the overflow can only go upwards, otherwise only
// downwards. A claim time later than now gives a negative age, which counts as fresh.
std::int64_t saturating_age(std::int64_t now_ms, std::int64_t then_ms) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_ms, then_ms, &age)) {
        return then_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return age;
}

// Only a process that is certainly gone makes its owner stale: a probe that
// fails for any other reason (no permission) leaves the owner in place.
bool owner_process_is_gone(std::uint32_t process_id) {
    // Ids above the signed range turn negative, as 4294967295 becomes -1. Since kill() reads
    // negative numbers as process groups, such an id is never probed and its owner stays.
    const auto pid = static_cast<std::int32_t>(process_id);
    if (pid < 0) return false;
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
    return errno == ESRCH;
}

bool owner_is_stale(const ActiveCodexThreadOwner& owner, std::int64_t now_ms) {
    // A known process decides alone: neither the run marker nor the grace period is looked at.
    if (owner.process_id) return owner_process_is_gone(*owner.process_id);
    if (runs::app_server_runs::codex_app_server_run_marker(owner.session_id) == owner.run_id) return false;
    // With now at 100000, a claim made at 55000 has age 45000 and is kept; one made at 54999 has
    // age 45001 and is stale.
    return saturating_age(now_ms, owner.claimed_at_ms) > kUnknownProcessOwnerGraceMs;
}

} // namespace

CodexThreadOwnerGuard::CodexThreadOwnerGuard(CodexThreadOwnerGuard&& other) noexcept
    : thread_id_(std::move(other.thread_id_)), session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)), released_(other.released_) {
    // Leaves one guard in charge of the release. The claim also relies on this: its temporary
    // guard is destroyed after the move while the map is still locked, and a release from there
    // would lock the mutex twice.
    other.released_ = true;
}

CodexThreadOwnerGuard::~CodexThreadOwnerGuard() {
    if (released_) return;
    released_ = true;
    release_codex_thread_owner(thread_id_, session_id_, run_id_);
}

std::expected<CodexThreadOwnerGuard, std::string> try_claim_codex_thread_owner(
    std::string_view thread_id, std::string_view session_id, std::string_view run_id,
    std::optional<std::uint32_t> process_id) {
    // Has to come before the lock below, which the reclaim takes itself. If another run claims the
    // thread in between, the lookup finds that record and refuses.
    reclaim_stale_codex_thread_owner_if_needed(thread_id, chat::runs::registry::chat_run_clock_ms());
    auto& owners = thread_owners();
    std::unique_lock lock(owners.mutex);
    const auto it = owners.by_thread.find(std::string(thread_id));
    if (it == owners.by_thread.end()) {
        owners.by_thread.emplace(std::string(thread_id),
                                 ActiveCodexThreadOwner{std::string(session_id), std::string(run_id), process_id,
                                                        chat::runs::registry::chat_run_clock_ms()});
        return CodexThreadOwnerGuard(std::string(thread_id), std::string(session_id), std::string(run_id), false);
    }
    if (it->second.session_id == session_id && it->second.run_id == run_id) {
        // Created as already released, so dropping it leaves the record to the first guard. The
        // stored process and claim time stay as they were.
        return CodexThreadOwnerGuard(std::string(thread_id), std::string(session_id), std::string(run_id), true);
    }
    return std::unexpected(fmt::format("Codex thread '{}' is already running for session '{}'. Please wait or stop "
                                       "current run.",
                                       thread_id, it->second.session_id));
}

std::expected<void, std::string> ensure_codex_thread_owner(std::optional<CodexThreadOwnerGuard>& slot,
                                                           std::string_view thread_id, std::string_view session_id,
                                                           std::string_view run_id,
                                                           std::optional<std::uint32_t> process_id) {
    if (slot) {
        if (slot->thread_id() == thread_id) return {};
        return std::unexpected(fmt::format("Codex app-server opened thread '{}', but session '{}' claimed thread '{}'",
                                           thread_id, session_id, slot->thread_id()));
    }
    auto claimed = try_claim_codex_thread_owner(thread_id, session_id, run_id, process_id);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // The guard has no assignment, so the slot is filled by constructing it in place. On the error
    // paths above, the slot is left unchanged.
    slot.emplace(std::move(*claimed));
    return {};
}

void release_codex_thread_owner(std::string_view thread_id, std::string_view session_id, std::string_view run_id) {
    auto& owners = thread_owners();
    std::unique_lock lock(owners.mutex);
    const auto it = owners.by_thread.find(std::string(thread_id));
    if (it != owners.by_thread.end() && it->second.session_id == session_id && it->second.run_id == run_id) {
        owners.by_thread.erase(it);
    }
}

void update_codex_thread_owner_process(std::string_view thread_id, std::string_view session_id,
                                       std::string_view run_id, std::optional<std::uint32_t> process_id) {
    auto& owners = thread_owners();
    std::unique_lock lock(owners.mutex);
    const auto it = owners.by_thread.find(std::string(thread_id));
    if (it != owners.by_thread.end() && it->second.session_id == session_id && it->second.run_id == run_id) {
        // This also makes the record differ from a copy that a reclaim may be judging at the
        // moment, so that reclaim will not remove it.
        it->second.process_id = process_id;
    }
}

void reclaim_stale_codex_thread_owner_if_needed(std::string_view thread_id, std::int64_t now_ms) {
    const auto judged = codex_thread_owner(thread_id);
    if (!judged) return;
    // Judged on a copy without any lock of the map: the probe is a system call.
    if (!owner_is_stale(*judged, now_ms)) return;
    auto& owners = thread_owners();
    {
        std::unique_lock lock(owners.mutex);
        const auto it = owners.by_thread.find(std::string(thread_id));
        // A record renewed or claimed anew meanwhile is not the one judged stale.
        if (it == owners.by_thread.end() || it->second != *judged) return;
        owners.by_thread.erase(it);
    }
    LOG_WARN(kThreadOwnersLogTarget, "Reclaimed stale Codex thread owner for thread '{}' session '{}' run '{}'",
             thread_id, judged->session_id, judged->run_id);
}

std::optional<ActiveCodexThreadOwner> codex_thread_owner(std::string_view thread_id) {
    auto& owners = thread_owners();
    std::shared_lock lock(owners.mutex);
    const auto it = owners.by_thread.find(std::string(thread_id));
    if (it == owners.by_thread.end()) return std::nullopt;
    // Copied while the shared lock is held; a reference could dangle once another caller erases
    // the record.
    return it->second;
}

} // namespace tovalo::agents::codex::turns::lifecycle::thread_owners
