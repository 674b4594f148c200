/*
 * Keeps one process-wide map of the child threads resident in each app-server, keyed by both
 * profile ids of the runtime pair and the thread id. Notifications add, change and erase entries,
 * and the queries treat an entry's presence as residency, whatever its state. A final error does
 * not erase at once: the entry turns Failed and a delayed task removes it, provided the same
 * failure still stands.
 */
#include "agents/codex/app_server/registry/descendant_threads.hpp"

#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

namespace tovalo::agents::codex::app_server::registry {

namespace {

using Pair = auth::owned_runtime::CodexRuntimePair;
using Key = std::tuple<std::string, std::string, std::string>; // storage, execution, thread
namespace n = types::notifications;

// The mutex guards the whole map and is not held across a suspension.
struct Table {
    std::mutex mutex;
    std::map<Key, DescendantThreadResidency> threads;
};

Table& table() {
    // Never freed, so a settlement task that wakes during process exit still finds a valid table.
    static auto* t = new Table();
    return *t;
}

// Starts at 1, so no failure shares the 0 that entries in other states carry.
std::atomic<std::uint64_t> g_next_failure_generation{1};
std::atomic<platform::async::Runtime*> g_settlement_runtime{nullptr};

Key key_of(const Pair& pair, std::string_view thread_id) {
    return {pair.storage_profile_id, pair.execution_profile_id, std::string(utils::text::trim(thread_id))};
}

platform::async::Task<void> settle_descendant_failure_if_current(Key key, std::uint64_t generation) {
    co_await platform::async::sleep(kDescendantFailureSettlement);
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.threads.find(key);
    // The generation ties the timer to one failure. If a thread fails with 7, turns Active and
    // fails again with 8, the timer for 7 finds 8 and leaves the entry to the second timer.
    if (it != t.threads.end() && it->second.state == DescendantThreadState::Failed &&
        it->second.failure_generation == generation) {
        t.threads.erase(it);
    }
}

void schedule_descendant_failure_settlement(Key key, std::uint64_t generation) {
    platform::async::Runtime* rt = g_settlement_runtime.load();
    platform::async::spawn(platform::async::Runtime::or_global(rt),
                           settle_descendant_failure_if_current(std::move(key), generation));
}

} // namespace

void observe_descendant_thread_activity(const Pair& runtime, const n::CodexAppServerNotification& notification) {
    auto& t = table();
    std::optional<std::pair<Key, std::uint64_t>> settle;
    {
        std::lock_guard lock(t.mutex);
        if (auto* started = notification.get_if<n::ThreadStarted>()) {
            // Only threads with a parent are tracked. A repeated start resets even a Failed entry
            // to Started with generation 0, which disarms its pending settlement.
            if (started->parent_thread_id && !utils::text::is_blank(started->thread_id)) {
                t.threads.insert_or_assign(key_of(runtime, started->thread_id), DescendantThreadResidency{});
            }
        } else if (auto* status = notification.get_if<n::ThreadStatusChanged>()) {
            // Status changes never add an entry, so threads without a tracked start stay out.
            auto it = t.threads.find(key_of(runtime, status->thread_id));
            using S = n::CodexAppServerThreadActivityStatus;
            switch (status->status) {
            case S::Active:
                if (it != t.threads.end()) it->second = DescendantThreadResidency{DescendantThreadState::Active, 0};
                break;
            case S::Idle:
                // Idle ends only an Active entry: a Started one has yet to run, and a Failed one
                // waits for its settlement.
                if (it != t.threads.end() && it->second.state == DescendantThreadState::Active) t.threads.erase(it);
                break;
            case S::NotLoaded:
            case S::SystemError:
                if (it != t.threads.end()) t.threads.erase(it);
                break;
            case S::Unrecognised:
                break;
            }
        } else if (auto* completed = notification.get_if<n::TurnCompleted>()) {
            t.threads.erase(key_of(runtime, completed->thread_id));
        } else if (auto* error = notification.get_if<n::ErrorReported>()) {
            if (!error->will_retry) {
                auto it = t.threads.find(key_of(runtime, error->thread_id));
                // A second final error on a Failed entry keeps the first generation, so it does
                // not restart the delay.
                if (it != t.threads.end() && it->second.state != DescendantThreadState::Failed) {
                    const std::uint64_t generation = g_next_failure_generation.fetch_add(1);
                    it->second = DescendantThreadResidency{DescendantThreadState::Failed, generation};
                    settle.emplace(it->first, generation);
                }
            }
        }
    }
    // Spawned after the mutex is released, since the task takes the same mutex.
    if (settle) schedule_descendant_failure_settlement(std::move(settle->first), settle->second);
}

// Settlements still pending for these threads find no entry and do nothing.
void clear_descendant_thread_activity(const Pair& runtime) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.threads, [&](const auto& entry) {
        return std::get<0>(entry.first) == runtime.storage_profile_id &&
               std::get<1>(entry.first) == runtime.execution_profile_id;
    });
}

bool has_active_descendant_threads_for_profile(std::string_view profile_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [key, residency] : t.threads) {
        // Either role counts: a profile matches as the storage or the execution side of a pair,
        // and Started and Failed entries count too.
        if (std::get<0>(key) == profile_id || std::get<1>(key) == profile_id) return true;
    }
    return false;
}

bool has_descendant_threads_for_runtime(const Pair& runtime) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [key, residency] : t.threads) {
        if (std::get<0>(key) == runtime.storage_profile_id && std::get<1>(key) == runtime.execution_profile_id) {
            return true;
        }
    }
    return false;
}

std::optional<DescendantThreadResidency> descendant_thread_residency(const Pair& runtime, const std::string& thread_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.threads.find(key_of(runtime, thread_id));
    if (it == t.threads.end()) return std::nullopt;
    return it->second;
}

#ifdef TOVALO_TEST_SEAMS
void set_descendant_settlement_runtime_for_tests(platform::async::Runtime* rt) { g_settlement_runtime.store(rt); }
#endif

} // namespace tovalo::agents::codex::app_server::registry
