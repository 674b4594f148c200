/*
 * Keeps one entry per watched (session, thread) pair behind a mutex and answers from it whether a
 * thread's timeline may be shown or written. Acquiring creates or counts an entry, starts a
 * follower for a new one and returns a guard that gives the claim back when destroyed. An entry
 * lives as long as it has a claim or an active turn; whichever ends last removes it and signals
 * the follower. Turns become active through begin_turn and leave through end_turn, and the
 * authorization queries read that state. The free functions at the end reach the same registry
 * through the application's shared state.
 */
#include "agents/codex/turns/watched_threads/registry.hpp"

#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "agents/codex/turns/watched_threads/approval_observer.hpp"
#include "agents/codex/turns/watched_threads/follower.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <vector>

namespace tovalo::agents::codex::turns::watched_threads {

// Dropping it gives its claim back to the registry it came from.
class RegisteredWatchedThreadClaim final : public WatchedThreadClaim {
public:
    // Doesn't count anything itself: the claim must already be in the entry, and exactly one guard
    // may be made for it.
    RegisteredWatchedThreadClaim(std::weak_ptr<WatchedThreadRegistry> registry, WatchedThreadKey key)
        : registry_(std::move(registry)), key_(std::move(key)) {}
    ~RegisteredWatchedThreadClaim() override {
        // The guard holds the registry weakly, so it neither keeps it alive nor fails when it
        // outlives it; the release is then skipped. While the release runs, the locked pointer
        // keeps the registry in existence.
        if (auto registry = registry_.lock()) registry->release_claim(key_);
    }
    // A copy would give the same claim back twice. With two claims held, one copied guard could
    // bring the count to 0 while the other holder still relies on the entry. Deleting the copy
    // also leaves the class without a move, so guards are passed around by unique_ptr.
    RegisteredWatchedThreadClaim(const RegisteredWatchedThreadClaim&) = delete;
    RegisteredWatchedThreadClaim& operator=(const RegisteredWatchedThreadClaim&) = delete;

private:
    std::weak_ptr<WatchedThreadRegistry> registry_;
    WatchedThreadKey key_;
};

namespace {

// The further ids name the watched thread itself, after trimming.
bool registry_ids_name_thread(const WatchedThreadKey& key, std::string_view first, std::string_view second) {
    // The key's own thread id is compared as it stands, only the other two are trimmed: " t1 "
    // names the thread t1, "t1x" doesn't.
    return utils::text::trim(first) == key.thread_id && utils::text::trim(second) == key.thread_id;
}

std::pair<std::string, std::string> registry_map_key(const WatchedThreadKey& key) {
    // A pair rather than a joined string, so that ("a", "bc") and ("ab", "c") remain different
    // entries.
    return {key.app_session_id, key.thread_id};
}

} // namespace

platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> WatchedThreadRegistry::acquire(
    std::string app_session_id, std::string thread_id) {
    auto key = watched_thread_key(app_session_id, thread_id);
    // Ids that give no key are not an error: the result is a success holding a null claim, so
    // callers must test the pointer as well as the result.
    if (!key) co_return std::unique_ptr<WatchedThreadClaim>{};
    // The thread's root was checked when its entry was made.
    if (add_claim_if_registered(*key)) co_return claim_for(*key);

    // Nothing has been counted yet, so the error returns from here on leave no claim behind.
    auto app = app_.lock();
    if (!app) co_return Err(AppError::internal_error("The application handle is gone."));
    // The mutex is not held across this await. Two calls for the same new pair can therefore both
    // get this far, which is why the registration below looks the pair up again.
    auto source = co_await approval_observer::prepare_watched_thread_source(app, key->app_session_id, key->thread_id);
    if (!source) co_return Err(std::move(source).error());

    auto [stop_sender, stop_receiver] = platform::async::watch_channel<bool>(false);
    // The sender goes into the entry and the receiver to the follower. Only the call that created
    // the entry spawns, which keeps it at one follower per entry.
    if (acquire_watched_thread(*key, std::move(stop_sender))) {
        platform::async::spawn(follower::follow_watched_codex_thread(
            app, key->app_session_id, key->thread_id, std::optional<approval_observer::WatchedThreadSource>(std::move(*source)),
            std::move(stop_receiver)));
    }
    // Otherwise another acquire made the entry meanwhile and this call was
    // counted; the source and the receiver go here.
    co_return claim_for(*key);
}

std::unique_ptr<WatchedThreadClaim> WatchedThreadRegistry::claim_for(WatchedThreadKey key) {
    // weak_from_this works only while a shared_ptr owns the registry. Otherwise the guard would
    // get an empty pointer and its claim would never be released.
    return std::make_unique<RegisteredWatchedThreadClaim>(weak_from_this(), std::move(key));
}

bool WatchedThreadRegistry::acquire_watched_thread(const WatchedThreadKey& key, platform::async::WatchSender<bool> stop) {
    // Declared before the lock so that it is destroyed after it: the unused sender is then dropped
    // with the mutex already free.
    std::optional<platform::async::WatchSender<bool>> dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(key));
    if (it == entries_.end()) {
        // A new entry starts with claims = 1, which is the caller's own claim, so this path
        // doesn't increment.
        WatchedThread entry;
        entry.stop.emplace(std::move(stop));
        entries_.emplace(registry_map_key(key), std::move(entry));
        return true;
    }
    ++it->second.claims;
    dropped.emplace(std::move(stop));
    return false;
}

