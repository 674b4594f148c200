#include "auth/device_id_manager.hpp"

#include "platform/fs/private_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace tovalo::auth::device_id_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app::auth::device_id_manager";

// DEVICE_ID: the id of this process once made or read.
std::shared_mutex& cache_lock() {
    static std::shared_mutex lock;
    return lock;
}
std::optional<std::string>& cached_id() {
    static std::optional<std::string> id;
    return id;
}
// Held across the file work, so that two first callers agree with the file:
// the second finds the id the first one cached.
std::mutex& creation_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string> cached() {
    std::shared_lock read(cache_lock());
    return cached_id();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

// A failed write is the user's to know: the next start reads no id and makes
// another one, which the product server sees as another device. This process
// keeps the id it has (the cache).
void write_id(const fs::path& path, std::string_view id) {
    if (auto written = platform::fs::write_private_file(path, id); !written) {
        LOG_WARN(kLogTarget, "Failed to write device ID file {}; this device ID lasts until the program ends: {}",
                 path.string(), written.error().to_string());
    }
}

// The id from the file, a new one when the file gives none.
std::string read_or_make(const fs::path& path) {
    auto content = read_whole_file(path);
    // An empty file is what a crash during an earlier write would leave: an
    // empty id would go out in every binding header.
    if (!content || content->empty()) {
        std::string id = utils::ids::new_v4_uuid();
        write_id(path, id);
        return id;
    }
    if (!utils::text::is_valid_utf8(*content)) {
        // The file keeps its bytes; this id lives for this process only.
        return utils::ids::new_v4_uuid();
    }
    std::string lowered = utils::text::to_lower(*content);
    if (lowered != *content) write_id(path, lowered);
    return lowered;
}

} // namespace

Result<fs::path> device_id_path(const platform::shell::AppHandle& app) {
    const fs::path& dir = app.directories().local_data;
    if (dir.empty()) {
        return Err(AppError::config_error("Failed to get app data dir: the local data directory is unknown"));
    }
    return dir / kDeviceIdFileName;
}

Result<std::string> get_or_create(const platform::shell::AppHandle& app) {
    if (auto id = cached()) return std::move(*id);
    std::lock_guard creating(creation_lock());
    if (auto id = cached()) return std::move(*id);
    const fs::path path = TRY(device_id_path(app));
    if (auto created = platform::fs::create_private_directories(path.parent_path()); !created) {
        return Err(AppError::config_error(fmt::format("Failed to create device ID directory: {}", created.error().detail())));
    }
    std::string id = read_or_make(path);
    std::unique_lock write(cache_lock());
    if (cached_id()) return *cached_id();
    cached_id() = id;
    return id;
}

Result<void> clear(const platform::shell::AppHandle& app) {
    {
        std::unique_lock write(cache_lock());
        cached_id().reset();
    }
    const fs::path path = TRY(device_id_path(app));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) {
        return Err(AppError::config_error(fmt::format("Failed to delete device ID file: {}", ec.message())));
    }
    LOG_INFO(kLogTarget, "Device ID cleared for logout");
    return {};
}

#ifdef TOVALO_TEST_SEAMS
void forget_cached_id_for_tests() {
    std::unique_lock write(cache_lock());
    cached_id().reset();
}
#endif

} // namespace tovalo::auth::device_id_manager
