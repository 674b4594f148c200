/*
 * Keeps the windows' live timeline subscriptions in one locked registry and picks those a payload
 * belongs to. replace_chat_live_timeline_subscription drives a change: it validates, installs the
 * window's clean-up, marks its id as pending, awaits the child thread watch and the overlay, and
 * commits if the mark still stands. The registry lock is not held across those waits, so the
 * pending mark decides between overlapping requests. Clearing by id leaves a newer subscription in
 * place, while the destruction of a window removes whatever its label holds. The stream revision
 * is an atomic counter outside the lock.
 */
#include "chat/runs/live_timeline/subscriptions.hpp"

#include "agents/dispatch/runs.hpp"
#include "chat/context_usage/context_usage.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/shell.hpp"
#include "platform/sql/sql.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

namespace tovalo::chat::runs::live_timeline::subscriptions {

namespace {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot;
using platform::async::Task;

// What is needed to take a window's destruction listener off again. The shell is held weakly so
// that an entry does not keep it alive; once it is gone there is nothing left to unlisten.
struct WindowCleanup {
    std::weak_ptr<platform::shell::Shell> shell;
    platform::shell::Shell::ListenerId listener = 0;
};

// DESKTOP_LIVE_TIMELINE_REPLACEMENT_LOCK guards every change of the maps;
// deliveries read the subscriptions under it only briefly. The ledger lock
// may be taken inside it, never the other way round.
struct Registry {
    std::mutex replacement_lock;
    std::map<std::string, DesktopLiveTimelineSubscription, std::less<>> subscriptions;
    // By label, the id of the request that may still commit; a later request overwrites it.
    std::map<std::string, std::string, std::less<>> pending_replacements;
    std::map<std::string, WindowCleanup, std::less<>> window_cleanups;
};

Registry& registry() {
    // Allocated once and never deleted, so no static destructor tears it down at exit while a
    // callback may still use it.
    static Registry* instance = new Registry();
    return *instance;
}

std::atomic<std::uint64_t> g_stream_revision{0};

// The caller holds replacement_lock. The id must match, so a request can only take back its own
// mark: if a is pending and b overwrites it, a cancel for a finds b, changes nothing and returns
// false.
bool cancel_pending_locked(Registry& r, std::string_view label, std::string_view subscription_id) {
    auto pending = r.pending_replacements.find(label);
    if (pending == r.pending_replacements.end() || pending->second != subscription_id) return false;
    r.pending_replacements.erase(pending);
    return true;
}

// Runs the repository load as blocking work apart from the awaiting coroutine. The closure owns
// pool, session and target because it can run after this function has returned.
Task<Result<LiveTimelineOverlayWireSnapshot>> load_overlay(std::shared_ptr<platform::sql::Pool> pool,
                                                           std::string session_id, std::string target) {
    return platform::async::spawn_blocking(
        [pool = std::move(pool), session_id = std::move(session_id),
         target = std::move(target)]() -> Result<LiveTimelineOverlayWireSnapshot> {
            LiveTimelineOverlayRepository repository(pool);
            auto snapshot = TRY(repository.load(session_id, target));
            return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(snapshot));
        });
}

// Yields a null watch, which is a success, when the session has no child threads; otherwise it
// acquires a claim on the thread. An error of either step goes to the caller, which then has to
// withdraw its pending mark.
Task<Result<ChildThreadWatch>> child_thread_watch(std::shared_ptr<platform::shell::Shell> shell,
                                                  std::string session, std::string thread) {
    auto has_children = co_await agents::dispatch::runs::session_has_child_threads(shell, session);
    if (!has_children) co_return Err(std::move(has_children).error());
    if (!*has_children) co_return ChildThreadWatch{};
    auto claim = co_await agents::codex::turns::watched_threads::acquire_watched_thread_claim(
        std::move(shell), std::move(session), std::move(thread));
    co_return claim;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const ChatLiveTimelineSubscriptionSnapshot& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["subscriptionId"] = s.subscription_id;
    // An absent session or thread is written as an explicit null, so both keys are present in
    // every snapshot.
    out["appSessionId"] = s.app_session_id ? nlohmann::ordered_json(*s.app_session_id) : nlohmann::ordered_json();
    out["threadId"] = s.thread_id ? nlohmann::ordered_json(*s.thread_id) : nlohmann::ordered_json();
    out["streamRevision"] = s.stream_revision;
    out["timestamp"] = s.timestamp;
    out["liveOverlay"] = db_utils::live_timeline_overlay_repository::to_ordered_json(s.live_overlay);
    return out;
}

// Counts up by compare-and-exchange instead of a plain add, so the limit is tested on the very
// value being replaced, before the counter could wrap to 0 and upset the order of deliveries.
std::uint64_t next_desktop_stream_revision() {
    std::uint64_t current = g_stream_revision.load();
    while (true) {
        if (current == std::numeric_limits<std::uint64_t>::max()) {
            must_failed("next_desktop_stream_revision",
                        AppError::internal_error("desktop stream revision space exhausted"));
        }
        // A failed exchange loads the present value into current, and the loop tests the limit
        // again. With 4 stored, two racing callers get 5 and 6.
        if (g_stream_revision.compare_exchange_weak(current, current + 1)) return current + 1;
    }
}

std::uint64_t current_desktop_stream_revision() { return g_stream_revision.load(); }

Result<std::string> validate_live_subscription_text(std::string_view value, std::string_view field_name,
                                                    std::size_t byte_limit) {
    auto trimmed = utils::text::trim(value);
    if (trimmed.empty()) return Err(AppError::invalid_argument(fmt::format("{} must not be empty", field_name)));
    // Measured in bytes after trimming: 258 bytes with one space at each end pass a limit of 256.
    if (trimmed.size() > byte_limit) {
        return Err(AppError::invalid_argument(fmt::format("{} exceeds the {}-byte limit", field_name, byte_limit)));
    }
    return std::string(trimmed);
}

void register_desktop_live_timeline_window_cleanup(platform::shell::Shell& shell, std::string_view label) {
    auto& r = registry();
    std::lock_guard lock(r.replacement_lock);
    // The test and the insertion share one hold of the lock, so repeated or racing calls for a
    // label leave a single listener.
    if (r.window_cleanups.contains(label)) return;
    std::string owned(label);
    std::weak_ptr<platform::shell::Shell> weak = shell.shared_shell();
    // The handler compares the destroyed label with its own copy, so another window's destruction
    // does nothing here. It takes replacement_lock through the clearing, so it must not be run
    // from within this registration.
    auto listener = shell.listen_window_destroyed([owned](std::string_view destroyed) {
        if (destroyed == owned) clear_desktop_live_timeline_subscription_for_destroyed_webview(destroyed);
    });
    r.window_cleanups.emplace(std::move(owned), WindowCleanup{std::move(weak), listener});
}

bool has_desktop_live_timeline_window_cleanup(std::string_view label) {
    auto& r = registry();
    std::lock_guard lock(r.replacement_lock);
    return r.window_cleanups.contains(label);
}

void register_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id) {
    auto& r = registry();
    std::lock_guard lock(r.replacement_lock);
    r.pending_replacements.insert_or_assign(std::string(label), std::string(subscription_id));
}

