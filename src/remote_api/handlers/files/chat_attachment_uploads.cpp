/*
 * Finds upload folders left behind and removes them, and counts the pending uploads so that a new
 * one can be refused when there are too many. Both the clean-up pass and the index's sweep go
 * through remove_if_stale, which asks the process-wide lock registry first and reads times from
 * disk only when no request holds the upload. A reservation learns the folder on first use, sweeps
 * what has come due, checks the limits and then records the upload; a release takes the record
 * out. Each application has one index, and its disk work runs on the calling thread under the
 * index's mutex.
 */
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace {

namespace fs = std::filesystem;
using platform::async::AsyncMutex;

// 24 hours. The comparison below includes the limit itself, so an upload exactly this old is
// stale.
constexpr std::chrono::seconds kStaleUploadAge{86400};

platform::async::KeyedLocks<std::string, AsyncMutex, std::less<>>& upload_locks() {
    static platform::async::KeyedLocks<std::string, AsyncMutex, std::less<>> locks;
    return locks;
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// When the upload last moved (links not followed): the folder's own time, or
// its chunk journal's when later, since an append changes only the journal.
// Nothing when the entry is no real folder or cannot be read.
std::optional<std::chrono::system_clock::time_point> folder_changed_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    auto changed = modified_at(st);
    struct stat journal {};
    // A missing journal is no failure: the folder's own time then stands. With the folder at 10:00
    // and the journal at 10:40, the answer is 10:40.
    if (::lstat((path / kUploadChunkJournalFile).c_str(), &journal) == 0 && S_ISREG(journal.st_mode))
        changed = std::max(changed, modified_at(journal));
    return changed;
}

bool is_stale_upload(std::chrono::system_clock::time_point changed, std::chrono::system_clock::time_point now) {
    // A time in the future is as good as unknown: the folder counts as abandoned.
    return changed > now || now - changed >= kStaleUploadAge;
}

// What one look at an upload's folder found.
struct StaleLook {
    // The index drops its record for Removed and NotThere alike, and keeps it with a later instant
    // for InUse and Pending.
    enum class Kind { Removed, InUse, NotThere, Pending } kind = Kind::NotThere;
    std::chrono::system_clock::time_point changed{};  // when Pending
};

// Removes the upload's folder when it is stale and no request holds it.
StaleLook remove_if_stale(const fs::path& path, const std::string& name, std::chrono::system_clock::time_point now) {
    // A request holds the upload: it is in use, however old it looks. The
    // probe holds the lock through the removal, so that no request starts
    // on a folder half gone.
    std::optional<platform::async::AsyncMutexGuard> probe;
    std::shared_ptr<AsyncMutex> lock;
    if (upload_locks().contains(name)) {
        lock = upload_locks().get(name);
        probe = lock->try_lock();
        // try_lock does not wait, so a long request on one upload cannot hold up the whole pass.
        // No time is read here; the callers count the upload as changed just now.
        if (!probe) return {StaleLook::Kind::InUse, {}};
    }
    const auto changed = folder_changed_at(path);
    if (!changed) return {StaleLook::Kind::NotThere, {}};
    if (!is_stale_upload(*changed, now)) return {StaleLook::Kind::Pending, *changed};
    std::error_code ignored;
    fs::remove_all(path, ignored);
    // The order matters: first the guard, then the handle, then the registry entry. The registry
    // forgets only a lock nobody shares, so a handle still held here would keep the entry alive.
    probe.reset();
    lock.reset();
    remove_chat_attachment_upload_lock(name);
    return {StaleLook::Kind::Removed, {}};
}

// Calls `pending(name, changed)` for every upload folder below `root` left
// after removing the stale ones.
template <class Pending>
Result<void> remove_stale_uploads(const fs::path& root, Pending&& pending) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // No upload has made the folder yet, so there is nothing to remove or to count.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect attachment upload directory: {}", ec.message())));
    // One instant serves the whole pass, so every folder is measured against the same limit.
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        const auto name = platform::text::from_utf8_lossy(path.filename().native());
        // Entries with other names are neither removed nor counted.
        if (!utils::ids::parse_uuid(name)) continue;
        const auto look = remove_if_stale(path, name, now);
        if (look.kind == StaleLook::Kind::Pending) pending(name, look.changed);
        if (look.kind == StaleLook::Kind::InUse) pending(name, now);
    }
    // A failed step ends the walk with the error still set. Without this check a half-read folder
    // would pass for a complete one. Folders removed before the failure stay removed.
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect attachment upload entry: {}", ec.message())));
    return {};
}

