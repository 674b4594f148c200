/*
 * Turns file changes into batched events for the webview that asked, and keeps track of which
 * watches are live. A start command reserves its key in the registry, resolves the target, builds
 * the watcher on the blocking pool and commits it; a stop or the window's destruction takes it out
 * again. While a watcher lives, the platform callback records paths in its mailbox, and a detached
 * thread drains them, filters them against the target and emits JSON to one label. The registry's
 * mutex guards its maps and counters, and watchers taken out are destroyed after it is released.
 */
#include "commands/filesystem/runtime/file_watcher/file_watcher.hpp"

#include "commands/filesystem/runtime/file_watcher/mailbox.hpp"
#include "error/app_error.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs_watch/watcher.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "utils/text/unicode.hpp"
#include "utils/threads/channel.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::runtime::file_watcher {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace threads = utils::threads;
using platform::shell::AppHandle;
using platform::shell::Shell;

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::runtime::file_watcher";

// Raised by the starting thread before the batching thread exists and lowered by the batching
// thread once its loop returns.
std::atomic<std::size_t> g_running_threads{0};

std::uint64_t now_epoch_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives a negative count, which the unsigned cast would turn
    // into a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string event_payload(const std::string& watch_id, const WorkspaceFileWatchTarget& target,
                          const std::vector<std::string>& changed) {
    nlohmann::ordered_json payload;
    payload["watchId"] = watch_id;
    payload["targetKind"] = target_kind_text(target.kind);
    payload["targetPath"] = target.label;
    payload["changedPaths"] = changed;
    payload["emittedAt"] = now_epoch_ms();
    // The default error handler throws on invalid UTF-8, and nothing in the batching thread would
    // catch that; replacement keeps the event going out.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An empty message means the channel is closed and must be tested before the dereference. The
// mailbox flag is read as well because Stop itself can be dropped when the queue is full.
bool should_end(const std::optional<WorkspaceFileWatchMessage>& message,
                const WorkspaceFileWatchMailbox& mailbox) {
    return !message || *message == WorkspaceFileWatchMessage::Stop || mailbox.stopped();
}

// The body of a watcher's batching thread: wait for a change, collect until
// 350 ms pass without one, then send one event. Ends on Stop, a stopped
// mailbox or a closed channel, never on its own.
void run_watch_event_loop(std::string watch_id, std::string label, WorkspaceFileWatchTarget target,
                          std::weak_ptr<AppHandle> app, threads::Receiver<WorkspaceFileWatchMessage> receiver,
                          std::shared_ptr<WorkspaceFileWatchMailbox> mailbox) {
    for (;;) {
        auto first = receiver.recv();
        if (should_end(first, *mailbox)) return;
        // Taking the paths also re-arms the wake-up, so a change recorded from here on sends a new
        // message and extends the batch below.
        auto batch = mailbox->take_pending();
        for (;;) {
            // Each message restarts the full quiet period: changes at 0, 300 and 600 ms leave as
            // one event at about 950 ms.
            auto [status, message] = receiver.recv_for(kDebounceQuietPeriod);
            if (status == threads::RecvStatus::TimedOut) break;
            if (should_end(message, *mailbox)) return;
            auto more = mailbox->take_pending();
            if (more.overflowed) batch.overflowed = true;
            // The merged batch obeys the same limits as the mailbox. Once something was dropped,
            // the flag stays set for the whole batch, because the list can no longer be complete.
            if (append_raw_changed_paths(batch.paths, std::move(more.paths))) batch.overflowed = true;
        }
        const auto changed = changed_paths_for_payload(target, batch.paths, batch.overflowed);
        // Nothing listed and nothing truncated means that no change concerned the target. A
        // truncated result is sent with an empty changedPaths, which is how the receiver sees that
        // the list was too long to give.
        if (changed.paths.empty() && !changed.truncated) continue;
        // A stop that arrived while the paths were being turned into text still suppresses the
        // event.
        if (mailbox->stopped()) return;
        // The weak pointer keeps a detached thread from holding the application alive; the strong
        // one lasts for a single emit.
        auto handle = app.lock();
        if (!handle) {
            LOG_WARN(kLogTarget, "failed to emit workspace file watcher event: {}", "the application is gone");
            continue;
        }
        auto sent = handle->emit_to_raw(label, kWorkspaceFileSystemChangedEvent,
                                        event_payload(watch_id, target, changed.paths));
        if (!sent) LOG_WARN(kLogTarget, "failed to emit workspace file watcher event: {}", sent.error().to_string());
    }
}

} // namespace