void cancel_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id) {
    auto& r = registry();
    std::lock_guard lock(r.replacement_lock);
    cancel_pending_locked(r, label, subscription_id);
}

// Takes the pending mark and stores the subscription under one hold of the lock, so no other
// request or clearing can come between. False means the mark was overwritten or removed during the
// loads; the label's stored subscription then stays as it was.
bool commit_pending_live_timeline_replacement(std::string_view label, std::string_view subscription_id,
                                              DesktopLiveTimelineSubscription subscription) {
    // Whatever is dropped here (the previous subscription's watch, or the
    // superseded one) is released after the lock.
    DesktopLiveTimelineSubscription dropped;
    auto& r = registry();
    {
        std::lock_guard lock(r.replacement_lock);
        if (!cancel_pending_locked(r, label, subscription_id)) {
            dropped = std::move(subscription);
            return false;
        }
        auto current = r.subscriptions.find(label);
        if (current != r.subscriptions.end()) {
            dropped = std::move(current->second);
            current->second = std::move(subscription);
        } else {
            r.subscriptions.emplace(std::string(label), std::move(subscription));
        }
    }
    return true;
}

// Ends one subscription id at whatever stage it is: as a pending mark, in the delivery records or
// as the stored entry. A newer id pending or stored under the label stays. The result covers the
// stored entry only, so a request withdrawn while still pending gives false.
bool clear_desktop_live_timeline_subscription_if_current(std::string_view label, std::string_view subscription_id) {
    DesktopLiveTimelineSubscription dropped;
    bool removed = false;
    auto& r = registry();
    {
        std::lock_guard lock(r.replacement_lock);
        cancel_pending_locked(r, label, subscription_id);
        stream_events::abandon_live_delivery_records(label, subscription_id);
        auto current = r.subscriptions.find(label);
        if (current != r.subscriptions.end() && current->second.subscription_id == subscription_id) {
            dropped = std::move(current->second);
            r.subscriptions.erase(current);
            removed = true;
        }
    }
    return removed;
}

