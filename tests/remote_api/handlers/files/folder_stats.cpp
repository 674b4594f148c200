/*
 * Counts the stat, lstat and realpath calls that fall on or beneath watched folders. The three
 * definitions at the end each look up the next definition of their name, report the path to
 * note_folder_stat and hand the call on unchanged. A FolderStatWatch fills the one shared state
 * under its mutex and then raises an atomic flag, which every report reads before it touches the
 * lock. The counts stay readable through the watch until another one clears them.
 */
#include "folder_stats.hpp"

#include "platform/async/blocking_stop.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

// Everything but the flag is guarded by `mutex`. A path in `off_pool` is also counted in `made`.
struct FolderStatState {
    std::mutex mutex;
    std::vector<std::string> folders;
    std::size_t made = 0;
    std::vector<std::string> off_pool;
};

std::atomic<bool> g_watching_folder_stats{false};

// Built on first use, so a call arriving during static initialisation finds it ready.
FolderStatState& folder_stat_state() {
    static FolderStatState state;
    return state;
}

// Every call of the process passes here: while no watch lives it takes no
// lock and allocates nothing.
void note_folder_stat(const char* path) {
    if (!g_watching_folder_stats.load(std::memory_order_acquire) || !path) return;
    const std::string_view text(path);
    auto& state = folder_stat_state();
    std::lock_guard lock(state.mutex);
    for (const auto& folder : state.folders) {
        // With "/a/b" watched, "/a/b" and "/a/b/c" count, "/a/bc" does not.
        if (!text.starts_with(folder) || (text.size() > folder.size() && text[folder.size()] != '/')) continue;
        ++state.made;
        if (!platform::async::current_blocking_stop()) state.off_pool.emplace_back(text);
        return;
    }
}

// RTLD_NEXT skips this executable's own definition, which would otherwise call itself without end.
template <class F>
F c_library_definition(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) std::abort();
    return reinterpret_cast<F>(found);
}

} // namespace

FolderStatWatch::FolderStatWatch(std::vector<std::filesystem::path> folders) {
    auto& state = folder_stat_state();
    std::lock_guard lock(state.mutex);
    if (g_watching_folder_stats.load()) throw std::logic_error("one folder stat watch at a time");
    state.folders.clear();
    for (auto& folder : folders) {
        // Normalising is purely textual and keeps a trailing slash, which the prefix check could
        // not match: "/a/b/" becomes "/a/b".
        std::string text = folder.lexically_normal().native();
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        state.folders.push_back(std::move(text));
    }
    state.made = 0;
    state.off_pool.clear();
    // Raised last: a caller that sees the flag also sees the folders.
    g_watching_folder_stats.store(true, std::memory_order_release);
}

FolderStatWatch::~FolderStatWatch() { g_watching_folder_stats.store(false, std::memory_order_release); }

std::size_t FolderStatWatch::made() const {
    auto& state = folder_stat_state();
    std::lock_guard lock(state.mutex);
    return state.made;
}

std::vector<std::string> FolderStatWatch::off_pool() const {
    auto& state = folder_stat_state();
    std::lock_guard lock(state.mutex);
    return state.off_pool;
}

} // namespace tovalo::remote_api::handlers::files::testing

// The C library's functions, as this executable defines them.
namespace folder_stat_calls = tovalo::remote_api::handlers::files::testing;

extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    static const auto real = folder_stat_calls::c_library_definition<int (*)(const char*, struct stat*)>("stat");
    folder_stat_calls::note_folder_stat(path);
    return real(path, buf);
}

extern "C" int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    static const auto real = folder_stat_calls::c_library_definition<int (*)(const char*, struct stat*)>("lstat");
    folder_stat_calls::note_folder_stat(path);
    return real(path, buf);
}

extern "C" char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
    static const auto real = folder_stat_calls::c_library_definition<char* (*)(const char*, char*)>("realpath");
    folder_stat_calls::note_folder_stat(path);
    return real(path, resolved);
}