struct ActiveWorkspaceFileWatcher::Parts {
    std::unique_ptr<platform::fs_watch::Watcher> platform_watcher;
    threads::Sender<WorkspaceFileWatchMessage> sender;
    std::shared_ptr<WorkspaceFileWatchMailbox> mailbox;
};

ActiveWorkspaceFileWatcher::ActiveWorkspaceFileWatcher(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

ActiveWorkspaceFileWatcher::~ActiveWorkspaceFileWatcher() {
    if (!parts_) return;
    // The flag must be set before Stop is sent. The channel holds one message, so if a Changed
    // already fills it, Stop is dropped and the thread learns of the end by reading the flag when
    // that Changed wakes it.
    parts_->mailbox->stop();
    (void)parts_->sender.try_send(WorkspaceFileWatchMessage::Stop);
    parts_->sender.reset();
    parts_->mailbox.reset();
    // The platform callback owns its own reference to the mailbox, so a change that comes in
    // before this line is still recorded somewhere valid, but wakes nobody.
    parts_->platform_watcher.reset();
}

Result<std::unique_ptr<ActiveWorkspaceFileWatcher>> ActiveWorkspaceFileWatcher::start(
    std::string watch_id, std::string label, WorkspaceFileWatchTarget target, std::shared_ptr<AppHandle> app) {
    // One slot is enough: the message is only a wake-up, while the paths wait in the mailbox.
    auto [sender, receiver] = threads::channel<WorkspaceFileWatchMessage>(1);
    auto mailbox = std::make_shared<WorkspaceFileWatchMailbox>(sender);
    auto on_change = [mailbox](Result<platform::fs_watch::Change> change) {
        if (!change) {
            LOG_WARN(kLogTarget, "workspace file watcher event failed: {}", change.error().to_string());
            return;
        }
        // Opening, reading and closing change nothing; writes come as modifications.
        if (change->kind == platform::fs_watch::ChangeKind::Access) return;
        mailbox->record(std::move(change->paths), change->overflowed);
    };
    auto parts = std::make_unique<Parts>();
    // The platform watch is set up before the thread, so a failure here returns with no thread to
    // end. Changes that arrive before the thread runs wait in the mailbox and the channel.
    parts->platform_watcher = TRY(platform::fs_watch::Watcher::create(std::move(on_change)));
    // The watch root of a file target is its parent directory, so one level is enough; a directory
    // target covers its whole tree.
    const auto recursion = target.kind == WorkspaceFileWatchTargetKind::Directory
                               ? platform::fs_watch::Recursion::Recursive
                               : platform::fs_watch::Recursion::NonRecursive;
    TRY(parts->platform_watcher->watch(target.watch_root, recursion));
    parts->sender = std::move(sender);
    parts->mailbox = mailbox;
    try {
        // Counted before the thread is created; otherwise a thread that ended at once could lower
        // the count first and wrap it below zero.
        ++g_running_threads;
        std::thread thread([watch_id = std::move(watch_id), label = std::move(label), target = std::move(target),
                            app = std::weak_ptr<AppHandle>(app), receiver = std::move(receiver),
                            mailbox = std::move(mailbox)]() mutable {
            run_watch_event_loop(std::move(watch_id), std::move(label), std::move(target), std::move(app),
                                 std::move(receiver), std::move(mailbox));
            --g_running_threads;
        });
        thread.detach();
    } catch (const std::system_error& e) {
        // The constructor throws when no thread could be started, so the body that would lower the
        // count never ran. Returning destroys the parts and with them the platform watch.
        --g_running_threads;
        return Err(AppError::file_system_error(
            fmt::format("Failed to start the workspace file watcher thread: {}", e.what())));
    }
    return std::unique_ptr<ActiveWorkspaceFileWatcher>(new ActiveWorkspaceFileWatcher(std::move(parts)));
}

// ---------------------------------------------------------------------------
// The registry

namespace {

// Identifies one start. A later start of the same key overwrites the stored value, so the earlier
// start no longer compares equal and cannot commit.
struct Reservation {
    std::uint64_t generation = 0;
    std::uint64_t token = 0;
    bool operator==(const Reservation&) const = default;
};

// Its presence in the map marks the webview as live. The shell is held weakly so that the registry
// does not prolong its life.
struct WebviewEntry {
    std::uint64_t generation = 0;
    std::weak_ptr<Shell> shell;
    Shell::ListenerId listener = 0;
};

using WatcherPtr = std::unique_ptr<ActiveWorkspaceFileWatcher>;

struct Registry {
    std::mutex mutex;
    std::map<WorkspaceFileWatcherKey, WatcherPtr> active;
    std::map<WorkspaceFileWatcherKey, Reservation> reservations;
    // Tokens stay here until their start commits or cancels, even if the reservation was replaced
    // or erased meanwhile. Repeated starts of one key therefore each count towards the limit.
    std::set<std::uint64_t> starts_in_flight;
    std::map<std::string, WebviewEntry, std::less<>> webviews;
    // Both counters only grow, even across the reset for tests, so an old token or generation
    // cannot match a new one.
    std::uint64_t last_token = 0;
    std::uint64_t last_generation = 0;
};

// Never destroyed: batching threads and window notices may outlive main().
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

Result<std::string> normalized_watch_id(std::string_view text) {
    const std::string_view trimmed = utils::text::trim(text);
    if (trimmed.empty()) return Err(AppError::validation_error("Watch id is required"));
    // The limit applies after trimming and counts bytes, not characters: 128 two-byte letters make
    // 256 and pass, 129 make 258 and fail.
    if (trimmed.size() > kMaxWatchIdBytes)
        return Err(AppError::validation_error(fmt::format("Watch id exceeds the {}-byte limit", kMaxWatchIdBytes)));
    return std::string(trimmed);
}

std::uint64_t register_workspace_file_watcher_window_cleanup(const std::shared_ptr<Shell>& shell,
                                                             const std::string& label) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A label already known keeps its generation and its one listener, however many watches it
    // starts.
    if (auto it = r.webviews.find(label); it != r.webviews.end()) return it->second.generation;
    const std::uint64_t generation = ++r.last_generation;
    WebviewEntry entry{generation, shell, 0};
    if (shell) {
        // The registry lock is held here, so the shell must not run the callback from within this
        // call: it takes the same non-recursive mutex. A notice on another thread waits for that
        // mutex and then finds the entry in place.
        entry.listener = shell->listen_window_destroyed([label, generation](std::string_view destroyed) {
            if (destroyed == label) clear_workspace_file_watchers_for_destroyed_webview(label, generation);
        });
    }
    r.webviews.emplace(label, std::move(entry));
    return generation;
}

Result<std::uint64_t> reserve_active_watcher(const WorkspaceFileWatcherKey& key, std::uint64_t generation) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto webview = r.webviews.find(key.label);
    // The window may have been destroyed, and its label registered again, since the caller
    // obtained its generation.
    if (webview == r.webviews.end() || webview->second.generation != generation)
        return Err(AppError::application_error("The invoking webview is no longer active"));
    if (r.starts_in_flight.size() >= kMaxStartsInFlight)
        return Err(AppError::application_error(
            fmt::format("At most {} workspace file watcher starts can be in flight", kMaxStartsInFlight)));
    // A key already active or reserved takes no extra place, since its commit replaces what is
    // there. For a new key the count is the union of both maps: 30 active plus 3 reservations, one
    // of them for an active key, makes 32 and is refused.
    if (!r.active.contains(key) && !r.reservations.contains(key)) {
        std::size_t count = r.active.size();
        for (const auto& [reserved, _] : r.reservations)
            if (!r.active.contains(reserved)) ++count;
        if (count >= kMaxActiveWatchers)
            return Err(AppError::application_error(
                fmt::format("At most {} workspace file watchers can be active", kMaxActiveWatchers)));
    }
    const std::uint64_t token = ++r.last_token;
    r.starts_in_flight.insert(token);
    // Overwrites an earlier reservation, so the latest start wins: if token 5 is replaced by 6,
    // the commit of 5 is refused. A watcher already active under the key is left running.
    r.reservations[key] = Reservation{generation, token};
    return token;
}