bool clear_desktop_live_timeline_subscription_for_destroyed_webview(std::string_view label) {
    // Declared outside the locked block so that the child thread watch is released after the lock.
    DesktopLiveTimelineSubscription dropped;
    WindowCleanup cleanup;
    bool removed = false;
    auto& r = registry();
    {
        std::lock_guard lock(r.replacement_lock);
        if (auto known = r.window_cleanups.find(label); known != r.window_cleanups.end()) {
            cleanup = std::move(known->second);
            r.window_cleanups.erase(known);
        }
        // Without this, a replacement still loading would commit a subscription for the destroyed
        // window.
        r.pending_replacements.erase(std::string(label));
        auto current = r.subscriptions.find(label);
        if (current != r.subscriptions.end()) {
            dropped = std::move(current->second);
            r.subscriptions.erase(current);
            removed = true;
            stream_events::abandon_live_delivery_records(label, std::nullopt);
        }
    }
    // A later window under this label installs a handler of its own.
    if (auto shell = cleanup.shell.lock(); shell && cleanup.listener != 0) {
        shell->unlisten_window_destroyed(cleanup.listener);
    }
    return removed;
}

ChatLiveTimelineSubscriptionSnapshot snapshot_desktop_live_timeline_subscription(
    std::string subscription_id, std::string app_session_id, std::optional<std::string> thread_id,
    std::uint64_t stream_revision, LiveTimelineOverlayWireSnapshot overlay) {
    return {std::move(subscription_id), std::move(app_session_id), std::move(thread_id), stream_revision,
            stream_events::epoch_ms_now(), std::move(overlay)};
}

// The answer when nothing is followed: after a clear request, and after a replacement that lost
// its pending mark. The missing session tells the two apart from a real subscription.
ChatLiveTimelineSubscriptionSnapshot empty_live_timeline_subscription_snapshot(std::string subscription_id,
                                                                              std::uint64_t stream_revision) {
    return {std::move(subscription_id), std::nullopt, std::nullopt, stream_revision, stream_events::epoch_ms_now(), {}};
}

// Each failure after the pending mark is set has to cancel that mark by id. Validation failures
// come before it and leave the label's mark and subscription untouched. A failed load keeps the
// earlier subscription too, since only the commit replaces it.
Task<Result<ChatLiveTimelineSubscriptionSnapshot>> replace_chat_live_timeline_subscription(
    std::shared_ptr<platform::shell::Shell> shell, std::string label, std::string subscription_id,
    std::optional<std::string> app_session_id, std::optional<std::string> thread_id) {
    auto id = validate_live_subscription_text(subscription_id, "subscriptionId", kSubscriptionIdLimit);
    if (!id) co_return Err(std::move(id).error());
    if (!app_session_id) {
        // The trimmed id is used here as in the rest of the function, so it matches what an
        // earlier request stored.
        clear_desktop_live_timeline_subscription_if_current(label, *id);
        co_return empty_live_timeline_subscription_snapshot(std::move(*id), current_desktop_stream_revision());
    }
    auto session = validate_live_subscription_text(*app_session_id, "appSessionId", kSessionTextLimit);
    if (!session) co_return Err(std::move(session).error());
    std::optional<std::string> thread;
    if (thread_id) {
        auto checked = validate_live_subscription_text(*thread_id, "threadId", kSessionTextLimit);
        if (!checked) co_return Err(std::move(checked).error());
        // A thread equal to the session is the session's own timeline: session s1 with thread s1
        // leaves thread empty, follows target s1 and takes no watch, while thread t1 gives target
        // t1.
        if (*checked != *session) thread = std::move(*checked);
    }
    const std::string target = thread.value_or(*session);

    // The clean-up goes in before the mark, so a window destroyed during the loads takes the mark
    // away and the commit fails. A destruction between these two calls finds no mark to remove;
    // the test after the commit catches that case. The mark precedes the first wait, so that
    // requests rank by their start and not by how fast they load.
    register_desktop_live_timeline_window_cleanup(*shell, label);
    register_pending_live_timeline_replacement(label, *id);

    // Owned by this coroutine until the commit; an early return releases it.
    ChildThreadWatch watch;
    if (thread) {
        auto watched = co_await child_thread_watch(shell, *session, *thread);
        if (!watched) {
            cancel_pending_live_timeline_replacement(label, *id);
            co_return Err(std::move(watched).error());
        }
        watch = std::move(*watched);
    }

    // Read before the load: a delivery between the two is not lost to the window.
    const std::uint64_t revision = current_desktop_stream_revision();
    auto pool = context_usage::pool(*shell);
    if (!pool) {
        cancel_pending_live_timeline_replacement(label, *id);
        co_return Err(std::move(pool).error());
    }
    auto overlay = co_await load_overlay(std::move(*pool), *session, target);
    if (!overlay) {
        // If a newer request has overwritten the mark meanwhile, this changes nothing and that
        // request goes on.
        cancel_pending_live_timeline_replacement(label, *id);
        co_return Err(std::move(overlay).error());
    }

    DesktopLiveTimelineSubscription subscription{*id, *session, target, std::move(watch)};
    // Losing the mark is no error: the caller gets the empty snapshot, and the watch moved into
    // the commit is released.
    if (!commit_pending_live_timeline_replacement(label, *id, std::move(subscription))) {
        co_return empty_live_timeline_subscription_snapshot(std::move(*id), current_desktop_stream_revision());
    }
    // The window went away while the overlay was loading.
    if (!has_desktop_live_timeline_window_cleanup(label)) clear_desktop_live_timeline_subscription_if_current(label, *id);
    // The revision is the one read before the load. With 7 read there and 8 handed out during the
    // load, the snapshot says 7 and delivery 8 counts as newer; a revision read now would make
    // that delivery look already covered.
    co_return snapshot_desktop_live_timeline_subscription(std::move(*id), std::move(*session), std::move(thread),
                                                         revision, std::move(*overlay));
}

