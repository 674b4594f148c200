// The desktop shell on GTK4 and WebKitGTK 6.0: a GtkApplication that is
// unique on the D-Bus session bus, one window with one webview per label,
// the application's pages served from the embedded bundle on the "tovalo"
// scheme, IPC and page events through a script message handler that only the
// top-level frame of an application page can reach, and events to pages by
// calling a bridge function with the payload as an argument.
//
// Internal to platform/shell/gtk (includes GTK and WebKit); the rest of the
// program sees platform::shell::Shell and run_desktop_shell.
#pragma once

#include "platform/shell/desktop_shell.hpp"
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell::services {
class AssetScope;
class PageFetches;
class ServiceRouter;
} // namespace tovalo::platform::shell::services

namespace tovalo::platform::shell::gtk {

class GtkShell;

// What a GTK, WebKit or GIO callback holds of the shell. A webview, its
// content manager and the engine context can outlive the shell that made them
// (WebKit keeps a view alive while a navigation or a call into its page is
// under way, and later shells of the process run the same main loop), so a
// callback reaches the shell through a weak pointer and does nothing once it
// is gone: a raw pointer there was a use after free.
struct ShellLink {
    std::weak_ptr<GtkShell> shell;
    std::string label;
};
// Frees a ShellLink given as signal data.
void free_shell_link(gpointer data, GClosure* closure);
// For WebKit's and GLib's GDestroyNotify.
void delete_shell_link(gpointer data);

// One top-level window and its webview. The GTK objects are touched on the
// main thread only; calls from other threads are carried there and waited for
// (bounded). Always owned by a shared_ptr: a call carried to the main thread
// holds it weakly, since the caller may stop waiting and let it go.
class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(GtkShell* shell, std::string label);

    std::string label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;
    Result<void> set_background_color(Rgba color) override;
    Result<WindowTheme> theme() const override;
    Result<void> close() override;

    // Main thread only.
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }
    void attach(GtkWindow* window);
    // The window's page, with the background colour set so far.
    void attach_web_view(WebKitWebView* web_view);
    void detach();

private:
    Result<GtkWindow*> live_window() const;

    GtkShell* shell_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    std::optional<GdkRGBA> background_;
};

// How a window is made (the main window from the context, session windows
// from the page's request).
struct WindowSpec {
    std::string label;
    std::string page = "index.html";
    std::string title;
    int width = 1200, height = 800;
    int min_width = 0, min_height = 0;
    bool visible = true;
    bool maximized = false;
    bool resizable = true;
    bool decorations = true;
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(DesktopShellSetup setup);
    ~GtkShell() override;

    // Shell
    std::shared_ptr<Window> get_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    void request_exit(int code) override;
    void request_restart() override;
    void exit_begun() override;
    void exit_cancelled() override;
    void give_up_single_instance_name() override;
    Result<void> show_notification(std::string_view title, std::string_view body) override;
    Result<void> open_file_with_default_application(const std::filesystem::path& path) override;
    Result<void> open_url_with_default_application(std::string_view url) override;
    std::vector<std::string> preferred_locales() const override;
    const AppDirectories& directories() const override { return directories_; }
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        adopt_resolved_local_data(directories_, folder);
    }
    // A foreign page over part of a window (child_view.cpp).
    Result<std::unique_ptr<ChildView>> create_child_view(std::string_view owner_label, std::string_view label,
                                                         std::string_view url, ChildViewBounds bounds,
                                                         ChildViewHandlers handlers) override;

    // Runs the application until its loop ends; the process exit status.
    int run(std::vector<std::string> args);

    // Main thread only.
    Result<std::shared_ptr<GtkShellWindow>> create_window(const WindowSpec& spec);
    // A link for callbacks (see ShellLink); main thread, while the shell runs.
    ShellLink* new_link(std::string label = {});
    std::shared_ptr<GtkShellWindow> find_window(std::string_view label) const;
    const std::string& app_id() const { return setup_.context.identifier; }

    // Signal entry points (main thread).
    void on_command_line(GApplicationCommandLine* command_line);
    void on_startup();
    bool on_close_request(const std::string& label);
    void on_window_destroyed(const std::string& label);
    void on_ipc_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(const std::string& label, WebKitWebView* web_view, WebKitLoadEvent event);
    void on_app_scheme_request(WebKitURISchemeRequest* request);
    void on_custom_scheme_request(const SchemeHandler* handler, WebKitURISchemeRequest* request);
    void on_asset_request(WebKitURISchemeRequest* request);
    void on_termination_signal(int signal);

protected:
    Result<void> deliver_to_windows(std::string_view label, std::string_view event,
                                    std::string_view payload_json) override;