void cancel_active_watcher_reservation(const WorkspaceFileWatcherKey& key, std::uint64_t generation,
                                       std::uint64_t token) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.starts_in_flight.erase(token);
    // Only this start's own reservation goes. If a newer start has taken the key, its reservation
    // has another token and stays.
    if (auto it = r.reservations.find(key); it != r.reservations.end() && it->second == Reservation{generation, token})
        r.reservations.erase(it);
}

bool commit_active_watcher_reservation(const WorkspaceFileWatcherKey& key, std::uint64_t generation,
                                       std::uint64_t token, WatcherPtr watcher) {
    WatcherPtr replaced; // dropped after the lock is released
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Freed before the checks, so a refused commit gives back its place too and the caller need
    // not cancel.
    r.starts_in_flight.erase(token);
    auto webview = r.webviews.find(key.label);
    auto reservation = r.reservations.find(key);
    // Refuses if the window went away, the label now belongs to a newer generation, a stop erased
    // the reservation, or a newer start replaced it.
    if (webview == r.webviews.end() || webview->second.generation != generation ||
        reservation == r.reservations.end() || reservation->second != Reservation{generation, token}) {
        replaced = std::move(watcher);
        return false;
    }
    r.reservations.erase(reservation);
    // Creates an empty slot for a new key, in which case there is nothing to replace. For a
    // restart the old watcher ran until now, so a start that failed earlier would have left it
    // working.
    auto& slot = r.active[key];
    replaced = std::move(slot);
    slot = std::move(watcher);
    return true;
}