bool WatchedThreadRegistry::add_claim_if_registered(const WatchedThreadKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(key));
    if (it == entries_.end()) return false;
    // Lookup and increment share one lock, so the entry can't be removed between them.
    ++it->second.claims;
    return true;
}

std::optional<platform::async::WatchSender<bool>> WatchedThreadRegistry::take_entry(Entries& entries,
                                                                                   Entries::iterator it) {
    // Must be moved out before the erase destroys the entry. Callers hold the mutex, and their
    // iterator and any reference to the entry are invalid after this call.
    auto stop = std::move(it->second.stop);
    entries.erase(it);
    return stop;
}

void WatchedThreadRegistry::signal_stop(std::optional<platform::async::WatchSender<bool>> stop) {
    // Nothing is sent once the channel is closed. The sender is taken by value, so it is dropped
    // when this function returns, whether or not it sent.
    if (stop && !stop->is_closed()) stop->send(true);
}

void WatchedThreadRegistry::release_claim(const WatchedThreadKey& key) {
    // Outlives the locked block, so the signal is sent after the mutex is released.
    std::optional<platform::async::WatchSender<bool>> stop;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(registry_map_key(key));
        if (it == entries_.end()) return;
        auto& entry = it->second;
        // The count is unsigned, so decrementing at 0 would wrap to a huge value and keep the
        // entry for good.
        if (entry.claims > 0) --entry.claims;
        // A running watched turn keeps its entry until it is settled or abandoned.
        if (entry.claims > 0 || entry.active_turn_id) return;
        // Reached only with no claim and no active turn. If the last claim goes during turn u1,
        // the entry stays with claims 0; end_turn removes it later, unless a new acquire has
        // raised the count to 1 by then.
        stop = take_entry(entries_, it);
    }
    signal_stop(std::move(stop));
}

std::optional<std::string> WatchedThreadRegistry::active_turn_id(std::string_view app_session_id,
                                                                 std::string_view thread_id) {
    auto key = watched_thread_key(app_session_id, thread_id);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(*key));
    if (it == entries_.end()) return std::nullopt;
    return it->second.active_turn_id;
}

bool WatchedThreadRegistry::begin_turn(std::string_view app_session_id, std::string_view thread_id,
                                       std::string_view turn_id) {
    auto key = watched_thread_key(app_session_id, thread_id);
    const auto turn = utils::text::trim(turn_id);
    if (!key || turn.empty()) return false;
    // Used only when this call makes the turn active. Repeated notifications of the same turn pass
    // through without moving its start time.
    const auto now = timeline::live_timeline::live_wall_now_ms();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(*key));
    if (it == entries_.end()) return false;
    auto& entry = it->second;
    // A settled turn never becomes active again.
    if (entry.last_settled_turn_id == turn) return false;
    // Three cases: no active turn, so this one takes the place; the same turn again, which falls
    // through to true; another turn, which is refused until the active one ends.
    if (!entry.active_turn_id) {
        entry.active_turn_id = std::string(turn);
        entry.active_started_at = now;
    } else if (*entry.active_turn_id != turn) {
        return false;
    }
    // From now on the active turn alone keeps others out: with u1 settled and u2 begun, a late u1
    // fails the comparison above.
    entry.last_settled_turn_id.reset();
    return true;
}

bool WatchedThreadRegistry::end_turn(std::string_view app_session_id, std::string_view thread_id,
                                     std::string_view turn_id, bool settled) {
    auto key = watched_thread_key(app_session_id, thread_id);
    const auto turn = utils::text::trim(turn_id);
    if (!key || turn.empty()) return false;
    std::optional<platform::async::WatchSender<bool>> stop;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(registry_map_key(*key));
        if (it == entries_.end()) return false;
        auto& entry = it->second;
        // An empty active turn never equals the given one, so ending a turn a second time returns
        // false and changes nothing.
        if (entry.active_turn_id != turn) return false;
        entry.active_turn_id.reset();
        entry.active_started_at.reset();
        // An abandoned turn isn't recorded, so begin_turn accepts the same id again.
        if (settled) entry.last_settled_turn_id = std::string(turn);
        // The claims may have gone while the turn was running; release_claim left the entry in
        // place then, and its removal falls to this call.
        if (entry.claims == 0) stop = take_entry(entries_, it);
    }
    signal_stop(std::move(stop));
    return true;
}

