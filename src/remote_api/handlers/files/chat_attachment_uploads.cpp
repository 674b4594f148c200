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
#include <optional>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace {

namespace fs = std::filesystem;
using platform::async::AsyncMutex;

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
    if (::lstat((path / kUploadChunkJournalFile).c_str(), &journal) == 0 && S_ISREG(journal.st_mode))
        changed = std::max(changed, modified_at(journal));
    return changed;
}

bool is_stale_upload(std::chrono::system_clock::time_point changed, std::chrono::system_clock::time_point now) {
    // A time in the future is as good as unknown: the folder counts as abandoned.
    return changed > now || now - changed >= kStaleUploadAge;
}

Result<void> remove_stale_uploads(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect attachment upload directory: {}", ec.message())));
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        const auto name = platform::text::from_utf8_lossy(path.filename().native());
        if (!utils::ids::parse_uuid(name)) continue;
        // A request holds the upload: it is in use, however old it looks. The
        // probe holds the lock through the removal, so that no request starts
        // on a folder half gone.
        std::optional<platform::async::AsyncMutexGuard> probe;
        std::shared_ptr<AsyncMutex> lock;
        if (upload_locks().contains(name)) {
            lock = upload_locks().get(name);
            probe = lock->try_lock();
            if (!probe) continue;
        }
        const auto changed = folder_changed_at(path);
        if (!changed || !is_stale_upload(*changed, now)) continue;
        std::error_code ignored;
        fs::remove_all(path, ignored);
        probe.reset();
        lock.reset();
        remove_chat_attachment_upload_lock(name);
    }
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect attachment upload entry: {}", ec.message())));
    return {};
}

} // namespace

Result<fs::path> chat_attachment_upload_root_dir(const platform::shell::AppHandle& app) {
    const auto& local_data = app.directories().local_data;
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

platform::async::Task<Result<void>> cleanup_stale_chat_attachment_uploads(fs::path root) {
    co_return co_await platform::async::spawn_blocking([root = std::move(root)] { return remove_stale_uploads(root); });
}

} // namespace tovalo::remote_api::handlers::files