void clear_workspace_file_watchers_for_destroyed_webview(std::string_view label, std::uint64_t generation) {
    // Declared outside the locked block so that the watchers' destructors run without the registry
    // lock.
    std::vector<WatcherPtr> dropped;
    WebviewEntry entry;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto webview = r.webviews.find(label);
        if (webview == r.webviews.end() || webview->second.generation != generation) return;
        entry = std::move(webview->second);
        r.webviews.erase(webview);
        // Starts still in progress find their reservation gone and are refused at commit, which
        // also frees their tokens.
        std::erase_if(r.reservations, [label](const auto& item) { return item.first.label == label; });
        for (auto it = r.active.begin(); it != r.active.end();) {
            if (it->first.label == label) {
                dropped.push_back(std::move(it->second));
                it = r.active.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (auto shell = entry.shell.lock()) shell->unlisten_window_destroyed(entry.listener);
    LOG_DEBUG(kLogTarget, "Cleared {} workspace file watchers of destroyed webview {}", dropped.size(), label);
}

namespace {

// Walking a large tree to watch it blocks: it runs on the blocking pool.
async::Task<Result<WatcherPtr>> start_on_pool(std::string watch_id, std::string label, WorkspaceFileWatchTarget target,
                                              std::shared_ptr<AppHandle> app) {
    // The closure owns all its inputs because it runs on another thread; it is mutable so that
    // they can be moved on into start.
    auto work = [watch_id = std::move(watch_id), label = std::move(label), target = std::move(target),
                 app = std::move(app)]() mutable {
        return ActiveWorkspaceFileWatcher::start(std::move(watch_id), std::move(label), std::move(target),
                                                 std::move(app));
    };
    return async::spawn_blocking(std::move(work));
}

} // namespace

async::Task<Result<std::string>> start_workspace_file_watch(std::shared_ptr<Shell> shell, std::string label,
                                                            WorkspaceFileWatchRequest request,
                                                            std::function<void()> before_commit) {
    auto watch_id = CO_TRY(normalized_watch_id(request.watch_id));
    const auto generation = register_workspace_file_watcher_window_cleanup(shell, label);
    const WorkspaceFileWatcherKey key{label, watch_id};
    // From here on, each way out must cancel or commit, or the token would hold a place among the
    // starts in flight for good.
    const auto token = CO_TRY(reserve_active_watcher(key, generation));
    auto resolution = co_await WorkspaceFileWatchTarget::resolve(request.kind, std::move(request.path),
                                                                 std::move(request.project_directory));
    if (!resolution) {
        cancel_active_watcher_reservation(key, generation, token);
        co_return Err(std::move(resolution).error());
    }
    // Label and id are copied, since the id is still needed as the answer; the key holds copies of
    // its own.
    auto started = co_await start_on_pool(watch_id, label, std::move(*resolution), shell);
    if (!started) {
        cancel_active_watcher_reservation(key, generation, token);
        co_return Err(std::move(started).error());
    }
    if (before_commit) before_commit();
    if (!commit_active_watcher_reservation(key, generation, token, std::move(*started)))
        co_return Err(AppError::application_error("The invoking webview was destroyed before its file watcher started"));
    co_return watch_id;
}

Result<void> stop_workspace_file_watch(std::string_view label, std::string_view watch_id) {
    const WorkspaceFileWatcherKey key{std::string(label), TRY(normalized_watch_id(watch_id))};
    // Declared before the lock, so the watcher is destroyed after the mutex is released.
    WatcherPtr dropped;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A start of this key still in progress is refused at its commit, so a stop sent during a
    // start wins. Its token remains in flight until then.
    r.reservations.erase(key);
    if (auto it = r.active.find(key); it != r.active.end()) {
        dropped = std::move(it->second);
        r.active.erase(it);
    }
    return {};
}

bool has_active_workspace_file_watcher(std::string_view label, std::string_view watch_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The id is compared as given, without trimming: " a " does not find a watcher stored as "a".
    // Reservations do not count.
    return r.active.contains(WorkspaceFileWatcherKey{std::string(label), std::string(watch_id)});
}

std::size_t active_workspace_file_watcher_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.active.size();
}

// May exceed the number of active watchers for a while, because dropping a watcher does not wait
// for its thread.
std::size_t running_workspace_file_watch_threads() { return g_running_threads.load(); }

#ifdef TOVALO_TEST_SEAMS
void reset_workspace_file_watchers_for_tests() {
    std::map<WorkspaceFileWatcherKey, WatcherPtr> dropped;
    std::map<std::string, WebviewEntry, std::less<>> webviews;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        dropped.swap(r.active);
        // With the webviews forgotten, a start still in progress fails at commit or when it tries
        // to reserve.
        webviews.swap(r.webviews);
        r.reservations.clear();
        r.starts_in_flight.clear();
    }
    for (auto& [label, entry] : webviews)
        if (auto shell = entry.shell.lock()) shell->unlisten_window_destroyed(entry.listener);
}
#endif