void WatchedThreadRegistry::settle_turn(std::string_view app_session_id, std::string_view thread_id,
                                        std::string_view turn_id) {
    (void)end_turn(app_session_id, thread_id, turn_id, true);
}

bool WatchedThreadRegistry::abandon_turn(std::string_view app_session_id, std::string_view thread_id,
                                         std::string_view turn_id) {
    return end_turn(app_session_id, thread_id, turn_id, false);
}

std::optional<std::size_t> WatchedThreadRegistry::claims_of(std::string_view app_session_id,
                                                            std::string_view thread_id) {
    auto key = watched_thread_key(app_session_id, thread_id);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(*key));
    if (it == entries_.end()) return std::nullopt;
    // Zero is a real answer, different from none: the entry is still there without claims while
    // its turn runs.
    return it->second.claims;
}

bool WatchedThreadRegistry::timeline_is_registered(std::string_view app_session_id, std::string_view timeline_target,
                                                   std::string_view canonical_thread_id, std::string_view run_id) {
    auto key = watched_thread_key(app_session_id, timeline_target);
    if (!key || !registry_ids_name_thread(*key, canonical_thread_id, run_id)) return false;
    std::lock_guard lock(mutex_);
    // The entry alone is enough here, with or without an active turn.
    return entries_.contains(registry_map_key(*key));
}

bool WatchedThreadRegistry::timeline_is_authorized(std::string_view app_session_id, std::string_view timeline_target,
                                                   std::string_view thread_id, std::string_view run_id) {
    auto key = watched_thread_key(app_session_id, timeline_target);
    if (!key || !registry_ids_name_thread(*key, thread_id, run_id)) return false;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(*key));
    // Stricter than timeline_is_registered: between two turns the entry exists, yet this answers
    // false.
    return it != entries_.end() && it->second.active_turn_id.has_value();
}

std::optional<std::int64_t> WatchedThreadRegistry::active_started_at(std::string_view app_session_id,
                                                                     std::string_view thread_id,
                                                                     std::string_view run_id) {
    auto key = watched_thread_key(app_session_id, thread_id);
    if (!key || utils::text::trim(run_id) != key->thread_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(registry_map_key(*key));
    if (it == entries_.end() || !it->second.active_turn_id) return std::nullopt;
    return it->second.active_started_at;
}

Result<bool> WatchedThreadRegistry::child_timeline_write_is_authorized(std::string_view app_session_id,
                                                                       std::string_view child_thread_id,
                                                                       std::string_view canonical_thread_id,
                                                                       std::string_view run_id) {
    // Not a write into a watched child's own timeline: routed as usual.
    if (child_thread_id != canonical_thread_id || child_thread_id != run_id) return false;
    // With child t1, canonical t1 and run r9 the result is false. With t1 for all three it is true
    // during an active turn and a conflict error otherwise, so false never means that the write
    // was refused.
    if (timeline_is_authorized(app_session_id, child_thread_id, canonical_thread_id, run_id)) return true;
    return Err(AppError::conflict(std::string(kWatchedChildTimelineNotAuthorized)));
}

std::shared_ptr<WatchedThreadRegistry> watched_thread_registry(const platform::shell::AppHandle& app) {
    return std::dynamic_pointer_cast<WatchedThreadRegistry>(app.try_state<WatchedThreads>());
}

std::shared_ptr<WatchedThreads> registered_watched_threads(platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<WatchedThreads>()) return registered;
    // Another caller may register first; the first registration stays.
    (void)app.manage<WatchedThreads>(std::make_shared<WatchedThreadRegistry>(app.weak_from_this()));
    // Read back instead of returning the registry just made, since another caller's may be the one
    // kept; claims counted in a second registry would be invisible to the first. The registry
    // holds the application weakly, so the two don't keep each other alive.
    return app.try_state<WatchedThreads>();
}

std::optional<std::string> watched_thread_active_turn_id(const platform::shell::AppHandle& app,
                                                         std::string_view app_session_id, std::string_view thread_id) {
    auto registry = watched_thread_registry(app);
    return registry ? registry->active_turn_id(app_session_id, thread_id) : std::nullopt;
}

bool begin_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                        std::string_view thread_id, std::string_view turn_id) {
    auto registry = watched_thread_registry(app);
    return registry && registry->begin_turn(app_session_id, thread_id, turn_id);
}

void settle_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                         std::string_view thread_id, std::string_view turn_id) {
    // The local shared_ptr keeps the registry alive for the length of the call.
    if (auto registry = watched_thread_registry(app)) registry->settle_turn(app_session_id, thread_id, turn_id);
}

bool abandon_watched_thread_timeline_turn(const platform::shell::AppHandle& app, std::string_view app_session_id,
                                          std::string_view thread_id, std::string_view turn_id) {
    auto registry = watched_thread_registry(app);
    // False covers both a missing registry and a turn that was not the active one.
    return registry && registry->abandon_turn(app_session_id, thread_id, turn_id);
}

} // namespace tovalo::agents::codex::turns::watched_threads
