/*
 * Holds process-wide values in function-local statics, so each is built on first use, whatever the
 * order of static initialisation. The preferences cell takes its first value from bg_prefs_init
 * and later ones from bg_prefs_update, and readers get a copy. The lock manager cell accepts one
 * set and then hands out shared ownership.
 */
#include "utils/statics/process_statics.hpp"

#include "utils/locking/manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace tovalo::utils::statics {

// Lookups are exact, so a caller must lower-case the extension and drop its dot first: "PNG" is
// not found.
const std::unordered_set<std::string>& binary_extensions() {
    static const std::unordered_set<std::string> kSet = {
        "jpg", "jpeg", "png",  "gif",  "bmp",  "tiff",   "ico", "webp", "svg",  "mp3",  "mp4",
        "avi", "mov",  "wmv",  "mkv",  "flv",  "webm",   "wav", "ogg",  "pdf",  "zip",  "tar",
        "gz",  "rar",  "7z",   "exe",  "dll",  "so",     "dylib", "bin", "dat",  "db",   "sqlite",
        "db3", "map",  "wasm", "jar",  "war",  "ear",    "ttf", "woff", "woff2", "otf", "eot",
        "pyc", "lockb", "doc", "docx", "xls",  "xlsx",   "ppt", "pptx"};
    return kSet;
}

namespace {

struct BgPrefsCell {
    std::shared_mutex mutex;
    std::optional<BgPrefs> value;
};
BgPrefsCell& bg_cell() {
    static BgPrefsCell cell;
    return cell;
}

struct LockManagerCell {
    std::mutex mutex;
    std::shared_ptr<utils::locking::FileLockManager> value;
    // Kept apart from the pointer so that setting a null manager also counts as the one set.
    bool filled = false;
};
LockManagerCell& lock_manager_cell() {
    static LockManagerCell cell;
    return cell;
}

} // namespace

bool bg_prefs_init(const BgPrefs& prefs) {
    auto& cell = bg_cell();
    std::unique_lock lock(cell.mutex);
    // Test and write share one exclusive lock, so of two concurrent calls on an empty cell exactly
    // one returns true.
    if (cell.value) return false;
    cell.value = prefs;
    return true;
}

void bg_prefs_update(const BgPrefs& prefs) {
    auto& cell = bg_cell();
    std::unique_lock lock(cell.mutex);
    // An update before init is dropped, which leaves the first value to bg_prefs_init.
    if (cell.value) cell.value = prefs;
}

std::optional<BgPrefs> bg_prefs_get() {
    auto& cell = bg_cell();
    std::shared_lock lock(cell.mutex);
    return cell.value;
}

void set_file_lock_manager(std::shared_ptr<utils::locking::FileLockManager> manager) {
    auto& cell = lock_manager_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.filled) {
        std::fputs("Failed to set FILE_LOCK_MANAGER\n", stderr);
        std::abort();
    }
    cell.value = std::move(manager);
    cell.filled = true;
}

std::shared_ptr<utils::locking::FileLockManager> file_lock_manager() {
    auto& cell = lock_manager_cell();
    std::lock_guard lock(cell.mutex);
    // Null until a manager has been set.
    return cell.value;
}

#ifdef TOVALO_TEST_SEAMS
void reset_bg_prefs_for_tests() {
    auto& cell = bg_cell();
    std::unique_lock lock(cell.mutex);
    cell.value.reset();
}

void reset_file_lock_manager_for_tests() {
    auto& cell = lock_manager_cell();
    std::lock_guard lock(cell.mutex);
    cell.value.reset();
    // Without this the next set would abort although the pointer is gone.
    cell.filled = false;
}
#endif

} // namespace tovalo::utils::statics
