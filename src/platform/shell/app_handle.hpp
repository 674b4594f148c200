// The application handle: what code needs of the desktop shell without a window
// of its own. Emit events to every window (and in-process listeners) or to one
// window label, listen in process, keep shared state once per type, and resolve
// the application's directories. The GTK shell implements the window side;
// tests use RecordingAppHandle (tests/support). Nothing here includes GTK.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tovalo::platform::shell {

// The application's own folders (XDG base directories joined with the app id).
struct AppDirectories {
    std::filesystem::path data;        // ~/.local/share/<id>
    std::filesystem::path local_data;  // same on Linux
    std::filesystem::path cache;       // ~/.cache/<id>
    std::filesystem::path config;      // ~/.config/<id>
    std::filesystem::path resources;   // beside the executable
    std::filesystem::path runtime;     // $XDG_RUNTIME_DIR/<id>, else ${TMPDIR:-/tmp}/app.tovalo-<uid>/runtime
    std::filesystem::path log;         // local_data/logs
};

inline constexpr std::string_view kAppIdentifier = "app.tovalo.preview";

// Resolves the folders from the environment (XDG_* variables, HOME).
AppDirectories resolve_app_directories(std::string_view app_id = kAppIdentifier);

// `local_data` (and `log` in it) become `folder`: the data folder the start
// opened and checked, spelled without the links that lead to it.
void adopt_resolved_local_data(AppDirectories& dirs, const std::filesystem::path& folder);

class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    using ListenerId = std::uint64_t;
    // Receives the payload as JSON text, exactly as windows receive it.
    using Listener = std::function<void(std::string_view payload_json)>;
    // Also receives the label of the window whose page emitted the event;
    // empty for events the desktop emitted itself.
    using SourcedListener = std::function<void(std::string_view source_label, std::string_view payload_json)>;

    virtual ~AppHandle();

    // To every window, then to in-process listeners of `event`.
    Result<void> emit(std::string_view event, const nlohmann::json& payload);
    // `payload_json` must be one JSON value.
    Result<void> emit_raw(std::string_view event, std::string_view payload_json);
    // To the window with `label` only. In-process listeners of `event` hear it
    // too, whatever the label, as an event of the desktop (empty source).
    Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
    Result<void> emit_to_raw(std::string_view label, std::string_view event, std::string_view payload_json);

    ListenerId listen(std::string event, Listener listener);
    ListenerId listen_with_source(std::string event, SourcedListener listener);
    void unlisten(ListenerId id);

    // Shared state, registered once per type. manage() returns false (and keeps
    // the first) when the type is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
    }

    // Drops every shared state and listener. The services in the state hold
    // the handle in turn, so neither would ever be freed: the program clears
    // it once its shell has stopped, and tests once they are done with it.
    // Later lookups find nothing, as before start-up.
    void clear_state();

    virtual const AppDirectories& directories() const = 0;
    // The database start hands over the data folder it opened and checked,
    // once, before anything else uses the folder: the user's data folder may
    // be a link to a folder elsewhere, and what runs in the folder (the Codex
    // homes) must not find a link on its path. Implementations call
    // adopt_resolved_local_data on their directories.
    virtual void use_resolved_local_data(const std::filesystem::path& folder) = 0;

protected:
    // Delivers to windows: all of them when `label` is empty.
    virtual Result<void> deliver_to_windows(std::string_view label, std::string_view event,
                                            std::string_view payload_json) = 0;

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find_erased(std::type_index type) const;

protected:
    // For shells: events from pages reach the in-process listeners only;
    // `source_label` is the emitting page's window (empty for the desktop).
    void notify_listeners(std::string_view source_label, std::string_view event, std::string_view payload_json);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
    struct ListenerEntry {
        ListenerId id;
        std::string event;
        SourcedListener listener;
    };
    std::vector<ListenerEntry> listeners_;
    ListenerId next_listener_id_ = 1;
};

// GLOBAL_APP_HANDLE: set once by the set-up hook; a second store keeps the first.
// Readers that find it empty skip the work that needs it.
bool set_global_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> global_app_handle();
#ifdef TOVALO_TEST_SEAMS
// For tests only: empties the slot so that each test starts as at launch.
void reset_global_app_handle_for_tests();
#endif

} // namespace tovalo::platform::shell