// ---------------------------------------------------------------------------
// The commands

async::Task<ipc::IpcAnswer> start_workspace_file_watch_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    WorkspaceFileWatchRequest request;
    request.watch_id = CO_ARG_TRY(args.string("watchId"));
    request.project_directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    request.path = CO_ARG_TRY(args.string("path"));
    auto kind_text = CO_ARG_TRY(args.string("targetKind"));
    auto kind = parse_target_kind(kind_text);
    if (!kind)
        co_return args.error_for("targetKind", fmt::format("unknown variant `{}`, expected `file` or `directory`",
                                                           error::cap_input(kind_text)))
            .answer();
    request.kind = *kind;
    auto started = co_await start_workspace_file_watch(ctx.shell, ctx.window_label, std::move(request));
    if (!started) co_return ipc::answer_serializable(std::move(started).error());
    nlohmann::ordered_json answer;
    // The trimmed id, which events also carry: a request for " w1 " is answered with "w1".
    answer["watchId"] = *started;
    co_return ipc::IpcAnswer::resolved_raw(answer.dump());
}

ipc::IpcAnswer stop_workspace_file_watch_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto watch_id = ARG_TRY(args.string("watchId"));
    if (auto stopped = stop_workspace_file_watch(ctx.window_label, watch_id); !stopped)
        return ipc::answer_serializable(std::move(stopped).error());
    return ipc::answer_null();
}

void register_file_watcher_commands(ipc::CommandRegistry& registry) {
    // The start awaits path resolution and the blocking pool, so it is registered as a spawned
    // coroutine; the stop returns its answer directly.
    MUST(registry.set("start_workspace_file_watch_command", ipc::SpawnedBody(start_workspace_file_watch_command)));
    MUST(registry.set("stop_workspace_file_watch_command", ipc::DirectBody(stop_workspace_file_watch_command)));
}

} // namespace tovalo::commands::filesystem::runtime::file_watcher
