// The desktop shell as the application sees it, without GTK: windows looked up
// by label, events to every window or to one label (inherited from AppHandle),
// IPC calls with an answer handle, and close and exit requests that the
// application may prevent. The GTK4/WebKitGTK shell (platform/shell/gtk)
// implements it; tests use FakeShell (tests/support).
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {

// A restart asked through Shell::request_restart comes back to the exit
// handler as an exit request carrying this code.
inline constexpr int kRestartExitCode = 2147483647;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSessionWindowPrefix = "session-";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

enum class WindowTheme { Light, Dark };

// One top-level window with its webview (the shell keeps one webview per
// window, both under the same label).
class Window {
public:
    virtual ~Window();

    virtual std::string label() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    // Colour of the window and of its webview (shown before the page paints).
    virtual Result<void> set_background_color(Rgba color) = 0;
    virtual Result<WindowTheme> theme() const = 0;
    // Asks the window to close; this goes through the close handler like a
    // close by the user.
    virtual Result<void> close() = 0;
};

// Handed to the close handler: preventing it keeps the window open.
class CloseRequest {
public:
    void prevent() { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    bool prevented_ = false;
};

// Handed to the exit handler with the requested code (absent when the user or
// the system asked, kRestartExitCode for a restart): preventing it keeps the
// run loop going.
class ExitRequest {
public:
    explicit ExitRequest(std::optional<int> code, bool from_termination_signal = false)
        : code_(code), from_termination_signal_(from_termination_signal) {}
    std::optional<int> code() const { return code_; }
    bool is_restart() const { return code_ == kRestartExitCode; }
    // The system asked the program to end (SIGTERM, SIGINT, SIGHUP).
    bool from_termination_signal() const { return from_termination_signal_; }
    void prevent() { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    std::optional<int> code_;
    bool from_termination_signal_ = false;
    bool prevented_ = false;
};

// ---------------------------------------------------------------------------
// Child views: a web view placed over part of a window, showing a foreign page
// with no bridge, no IPC and no shell services.

// Logical (device-independent) units within the owner window's content.
struct ChildViewBounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// What the child view reports, called on the UI thread. The view never opens
// a window and never downloads: those requests are refused after the handler
// has heard them.
struct ChildViewHandlers {
    // Before every navigation of the view; false keeps the current page.
    std::function<bool(std::string_view uri)> allow_navigation;
    // The page asked for a new window.
    std::function<void(std::string_view uri)> new_window_requested;
    std::function<void(std::string_view title)> title_changed;
    std::function<void()> load_started;
    std::function<void()> load_finished;
    std::function<void(std::string_view uri)> download_requested;
};

// One entry of the view's back-forward history, oldest first.
struct ChildViewHistoryEntry {
    std::string uri;
    bool current = false;
};

// One child view; used on the UI thread only. Dropping it removes the view.
class ChildView {
public:
    virtual ~ChildView();
    virtual Result<void> set_bounds(ChildViewBounds bounds) = 0;
    virtual Result<void> load_url(std::string_view url) = 0;
    virtual Result<void> reload() = 0;
    virtual Result<std::string> current_url() const = 0;
    virtual Result<std::vector<ChildViewHistoryEntry>> history() const = 0;
    // One step through the history, as the browser's own back and forward.
    virtual Result<void> go_back() = 0;
    virtual Result<void> go_forward() = 0;
};

// ---------------------------------------------------------------------------
// IPC calls from the pages

// The answer of one call: the JSON text of the result (ok) or of the error.
struct IpcAnswer {
    bool ok = false;
    std::string json; // one JSON value as text

    static IpcAnswer resolved(const nlohmann::json& value);
    static IpcAnswer resolved_raw(std::string json_text);
    static IpcAnswer rejected(const nlohmann::json& value);
    static IpcAnswer rejected_raw(std::string json_text);
    // Rejects with a plain JSON string.
    static IpcAnswer rejected_message(std::string_view message);
};

// Answers one IPC call exactly once. Copies share one call: the first
// answer wins and later ones are ignored (and reported as false). When the
// last copy goes away unanswered, the call is rejected with
// "IPC call `{command}` was dropped without an answer", so the page never
// waits forever.
class IpcResponder {
public:
    // `sink` is called exactly once, from whichever thread answers.
    using Sink = std::function<void(IpcAnswer answer)>;

    IpcResponder() = default; // answers nothing; for calls made up in tests
    IpcResponder(std::string command, Sink sink);

    bool answer(IpcAnswer answer) const;
    bool resolve(const nlohmann::json& value) const;
    bool resolve_raw(std::string json_text) const;
    bool reject(const nlohmann::json& value) const;
    bool reject_raw(std::string json_text) const;
    bool reject_message(std::string_view message) const;

    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct IpcJsonBody {
    std::string json; // the arguments object as text; decoded only by the command's body
};
struct IpcRawBody {
    std::vector<std::uint8_t> bytes;
};
using IpcBody = std::variant<IpcJsonBody, IpcRawBody>;

using IpcHeaders = std::vector<std::pair<std::string, std::string>>;

// First header with this name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const IpcHeaders& headers, std::string_view name);

struct IpcCall {
    std::string command;
    // The label of the calling webview, filled in by the shell from the
    // webview the message arrived on; never read from the page's message.
    std::string window_label;
    IpcBody body = IpcJsonBody{"{}"};
    IpcHeaders headers;
    IpcResponder responder;

    // First header with this name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// ---------------------------------------------------------------------------
// The shell

class Shell;

// What the application installs into the shell before the run loop starts.
struct ShellHandlers {
    // A window asks to close (the user or Window::close()).
    std::function<void(const std::shared_ptr<Window>& window, CloseRequest& request)> on_close_requested;
    // The run loop is asked to end (exit, restart, last window closed, quit,
    // a first termination signal).
    std::function<void(const std::shared_ptr<Shell>& shell, ExitRequest& request)> on_exit_requested;
    // A termination signal (SIGTERM, SIGINT, SIGHUP) arrived again after the
    // first one was handed over as an exit request: the program is to stop
    // what it must and end without waiting for anything else. Without this
    // handler the run loop ends at once.
    std::function<void(const std::shared_ptr<Shell>& shell, int signal)> on_forced_exit_requested;
    // Every IPC call of the pages, after the shell filled in the caller's label.
    std::function<void(const std::shared_ptr<Shell>& shell, IpcCall call)> on_ipc_call;
};

class Shell : public AppHandle {
public:
    ~Shell() override;

    // Windows by label; nullptr when no window has that label.
    virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;

    // Ends the run loop with `code`; the exit handler sees the request first
    // and may prevent it.
    virtual void request_exit(int code) = 0;
    // Ends the run loop and starts the program again with the same arguments;
    // the exit handler sees it as an exit request with kRestartExitCode.
    virtual void request_restart() = 0;

    // An exit has begun that may yet be cancelled (the page's save decides):
    // a launch from now on waits for the outcome instead of being handed to a
    // program that may be gone before it shows its window. Shells without a
    // single-instance name do nothing here and in the two calls below.
    virtual void exit_begun() {}
    // The exit begun was cancelled: the launches that waited are handed to
    // this program, as are those from now on.
    virtual void exit_cancelled() {}
    // The program is leaving for certain: a launch from now on, and one that
    // waited, is not handed to it but starts as the program itself. Given up
    // once, the name stays so.
    virtual void give_up_single_instance_name() {}

    // A desktop notification; the shell may drop it when notifications are off.
    virtual Result<void> show_notification(std::string_view title, std::string_view body) = 0;
    // The operating system's preferred locales, first one first ("de-DE", "en_US").
    virtual std::vector<std::string> preferred_locales() const = 0;
    // Opens a local file with the desktop's default application for it.
    virtual Result<void> open_file_with_default_application(const std::filesystem::path& path) = 0;
    // Hands a URL to the desktop's default handler for its scheme (the
    // browser for http and https), for the program's own use; callers check
    // the URL first.
    virtual Result<void> open_url_with_default_application(std::string_view url) = 0;

    // A child view over the window `owner_label`, loading `url`; on the UI
    // thread. Shells without child views answer a shell error.
    virtual Result<std::unique_ptr<ChildView>> create_child_view(std::string_view owner_label, std::string_view label,
                                                                 std::string_view url, ChildViewBounds bounds,
                                                                 ChildViewHandlers handlers);

    void install_handlers(ShellHandlers handlers);

    // A window and its webview are gone: closed, or destroyed as the run loop
    // ends. Each listener hears the window's label once, on the thread that
    // destroyed it (the GTK main thread in the real shell); a window created
    // later under the same label is a new window. A listener may unlisten
    // (itself included) while it is being called.
    using WindowDestroyedListener = std::function<void(std::string_view label)>;
    ListenerId listen_window_destroyed(WindowDestroyedListener listener);
    void unlisten_window_destroyed(ListenerId id);
    // The page of a window can answer no more: its web process ended (the
    // window stays, blank) or the window is gone. Heard as above, each time.
    ListenerId listen_page_ended(WindowDestroyedListener listener);
    void unlisten_page_ended(ListenerId id);
    // Whether the web process of the page of window `label` has ended while
    // the window stays.
    bool page_ended(std::string_view label) const;

    // For shell implementations: run the installed handlers. Each returns
    // whether the request was prevented; without a handler nothing is prevented.
    bool dispatch_close_requested(const std::shared_ptr<Window>& window);
    bool dispatch_exit_requested(std::optional<int> code, bool from_termination_signal = false);
    // For shell implementations, on the thread that runs the loop: a
    // termination signal arrived (never called from the signal handler
    // itself). The first one is an exit request without a code, as when the
    // system asks: the shell runs it as one (ExitRequest). Every later one
    // goes to on_forced_exit_requested (Handled), or, without that handler,
    // the shell ends its loop at once (ExitNow).
    enum class TerminationSignalAction { ExitRequest, Handled, ExitNow };
    TerminationSignalAction dispatch_termination_signal(int signal);
    // Without a handler the call is rejected as an unknown command.
    void dispatch_ipc_call(IpcCall call);
    // An event that the page of window `source_label` emitted: goes to the
    // in-process listeners only, which learn the label through listen_with_source.
    void deliver_page_event(std::string_view source_label, std::string_view event, std::string_view payload_json);
    // For shell implementations: after the window `label` was destroyed.
    void notify_window_destroyed(std::string_view label);
    // For shell implementations: the web process of the page of window `label` ended.
    void notify_page_ended(std::string_view label);

    std::shared_ptr<Shell> shared_shell() { return std::static_pointer_cast<Shell>(shared_from_this()); }

private:
    mutable std::mutex handlers_mutex_;
    std::shared_ptr<const ShellHandlers> handlers_;
    std::atomic<int> termination_signals_{0};
    std::shared_ptr<const ShellHandlers> handlers() const;

    // Listeners of one kind of window event, by id.
    class LabelListeners {
    public:
        ListenerId listen(WindowDestroyedListener listener);
        void unlisten(ListenerId id);
        void notify(std::string_view label);

    private:
        std::mutex mutex_;
        std::vector<std::pair<ListenerId, std::shared_ptr<const WindowDestroyedListener>>> listeners_;
        ListenerId next_id_ = 1;
    };
    LabelListeners destroyed_listeners_;
    LabelListeners page_ended_listeners_;
    mutable std::mutex ended_pages_mutex_;
    std::set<std::string, std::less<>> ended_pages_;
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal {n}".
std::string termination_signal_name(int signal);

// True when a window with `label` is a session window ("session-*").
bool is_session_window_label(std::string_view label);

} // namespace tovalo::platform::shell