private:
    // A window without its page, not yet shown, and the page put into it.
    Result<std::shared_ptr<GtkShellWindow>> create_bare_window(const WindowSpec& spec);
    void show_page(GtkShellWindow& window, const std::string& page);
    WebKitWebView* create_web_view(const std::string& label);
    // The pages' network session, made by its first caller.
    WebKitNetworkSession* network_session();
    void handle_exit_request(std::optional<int> code, bool from_termination_signal = false);
    void perform_exit(std::optional<int> code);
    void focus_main_after_second_launch(std::vector<std::string> args, std::string cwd);
    // A launch's command line, handed to this program.
    void hand_launch_to_this_program(GApplicationCommandLine* command_line);
    // Answers the launches that waited for the exit's outcome: start again,
    // or handed to this program.
    void answer_waiting_launches(bool start_again);
    // Runs `step` on the main thread before it returns (bounded, as
    // run_on_main_thread); `what` names it in the warning of a time-out.
    void on_main_thread_now(std::string_view what, void (GtkShell::*step)());
    void hold_launches();
    void release_launches();
    void handle_invoke(const std::string& label, const nlohmann::json& message, WebKitScriptMessageReply* reply,
                       JSCContext* context);
    void handle_page_emit(const std::string& label, const nlohmann::json& message, WebKitScriptMessageReply* reply,
                          JSCContext* context);
    void handle_window_create(const std::string& label, const nlohmann::json& message,
                              WebKitScriptMessageReply* reply, JSCContext* context);
    // Shell services (shell_services.cpp).
    void install_services();
    void register_asset_scheme(WebKitSecurityManager* security);
    void handle_service(const std::string& label, const nlohmann::json& message, WebKitScriptMessageReply* reply,
                        JSCContext* context);
    bool window_may_create_windows(std::string_view label) const;
    void call_page_event(WebKitWebView* web_view, const std::string& event, const std::string& payload_json);
    void release_single_instance_name();
    void start_replacement_process();
    // SIGTERM, SIGINT and SIGHUP reach the loop as exit requests once the
    // set-up hook has accepted the start; before that they end the program.
    void watch_termination_signals();
    void unwatch_termination_signals();

    DesktopShellSetup setup_;
    AppDirectories directories_;
    std::string content_security_policy_;
    std::vector<std::string> args_;

    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitNetworkSession* network_session_ = nullptr;
    // The child views' engine: a context without the application's schemes
    // and a network session with storage of its own; made for the first one.
    WebKitWebContext* child_context_ = nullptr;
    WebKitNetworkSession* child_session_ = nullptr;
    void prepare_child_views();

    std::shared_ptr<services::ServiceRouter> services_;
    std::shared_ptr<services::PageFetches> page_fetches_;
    std::shared_ptr<const services::AssetScope> asset_scope_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;

    // Whether the application sent a desktop notification (main thread).
    bool sent_notification_ = false;
    bool primary_started_ = false;
    bool held_ = false;
    bool exiting_ = false;
    bool restart_ = false;
    // The single-instance name was given up: a launch that still reached
    // this program is told that it is leaving (main thread).
    bool name_given_up_ = false;
    // An exit that may yet be cancelled is under way: a launch waits for its
    // outcome in waiting_launches_, each holding one reference, since GLib
    // answers a launch only once its command line is let go (main thread).
    bool exit_undecided_ = false;
    std::vector<GApplicationCommandLine*> waiting_launches_;
    int exit_status_ = 0;
    std::vector<guint> termination_signal_sources_;
};

// Runs `fn` on the GTK main thread and waits for it (at most
// main_thread_wait(), 5 seconds); runs it at once when called there. After a
// time-out `fn` still runs once the main thread gets to it.
Result<void> run_on_main_thread(std::function<Result<void>()> fn);
std::chrono::milliseconds main_thread_wait();
#ifdef TOVALO_TEST_SEAMS
// The windowed tests' helpers (tests/platform/shell/gtk/testing.hpp) reach the
// shell through these; the program has none of them.
// A short bound keeps stall tests quick.
void set_main_thread_wait_for_tests(std::chrono::milliseconds wait);
// Called at the steps of the start, on the main thread: "startup" (the
// application starts up), "accepted" (the set-up hook has accepted the
// start, before the termination signals are watched) and, in a launch that
// found the single-instance name taken, "remote" (before it hands its
// command line over).
void set_start_step_observer_for_tests(std::function<void(std::string_view step)> observer);
// Called in a restarting process just before it starts the new one.
void set_restart_spawn_observer_for_tests(std::function<void()> observer);
// Put in place of the desktop's URL handler (empty: the desktop's again).
void set_url_opener_for_tests(std::function<Result<void>(const std::string& url)> opener);
// The open dialogs shown now, oldest first. Main thread only.
std::vector<GtkFileChooserNative*> open_dialogs_for_tests();
#endif
// Queues `fn` for the GTK main thread and returns at once.
void post_to_main_thread(std::function<void()> fn);

} // namespace tovalo::platform::shell::gtk