std::optional<std::string> non_empty_payload_text(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    auto member = payload.find(key);
    if (member == payload.end() || !member->is_string()) return std::nullopt;
    auto trimmed = utils::text::trim(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Copies the session's candidates under the lock and filters them without it. The result is in
// label order and may name a subscription that has been replaced since; the id beside the label
// tells which one was meant.
std::vector<SubscriptionMatch> matching_desktop_live_subscriptions(const platform::shell::AppHandle& app,
                                                                   const nlohmann::json& payload) {
    auto session = non_empty_payload_text(payload, "appSessionId");
    if (!session) return {};
    // A missing or blank threadId stands for the session's own timeline.
    const std::string target = non_empty_payload_text(payload, "threadId").value_or(*session);
    struct Candidate {
        SubscriptionMatch match;
        bool same_thread;
    };
    std::vector<Candidate> candidates;
    {
        auto& r = registry();
        std::lock_guard lock(r.replacement_lock);
        for (const auto& [label, subscription] : r.subscriptions) {
            if (subscription.app_session_id != *session) continue;
            candidates.push_back({{label, subscription.subscription_id}, subscription.thread_id == target});
        }
    }
    std::vector<SubscriptionMatch> matches;
    // The answer depends on session and target, not on the candidate, so it is asked at most once
    // per payload, and not at all when the candidates all follow the target.
    std::optional<bool> watched;
    for (auto& candidate : candidates) {
        // A payload for session s1 and thread t1 matches a window following t1 at once; a window
        // following s1 itself gets it only if t1 is registered as watched.
        if (!candidate.same_thread) {
            // Asked outside the lock: the watched-thread registry has locks of its own.
            if (!watched) {
                watched = agents::codex::turns::watched_threads::watched_thread_timeline_is_registered(
                    app, *session, target, target, target);
            }
            if (!*watched) continue;
        }
        matches.push_back(std::move(candidate.match));
    }
    return matches;
}

bool has_matching_desktop_live_subscription(const platform::shell::AppHandle& app, const nlohmann::json& payload) {
    return !matching_desktop_live_subscriptions(app, payload).empty();
}

#ifdef TOVALO_TEST_SEAMS
void reset_desktop_live_timeline_subscriptions_for_tests() {
    auto& r = registry();
    std::vector<WindowCleanup> cleanups;
    std::map<std::string, DesktopLiveTimelineSubscription, std::less<>> dropped;
    {
        std::lock_guard lock(r.replacement_lock);
        for (auto& [label, cleanup] : r.window_cleanups) cleanups.push_back(std::move(cleanup));
        r.window_cleanups.clear();
        r.pending_replacements.clear();
        // Swapped out under the lock, so that the watches are released after it, as in the normal
        // clearing.
        dropped.swap(r.subscriptions);
    }
    for (auto& cleanup : cleanups) {
        if (auto shell = cleanup.shell.lock()) shell->unlisten_window_destroyed(cleanup.listener);
    }
    g_stream_revision = 0;
}
#endif

} // namespace tovalo::chat::runs::live_timeline::subscriptions