Result<void> remove_stale_uploads(const fs::path& root) {
    return remove_stale_uploads(root, [](const std::string&, std::chrono::system_clock::time_point) {});
}

// The pending uploads of the application's folder, each with the instant at
// which it may next be stale: a begin looks only at those whose instant has
// come. An upload that moved since is put back at its new instant; one a
// request holds, a whole age later.
class PendingUploadIndex {
public:
    // The mutex is held from the count to the add, so two begins at once cannot both take the last
    // place.
    Result<PendingUploadRoom> reserve(const fs::path& root, std::string_view upload_id, std::string_view session_id) {
        std::lock_guard guard(mutex_);
        if (!loaded_ || loaded_root_ != root) {
            clear();
            // The callback runs under the mutex taken above, so add must not lock it again.
            auto learnt = remove_stale_uploads(root, [this](const std::string& name, std::chrono::system_clock::time_point changed) {
                add(name, std::string(), changed);
            });
            // The new root is not recorded after a failure, so the next call for it learns the
            // folder again.
            if (!learnt) return Err(std::move(learnt).error());
            loaded_ = true;
            loaded_root_ = root;
        }
        // Sweeping before counting frees the places of stale uploads for this very request.
        sweep(root);
        std::size_t held = 0;
        if (!session_id.empty()) {
            if (const auto found = per_session_.find(session_id); found != per_session_.end()) held = found->second;
        }
        if (held >= kMaxPendingUploadsPerSession) return PendingUploadRoom::SessionFull;
        // With 128 pending, a session holding 7 still gets a place and the total goes to 129,
        // while one holding 8 is told AllFull. With 100 pending, a session may go on to its 32nd.
        // An upload without a session has no share of its own and meets only the overall limit.
        const bool within_own_share = !session_id.empty() && held < kOwnPendingUploadsPerSession;
        if (!within_own_share && uploads_.size() >= kMaxPendingUploads) return PendingUploadRoom::AllFull;
        // The place counts from here, whether or not the upload's folder exists yet.
        add(std::string(upload_id), std::string(session_id), std::chrono::system_clock::now());
        return PendingUploadRoom::Reserved;
    }

    void release(std::string_view upload_id) {
        std::lock_guard guard(mutex_);
        // An id the index does not know changes nothing, so a second release does no harm.
        erase(upload_id);
    }

private:
    struct Entry {
        std::string session;
        // Repeats the key in by_due_, so that erase can find the matching entry there.
        std::chrono::system_clock::time_point due;
    };

