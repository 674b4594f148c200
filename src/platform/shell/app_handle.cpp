/*
 * Derives the application's folders from the environment and implements the shared part of the app
 * handle: event listeners and services keyed by type, both guarded by one mutex. An emitted event
 * goes to the windows first and then to the listeners registered under its name, which are called
 * without the lock. A separate mutex guards the one process-wide handle.
 */
#include "platform/shell/app_handle.hpp"

#include "platform/fs/private_dir.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <unistd.h>

namespace tovalo::platform::shell {

namespace {

std::filesystem::path env_dir(const char* var, const std::filesystem::path& fallback) {
    const char* value = std::getenv(var);
    // The XDG rules ignore relative paths.
    if (value && *value && value[0] == '/') return value;
    return fallback;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    // The kernel's link to the running program does not depend on how it was started. If it can't
    // be read, the working directory stands in, or an empty path when that fails as well.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

} // namespace

AppDirectories resolve_app_directories(std::string_view app_id) {
    const char* home_env = std::getenv("HOME");
    std::filesystem::path home = home_env && *home_env ? home_env : "/tmp";
    const std::string id(app_id);
    AppDirectories dirs;
    // With HOME=/home/u, no XDG_DATA_HOME and the id `app`, this gives /home/u/.local/share/app,
    // and the logs go to its `logs` subfolder.
    dirs.data = env_dir("XDG_DATA_HOME", home / ".local/share") / id;
    dirs.local_data = dirs.data;
    dirs.log = dirs.local_data / "logs";
    dirs.cache = env_dir("XDG_CACHE_HOME", home / ".cache") / id;
    dirs.config = env_dir("XDG_CONFIG_HOME", home / ".config") / id;
    dirs.resources = executable_dir();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        dirs.runtime = std::filesystem::path(runtime) / id;
    } else {
        // Never a name in a shared folder that another user could make first:
        // the per-user temp root, created and checked with
        // fs::ensure_private_directory by whoever makes the runtime folder.
        dirs.runtime = fs::per_user_temp_root() / "runtime";
    }
    return dirs;
}

// The log folder is derived from local_data, so the two must change together; the other folders
// stay as resolved.
void adopt_resolved_local_data(AppDirectories& dirs, const std::filesystem::path& folder) {
    dirs.local_data = folder;
    dirs.log = folder / "logs";
}

AppHandle::~AppHandle() = default;

Result<void> AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
    return emit_raw(event, json::dump(payload));
}

Result<void> AppHandle::emit_raw(std::string_view event, std::string_view payload_json) {
    // A failed delivery returns here, so listeners do not hear of that event.
    TRY(deliver_to_windows({}, event, payload_json));
    notify_listeners({}, event, payload_json);
    return {};
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    return emit_to_raw(label, event, json::dump(payload));
}

Result<void> AppHandle::emit_to_raw(std::string_view label, std::string_view event, std::string_view payload_json) {
    // emit_raw passes an empty label for an event aimed at no single window, so an empty one here
    // could not be told apart from that.
    if (label.empty()) return Err(AppError::shell_error("window label must not be empty"));
    TRY(deliver_to_windows(label, event, payload_json));
    // Listeners hear targeted events too, but are not told the label; the empty source says that
    // no window sent it.
    notify_listeners({}, event, payload_json);
    return {};
}

AppHandle::ListenerId AppHandle::listen(std::string event, Listener listener) {
    // Wrapped to drop the source label, so that one list serves both kinds of listener.
    return listen_with_source(std::move(event),
                              [listener = std::move(listener)](std::string_view, std::string_view payload_json) {
                                  listener(payload_json);
                              });
}

AppHandle::ListenerId AppHandle::listen_with_source(std::string event, SourcedListener listener) {
    std::lock_guard lock(mutex_);
    const ListenerId id = next_listener_id_++;
    listeners_.push_back({id, std::move(event), std::move(listener)});
    return id;
}

// A notify_listeners call that has already copied the listener may still run it after this
// returns, so what the listener captures must stay valid until then.
void AppHandle::unlisten(ListenerId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const ListenerEntry& e) { return e.id == id; });
}

void AppHandle::notify_listeners(std::string_view source_label, std::string_view event,
                                 std::string_view payload_json) {
    // Copy the matching listeners so that a listener may (un)listen without deadlock.
    std::vector<SourcedListener> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : listeners_) {
            if (entry.event == event) matching.push_back(entry.listener);
        }
    }
    // Runs on the emitting thread, in the order of registration. A listener added during this loop
    // first hears the next event.
    for (const auto& listener : matching) listener(source_label, payload_json);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    // The first value of a type stays: a second one is not stored and the result is false.
    return state_.try_emplace(type, std::move(value)).second;
}

void AppHandle::clear_state() {
    // The last service to go may hold the last reference to this handle.
    const auto self = weak_from_this().lock();
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;
    std::vector<ListenerEntry> listeners;
    {
        std::lock_guard lock(mutex_);
        // From here on find_erased gives null for the services being released, even when one of
        // their own destructors asks.
        state.swap(state_);
        listeners.swap(listeners_);
    }
    // Released outside the lock: a service's destructor may unlisten or look
    // up another one.
    listeners.clear();
    state.clear();
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = state_.find(type);
    // The caller gets a share of the ownership, so a service found here outlives clear_state for
    // as long as the caller holds it.
    return it == state_.end() ? nullptr : it->second;
}

namespace {
std::mutex g_handle_mutex;
std::shared_ptr<AppHandle> g_handle;
} // namespace

// The first handle wins and later ones are refused. A null handle returns true but leaves the
// place free.
bool set_global_app_handle(std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(g_handle_mutex);
    if (g_handle) return false;
    g_handle = std::move(handle);
    return true;
}

std::shared_ptr<AppHandle> global_app_handle() {
    // The pointer is copied under the lock, so the caller's copy keeps the handle alive; it is
    // null until one has been set.
    std::lock_guard lock(g_handle_mutex);
    return g_handle;
}

#ifdef TOVALO_TEST_SEAMS
void reset_global_app_handle_for_tests() {
    std::lock_guard lock(g_handle_mutex);
    g_handle.reset();
}
#endif

} // namespace tovalo::platform::shell