    void clear() {
        uploads_.clear();
        by_due_.clear();
        per_session_.clear();
    }
    void add(std::string name, std::string session, std::chrono::system_clock::time_point changed) {
        // Adding a known name replaces its record; otherwise its session would be counted twice
        // and an old due time would linger.
        erase(name);
        const auto due = changed + kStaleUploadAge;
        by_due_.emplace(due, name);
        if (!session.empty()) ++per_session_[session];
        uploads_.emplace(std::move(name), Entry{std::move(session), due});
    }
    void erase(std::string_view name) {
        const auto found = uploads_.find(name);
        if (found == uploads_.end()) return;
        // Several uploads may share one instant, so the name picks the right entry. The loop stops
        // there because erasing makes the iterator invalid.
        for (auto [at, end] = by_due_.equal_range(found->second.due); at != end; ++at) {
            if (at->second == name) {
                by_due_.erase(at);
                break;
            }
        }
        if (!found->second.session.empty()) {
            const auto held = per_session_.find(found->second.session);
            // A session whose count reaches zero is dropped, so the map holds only sessions with
            // pending uploads.
            if (held != per_session_.end() && --held->second == 0) per_session_.erase(held);
        }
        // The record goes last, since the steps above read its due time and session.
        uploads_.erase(found);
    }
    void sweep(const fs::path& root) {
        const auto now = std::chrono::system_clock::now();
        // The loop ends because each turn removes the earliest entry or moves it past `now`: a
        // Pending upload changed less than 24 hours ago, and one in use counts from `now`. An
        // upload due at 12:00 whose last chunk came at 11:30 is put back for 11:30 the next day.
        while (!by_due_.empty() && by_due_.begin()->first <= now) {
            // Copies, because add and erase destroy the entries these are read from. The lookup on
            // the next line relies on every name in by_due_ having a record in uploads_.
            const std::string name = by_due_.begin()->second;
            const std::string session = uploads_.find(name)->second.session;
            const auto look = remove_if_stale(root / name, name, now);
            if (look.kind == StaleLook::Kind::Pending) {
                add(name, session, look.changed);
            } else if (look.kind == StaleLook::Kind::InUse) {
                add(name, session, now);
            } else {
                erase(name);
            }
        }
    }

    // Guards all the members below; the private methods expect it to be held.
    std::mutex mutex_;
    bool loaded_ = false;
    fs::path loaded_root_;
    std::map<std::string, Entry, std::less<>> uploads_;
    std::multimap<std::chrono::system_clock::time_point, std::string> by_due_;
    std::map<std::string, std::size_t, std::less<>> per_session_;
};

std::shared_ptr<PendingUploadIndex> pending_upload_index(platform::shell::AppHandle& app) {
    // Makes looking and creating one step, so that two first callers end up with the same index
    // and not with separate counts.
    static std::mutex making;
    std::lock_guard guard(making);
    if (auto index = app.try_state<PendingUploadIndex>()) return index;
    (void)app.manage<PendingUploadIndex>(std::make_shared<PendingUploadIndex>());
    return app.try_state<PendingUploadIndex>();
}

} // namespace

Result<fs::path> chat_attachment_upload_root_dir(const platform::shell::AppHandle& app) {
    const auto& local_data = app.directories().local_data;
    // Joining to an empty path would give a relative one, below whatever the working directory
    // happens to be.
    if (local_data.empty())
        return Err(AppError::file_system_error(
            "Unable to resolve app data directory: the application has no local data directory"));
    return local_data / "chat-attachment-uploads";
}

std::shared_ptr<AsyncMutex> chat_attachment_upload_lock(std::string_view upload_id) {
    return upload_locks().get(std::string(upload_id));
}

void remove_chat_attachment_upload_lock(std::string_view upload_id) {
    upload_locks().forget_if_unused(std::string(upload_id));
}

bool chat_attachment_upload_lock_registered(std::string_view upload_id) {
    return upload_locks().contains(std::string(upload_id));
}

// The disk work runs off the async threads, and the task owns its copy of the path. The pending
// index is not told: it drops a folder removed here when its own sweep next finds it gone.
platform::async::Task<Result<void>> cleanup_stale_chat_attachment_uploads(fs::path root) {
    co_return co_await platform::async::spawn_blocking([root = std::move(root)] { return remove_stale_uploads(root); });
}

Result<PendingUploadRoom> reserve_pending_chat_attachment_upload(platform::shell::AppHandle& app, const fs::path& root,
                                                                 std::string_view upload_id,
                                                                 std::string_view session_id) {
    return pending_upload_index(app)->reserve(root, upload_id, session_id);
}

void release_pending_chat_attachment_upload(platform::shell::AppHandle& app, std::string_view upload_id) {
    pending_upload_index(app)->release(upload_id);
}

} // namespace tovalo::remote_api::handlers::files
