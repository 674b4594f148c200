#include "platform/shell/gtk/gtk_shell.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/gtk/bridge_replies.hpp"
#include "platform/shell/gtk/color_scheme.hpp"
#include "platform/shell/gtk/embedded_assets.hpp"
#include "platform/shell/gtk/guarded.hpp"
#include "platform/shell/gtk/status_notifier.hpp"
#include "platform/shell/gtk/web_origin.hpp"
#include "platform/shell/gtk/web_view_construction.hpp"
#include "platform/shell/main_thread.hpp"

#include <filesystem>
#include <system_error>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <type_traits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace tovalo::platform::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "tovalo::platform::shell::gtk";
constexpr const char* kBridgeWorld = "tovalo-bridge";
constexpr const char* kIpcHandlerName = "tovaloIpc";
constexpr int kDbusCallTimeoutMs = 2000;
// The answer to a launch handed to a program that is leaving: start again
// (EX_TEMPFAIL, which no launch that ran the program ends with).
constexpr int kLeavingHandOverStatus = 75;

// Holds `object` (one reference) for the rest of the process.
void keep_until_exit(GObject* object) {
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<GObject*>();
    std::lock_guard lock(kept_mutex);
    kept->push_back(object);
}

// A scheme request that reached an engine context after its shell ended.
void refuse_request_of_ended_shell(WebKitURISchemeRequest* request) {
    finish_with_text(request, 503, "Service Unavailable", "The application has ended.");
}

// Whether a process owns `name` on the session bus now; also when the bus
// cannot tell.
bool single_instance_name_owned(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        LOG_WARN(kLogTarget, "Could not reach the session bus: {}", g_error_text(error));
        return true;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kDbusCallTimeoutMs,
                                                  nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        LOG_WARN(kLogTarget, "Could not ask the session bus who holds the single-instance name: {}",
                 g_error_text(error));
        return true;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

gboolean run_posted(gpointer data) {
    guarded("Work posted to the main thread", [data] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

std::vector<std::string> read_own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

bool is_valid_session_label(std::string_view label) {
    if (!is_session_window_label(label) || label.size() == kSessionWindowPrefix.size() || label.size() > 128) {
        return false;
    }
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == ':' || c == '.';
        if (!ok) return false;
    }
    return true;
}

} // namespace

void free_shell_link(gpointer data, GClosure*) { delete static_cast<ShellLink*>(data); }

void delete_shell_link(gpointer data) { delete static_cast<ShellLink*>(data); }

// ---------------------------------------------------------------------------
// Main-thread helpers

void post_to_main_thread(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

namespace {

std::atomic<std::int64_t> g_main_thread_wait_ms{std::chrono::milliseconds(kMainThreadAnswerWait).count()};

// The caller may give up before the main thread gets to the call, and the
// call still runs later; so it keeps its result here, shared with the
// caller, and owns its function, never touching the caller's frame.
template <class T>
struct MainThreadAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> result;
};

template <class T>
Result<T> query_on_main_thread(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    auto answer = std::make_shared<MainThreadAnswer<T>>();
    post_to_main_thread([answer, fn = std::move(fn)] {
        Result<T> result = fn();
        std::lock_guard lock(answer->mutex);
        answer->result.emplace(std::move(result));
        answer->ready.notify_all();
    });
    const auto wait = main_thread_wait();
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, wait, [&] { return answer->result.has_value(); })) {
        return Err(main_thread_did_not_answer(wait));
    }
    return std::move(*answer->result);
}

// The posted call holds the window weakly: when its caller stopped waiting
// and the window went away meanwhile, it finds the window gone instead of
// freed memory.
template <class T, class Self, class Fn>
Result<T> query_window(Self* self, Fn fn) {
    return query_on_main_thread<T>([weak = self->weak_from_this(), label = self->label(), fn = std::move(fn)]()
                                       -> Result<T> {
        auto window = weak.lock();
        if (!window) return Err(AppError::shell_error(fmt::format("window `{}` is closed", label)));
        return fn(*window);
    });
}

} // namespace

std::chrono::milliseconds main_thread_wait() { return std::chrono::milliseconds(g_main_thread_wait_ms.load()); }

#ifdef TOVALO_TEST_SEAMS
void set_main_thread_wait_for_tests(std::chrono::milliseconds wait) { g_main_thread_wait_ms.store(wait.count()); }
#endif

Result<void> run_on_main_thread(std::function<Result<void>()> fn) {
    return query_on_main_thread<void>(std::move(fn));
}

// ---------------------------------------------------------------------------
// GtkShellWindow

GtkShellWindow::GtkShellWindow(GtkShell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}

void GtkShellWindow::attach(GtkWindow* window) { window_ = window; }

void GtkShellWindow::attach_web_view(WebKitWebView* web_view) {
    web_view_ = web_view;
    if (background_) webkit_web_view_set_background_color(web_view_, &*background_);
}

void GtkShellWindow::detach() {
    window_ = nullptr;
    web_view_ = nullptr;
    if (css_) {
        g_object_unref(css_);
        css_ = nullptr;
    }
}

Result<GtkWindow*> GtkShellWindow::live_window() const {
    if (!window_) return Err(AppError::shell_error(fmt::format("window `{}` is closed", label_)));
    return window_;
}

Result<void> GtkShellWindow::show() {
    return query_window<void>(this, [](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        gtk_widget_set_visible(GTK_WIDGET(w), TRUE);
        return {};
    });
}

Result<void> GtkShellWindow::hide() {
    return query_window<void>(this, [](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        gtk_widget_set_visible(GTK_WIDGET(w), FALSE);
        return {};
    });
}

Result<void> GtkShellWindow::unminimize() {
    return query_window<void>(this, [](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        gtk_window_unminimize(w);
        return {};
    });
}

Result<void> GtkShellWindow::set_focus() {
    return query_window<void>(this, [](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        gtk_window_present(w);
        if (self.web_view_) gtk_widget_grab_focus(GTK_WIDGET(self.web_view_));
        return {};
    });
}

Result<bool> GtkShellWindow::is_visible() const {
    return query_window<bool>(this, [](const GtkShellWindow& self) -> Result<bool> {
        GtkWindow* w = TRY(self.live_window());
        return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
    });
}

Result<bool> GtkShellWindow::is_minimized() const {
    return query_window<bool>(this, [](const GtkShellWindow& self) -> Result<bool> {
        GtkWindow* w = TRY(self.live_window());
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
        if (!surface || !GDK_IS_TOPLEVEL(surface)) return false;
        return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    });
}

Result<void> GtkShellWindow::set_background_color(Rgba color) {
    return query_window<void>(this, [color](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        GdkRGBA rgba{color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f};
        // Kept for the web view, which a window of the start gets only once
        // the set-up hook has accepted it.
        self.background_ = rgba;
        if (self.web_view_) webkit_web_view_set_background_color(self.web_view_, &rgba);
        if (!self.css_) {
            self.css_ = gtk_css_provider_new();
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                           GTK_STYLE_PROVIDER(self.css_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", color.r, color.g,
                                      color.b, color.a / 255.0);
        gtk_css_provider_load_from_data(self.css_, css.c_str(), -1);
        return {};
    });
}

Result<WindowTheme> GtkShellWindow::theme() const {
    // The desktop's stated preference first; asked before the hop, so a slow
    // portal holds only the caller.
    const auto preferred = portal_color_scheme();
    return query_window<WindowTheme>(this, [preferred](const GtkShellWindow& self) -> Result<WindowTheme> {
        TRY(self.live_window());
        if (preferred) return *preferred;
        gboolean dark = FALSE;
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        }
        return dark ? WindowTheme::Dark : WindowTheme::Light;
    });
}

Result<void> GtkShellWindow::close() {
    return query_window<void>(this, [](GtkShellWindow& self) -> Result<void> {
        GtkWindow* w = TRY(self.live_window());
        // Goes through close-request, so the close handler decides as for the user.
        gtk_window_close(w);
        return {};
    });
}

// ---------------------------------------------------------------------------
// GtkShell

GtkShell::GtkShell(DesktopShellSetup setup) : setup_(std::move(setup)) {
    directories_ = resolve_app_directories(setup_.context.identifier);
    content_security_policy_ = setup_.context.content_security_policy.empty()
                                   ? default_content_security_policy()
                                   : setup_.context.content_security_policy;
}

GtkShell::~GtkShell() {
    if (app_) g_signal_handlers_disconnect_by_data(app_, this);
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, window] : windows_) window->detach();
        windows_.clear();
    }
    if (child_session_) g_object_unref(child_session_);
    if (child_context_) g_object_unref(child_context_);
    if (network_session_) g_object_unref(network_session_);
    if (web_context_) g_object_unref(web_context_);
    // An application that sent a notification is kept until the process ends.
    // GLib's freedesktop notification backend (2.74) holds each notification
    // it sent, and each notification holds the backend: once the application
    // is gone the notifications alone keep the backend, and when the
    // notification server then leaves the bus GLib frees them from within the
    // backend's own dispose, which frees them again, without end, until the
    // stack overflows (SIGSEGV). With the application alive the backend never
    // depends on its notifications alone.
    if (app_ && sent_notification_) {
        keep_until_exit(G_OBJECT(app_));
    } else if (app_) {
        g_object_unref(app_);
    }
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) const { return find_window(label); }

ShellLink* GtkShell::new_link(std::string label) {
    return new ShellLink{std::static_pointer_cast<GtkShell>(shared_from_this()), std::move(label)};
}

std::shared_ptr<GtkShellWindow> GtkShell::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> GtkShell::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
}

void GtkShell::request_exit(int code) {
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    post_to_main_thread([self, code] { self->handle_exit_request(code); });
}

void GtkShell::request_restart() {
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    post_to_main_thread([self] { self->handle_exit_request(kRestartExitCode); });
}

Result<void> GtkShell::show_notification(std::string_view title, std::string_view body) {
    std::string t(title), b(body);
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    return run_on_main_thread([self, t, b]() -> Result<void> {
        if (!self->app_) return Err(AppError::shell_error("the application is not running"));
        GNotification* notification = g_notification_new(t.c_str());
        g_notification_set_body(notification, b.c_str());
        self->sent_notification_ = true;
        g_application_send_notification(G_APPLICATION(self->app_), nullptr, notification);
        g_object_unref(notification);
        return {};
    });
}

Result<void> GtkShell::open_file_with_default_application(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "cannot make a file URI";
        if (error) g_error_free(error);
        return Err(AppError::shell_error(message));
    }
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        std::string message = error ? error->message : "no application could open the file";
        if (error) g_error_free(error);
        return Err(AppError::shell_error(message));
    }
    return {};
}

Result<void> GtkShell::open_url_with_default_application(std::string_view url) {
    const std::string uri(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no application could open the URL";
        if (error) g_error_free(error);
        return Err(AppError::shell_error(message));
    }
    return {};
}

std::vector<std::string> GtkShell::preferred_locales() const {
    std::vector<std::string> locales;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string value(*name);
        if (value == "C" || value == "POSIX" || value.starts_with("C.")) continue;
        if (auto dot = value.find_first_of(".@"); dot != std::string::npos) value.resize(dot);
        if (value.empty()) continue;
        if (std::find(locales.begin(), locales.end(), value) == locales.end()) locales.push_back(value);
    }
    return locales;
}

// -- running -----------------------------------------------------------------

namespace {
// A step of the start reached (test builds tell their observer).
void reach_start_step(std::string_view step);
} // namespace

int GtkShell::run(std::vector<std::string> args) {
    args_ = std::move(args);
    install_handlers(setup_.handlers);

    // Without a display GTK would end the process with a status of its own.
    if (!gtk_init_check()) {
        std::fprintf(stderr, "running the application failed: the display cannot be opened\n");
        return 101;
    }
    app_ = gtk_application_new(setup_.context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect_swapped(app_, "startup", G_CALLBACK(+[](GtkShell* self) { guarded("Start-up", [self] { self->on_startup(); }); }), this);
    g_signal_connect(app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, GtkShell* self) -> int {
                         guarded("The command line", [&] { self->on_command_line(line); });
                         // GLib makes what this returns the launch's status:
                         // the status the shell set is the one it returns.
                         return g_application_command_line_get_exit_status(line);
                     }),
                     this);

    // GApplication would parse options of its own ("--help"); the program's
    // arguments are passed on untouched through the command line object.
    std::vector<char*> argv;
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    set_main_thread_poster(post_to_main_thread);
    // The registration is the run's own first step, taken here to learn
    // whether this launch hands over to a program already running. With the
    // program's name set and the main context held, as the run has them for
    // the start-up the registration runs; one that fails is left to the run,
    // which says why.
    if (!g_get_prgname() && !args_.empty()) {
        gchar* name = g_path_get_basename(args_.front().c_str());
        g_set_prgname(name);
        g_free(name);
    }
    GMainContext* context = g_main_context_default();
    const bool acquired = g_main_context_acquire(context);
    const bool hands_over =
        g_application_register(G_APPLICATION(app_), nullptr, nullptr) && g_application_get_is_remote(G_APPLICATION(app_));
    if (hands_over) reach_start_step("remote");
    const int status = g_application_run(G_APPLICATION(app_), int(argv.size() - 1), argv.data());
    if (acquired) g_main_context_release(context);
    unwatch_termination_signals();
    set_main_thread_poster({});
    if (auto tray = try_state<TrayHost>()) take_down_status_notifier_host(*tray);

    // The single-instance name was given up before the loop ended (see
    // perform_exit), so the new process becomes the primary instance.
    if (restart_) start_replacement_process();
    // A launch handed to a program that was leaving: that one has given up
    // the name before it answered, so the launch started again becomes the
    // program (or hands over to one that is not leaving).
    if (!primary_started_ && status == kLeavingHandOverStatus) {
        LOG_INFO(kLogTarget, "The running Tovalo is leaving; starting again");
        start_replacement_process();
        return 0;
    }
    // A launch that found the name taken and, when it handed its command line
    // over, nobody there (the program that held it gave it up meanwhile, as
    // one that is leaving does): started again, it becomes the program (or
    // hands over to one that took the name since). A program that answered
    // keeps its name, so its launch is not started again.
    if (hands_over && status != 0 && !single_instance_name_owned(setup_.context.identifier)) {
        LOG_INFO(kLogTarget, "The running Tovalo gave up its name before this launch reached it; starting again");
        start_replacement_process();
        return 0;
    }
    if (status != 0) return status;
    return exit_status_;
}

namespace {

struct TerminationSignalLink {
    std::weak_ptr<GtkShell> shell;
    int signal;
};

} // namespace

void GtkShell::watch_termination_signals() {
    // GLib's handler only notes the signal; the callback runs on the main
    // loop, where the exit request is handled as any other.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto* link = new TerminationSignalLink{std::static_pointer_cast<GtkShell>(shared_from_this()), signal};
        termination_signal_sources_.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, signal,
            +[](gpointer data) -> gboolean {
                auto* link = static_cast<TerminationSignalLink*>(data);
                guarded("A termination signal", [link] {
                    if (auto shell = link->shell.lock()) shell->on_termination_signal(link->signal);
                });
                return G_SOURCE_CONTINUE;
            },
            link, +[](gpointer data) { delete static_cast<TerminationSignalLink*>(data); }));
    }
}

void GtkShell::unwatch_termination_signals() {
    // With its last source gone GLib gives each signal its default action back.
    for (const guint source : termination_signal_sources_) g_source_remove(source);
    termination_signal_sources_.clear();
}

void GtkShell::on_termination_signal(int signal) {
    switch (dispatch_termination_signal(signal)) {
    case TerminationSignalAction::ExitRequest: handle_exit_request(std::nullopt, true); break;
    case TerminationSignalAction::ExitNow: perform_exit(std::nullopt); break;
    case TerminationSignalAction::Handled: break;
    }
}

void GtkShell::on_startup() {
    reach_start_step("startup");
    // Only the primary instance starts up: a second launch hands over and
    // ends without building anything of the application.
    if (setup_.register_state) setup_.register_state(*this);
    manage<TrayHost>(make_status_notifier_host(setup_.context.identifier));
    install_services();
    web_context_ = webkit_web_context_new();

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAppScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            guarded("A page asset request", [&] {
                if (auto shell = static_cast<ShellLink*>(data)->shell.lock()) {
                    shell->on_app_scheme_request(request);
                } else {
                    refuse_request_of_ended_shell(request);
                }
            });
        },
        new_link(), delete_shell_link);

    register_asset_scheme(security);
    for (std::size_t index = 0; index < setup_.schemes.size(); ++index) {
        const auto& [scheme, handler] = setup_.schemes[index];
        if (!handler) continue;
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        // The documents fetch their own resources (scripts, data files) by URL.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        // The link names the handler by its place in the setup, which lives as long as the shell.
        webkit_web_context_register_uri_scheme(
            web_context_, scheme.c_str(),
            +[](WebKitURISchemeRequest* request, gpointer data) {
                auto* link = static_cast<ShellLink*>(data);
                guarded("A custom scheme request", [&] {
                    auto shell = link->shell.lock();
                    if (!shell) {
                        refuse_request_of_ended_shell(request);
                        return;
                    }
                    const auto& entry = shell->setup_.schemes[std::stoul(link->label)];
                    shell->on_custom_scheme_request(&entry.second, request);
                });
            },
            new_link(std::to_string(index)), delete_shell_link);
    }
}

void GtkShell::on_command_line(GApplicationCommandLine* command_line) {
    if (g_application_command_line_get_is_remote(command_line)) {
        if (name_given_up_) {
            // Sent before the name was given up: the launch is not lost in a
            // program that is leaving, it starts again itself.
            g_application_command_line_set_exit_status(command_line, kLeavingHandOverStatus);
            return;
        }
        if (exit_undecided_) {
            // Focused now, the launch would end with a window that the exit
            // then closes, and no program left.
            LOG_INFO(kLogTarget, "A launch came while the program may be leaving; it waits for the exit's outcome");
            waiting_launches_.push_back(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line)));
            return;
        }
        hand_launch_to_this_program(command_line);
        return;
    }
    if (primary_started_) return;
    primary_started_ = true;
    // Windows close and open while the program runs; only an exit ends it.
    g_application_hold(G_APPLICATION(app_));
    held_ = true;

    // The windows come first, for the hook to find; their pages (and with
    // them the web engine, which writes into the data folder) only once the
    // hook has accepted the start, so that a refused start leaves nothing of
    // the engine behind.
    std::vector<std::pair<std::shared_ptr<GtkShellWindow>, std::string>> pages;
    for (const auto& config : setup_.context.windows) {
        WindowSpec spec;
        spec.label = config.label;
        spec.page = config.page;
        spec.title = config.title;
        spec.width = int(config.width);
        spec.height = int(config.height);
        spec.min_width = int(config.min_width);
        spec.min_height = int(config.min_height);
        spec.visible = config.visible;
        spec.maximized = config.maximized;
        spec.resizable = config.resizable;
        spec.decorations = config.decorations;
        auto created = create_bare_window(spec);
        if (!created) {
            std::fprintf(stderr, "failed to create the window %s: %s\n", spec.label.c_str(),
                         created.error().to_string().c_str());
            exit_status_ = 101;
            perform_exit(101);
            return;
        }
        if (spec.visible) gtk_window_present((*created)->gtk_window());
        pages.emplace_back(std::move(*created), spec.page);
    }

    if (setup_.setup_hook) {
        auto hooked = setup_.setup_hook(std::static_pointer_cast<Shell>(shared_from_this()));
        if (!hooked) {
            std::fprintf(stderr, "%s\n", hooked.error().to_string().c_str());
            std::fflush(stderr);
            perform_exit(101);
            return;
        }
    }
    // Until here the loop has not run: GLib's handler would only note a
    // termination signal for a loop that the start (whose set-up hook waits
    // up to a minute for the database) keeps from running, and the program
    // would go on. So through the start a signal has its default action and
    // ends the program at once, as a kill, which the start is made to bear;
    // from here on the loop takes it as an exit request.
    reach_start_step("accepted");
    watch_termination_signals();
    // An exit the hook already went through, or a window gone meanwhile, gets no page.
    if (exiting_) return;
    for (auto& [window, page] : pages) {
        if (window->gtk_window()) show_page(*window, page);
    }
}

void GtkShell::hand_launch_to_this_program(GApplicationCommandLine* command_line) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    focus_main_after_second_launch(std::move(args), cwd ? cwd : "");
}

void GtkShell::answer_waiting_launches(bool start_again) {
    auto launches = std::exchange(waiting_launches_, {});
    for (GApplicationCommandLine* line : launches) {
        if (start_again) {
            g_application_command_line_set_exit_status(line, kLeavingHandOverStatus);
        } else {
            guarded("A launch that waited", [&] { hand_launch_to_this_program(line); });
        }
        // The last reference: GLib sends the launch its answer.
        g_object_unref(line);
    }
    if (launches.empty() || !app_) return;
    if (GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(app_)))
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

void GtkShell::focus_main_after_second_launch(std::vector<std::string> args, std::string cwd) {
    if (setup_.on_second_instance) {
        setup_.on_second_instance(std::static_pointer_cast<Shell>(shared_from_this()), std::move(args),
                                  std::move(cwd));
        return;
    }
    LOG_INFO(kLogTarget, "Another instance tried to launch. Focusing existing window.");
    if (auto main = find_window(kMainWindowLabel)) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

Result<std::shared_ptr<GtkShellWindow>> GtkShell::create_window(const WindowSpec& spec) {
    auto window = TRY(create_bare_window(spec));
    show_page(*window, spec.page);
    if (spec.visible) gtk_window_present(window->gtk_window());
    return window;
}

void GtkShell::show_page(GtkShellWindow& window, const std::string& page) {
    WebKitWebView* web_view = create_web_view(window.label());
    gtk_window_set_child(window.gtk_window(), GTK_WIDGET(web_view));
    window.attach_web_view(web_view);
    webkit_web_view_load_uri(web_view, app_page_url(page).c_str());
}

WebKitNetworkSession* GtkShell::network_session() {
    // The engine keeps its storage in the data folder and writes the salts of
    // its media keys and storage there as soon as a view of the session
    // exists: the session is made for the first page.
    if (!network_session_) {
        const auto data_dir = (directories_.data / "webview").string();
        const auto cache_dir = (directories_.cache / "webview").string();
        network_session_ = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
    }
    return network_session_;
}

Result<std::shared_ptr<GtkShellWindow>> GtkShell::create_bare_window(const WindowSpec& spec) {
    if (exiting_) return Err(AppError::shell_error("the application is exiting"));
    if (find_window(spec.label)) {
        return Err(AppError::shell_error(fmt::format("a window labelled `{}` already exists", spec.label)));
    }
    auto window = std::make_shared<GtkShellWindow>(this, spec.label);

    GtkWidget* widget = gtk_application_window_new(app_);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) gtk_widget_set_size_request(widget, spec.min_width, spec.min_height);
    gtk_window_set_resizable(gtk_window, spec.resizable);
    gtk_window_set_decorated(gtk_window, spec.decorations);
    if (spec.maximized) gtk_window_maximize(gtk_window);

    g_signal_connect_data(widget, "close-request",
                          G_CALLBACK(+[](GtkWindow*, ShellLink* link) -> gboolean {
                              // On failure the close goes ahead, as if nobody had asked to keep the window.
                              return guarded(
                                         "A close request",
                                         [&] {
                                             auto shell = link->shell.lock();
                                             return shell && shell->on_close_request(link->label);
                                         },
                                         false)
                                         ? TRUE
                                         : FALSE;
                          }),
                          new_link(spec.label), free_shell_link, GConnectFlags(0));
    g_signal_connect_data(widget, "destroy", G_CALLBACK(+[](GtkWidget*, ShellLink* link) {
                              guarded("A window's end", [&] {
                                  if (auto shell = link->shell.lock()) shell->on_window_destroyed(link->label);
                              });
                          }),
                          new_link(spec.label), free_shell_link, GConnectFlags(0));

    window->attach(gtk_window);
    {
        std::lock_guard lock(windows_mutex_);
        windows_.emplace(spec.label, window);
    }
    return window;
}

WebKitWebView* GtkShell::create_web_view(const std::string& label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow_pattern = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allow_pattern.c_str(), nullptr};

    const std::string main_world = bridge_script("main_world.js");
    WebKitUserScript* page_script =
        webkit_user_script_new(main_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);

    const std::string isolated_world = bridge_script("isolated_world.js");
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(isolated_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list,
                                         nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    // The handler exists only in the bridge's own world: page scripts of any
    // frame (an agent's document in an iframe included) cannot reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandlerName, kBridgeWorld);
    g_signal_connect_data(content, "script-message-with-reply-received::tovaloIpc",
                          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         ShellLink* link) -> gboolean {
                              guarded("A bridge message", [&] {
                                  if (auto shell = link->shell.lock()) {
                                      shell->on_ipc_message(link->label, value, reply);
                                  } else {
                                      reply_now(reply, jsc_value_get_context(value), false,
                                                "The application has ended.");
                                  }
                              });
                              return TRUE;
                          }),
                          new_link(label), free_shell_link, GConnectFlags(0));

    auto* web_view = construct_web_view(web_context_, network_session(), content);
    g_object_unref(content);

    g_signal_connect_data(
        web_view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       ShellLink* link) -> gboolean {
            // On failure the navigation is refused: the safe answer; a view
            // whose shell has ended goes nowhere.
            const bool decided = guarded(
                "A navigation decision",
                [&] {
                    auto shell = link->shell.lock();
                    if (!shell) {
                        webkit_policy_decision_ignore(decision);
                        return true;
                    }
                    return shell->on_decide_policy(decision, type);
                },
                false);
            return decided ? TRUE : FALSE;
        }),
        new_link(label), free_shell_link, GConnectFlags(0));
    g_signal_connect_data(web_view, "load-changed",
                          G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, ShellLink* link) {
                              guarded("A load change", [&] {
                                  if (auto shell = link->shell.lock()) shell->on_load_changed(link->label, view, event);
                              });
                          }),
                          new_link(label), free_shell_link, GConnectFlags(0));
    g_signal_connect(web_view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                         guarded("A load failure", [&] {
                             LOG_WARN(kLogTarget, "Loading {} failed: {}", uri ? uri : "(none)",
                                      error && error->message ? error->message : "unknown error");
                         });
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect_data(web_view, "web-process-terminated",
                          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, ShellLink* link) {
                              guarded("A web process end", [&] {
                                  LOG_ERROR(kLogTarget, "The web process of window {} ended ({})", link->label,
                                            int(reason));
                                  if (auto shell = link->shell.lock()) shell->notify_page_ended(link->label);
                              });
                          }),
                          new_link(label), free_shell_link, GConnectFlags(0));
    return web_view;
}

bool GtkShell::on_close_request(const std::string& label) {
    auto window = find_window(label);
    if (!window || exiting_) return false;
    return dispatch_close_requested(window);
}

void GtkShell::on_window_destroyed(const std::string& label) {
    std::shared_ptr<GtkShellWindow> window;
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        window = it->second;
        windows_.erase(it);
        none_left = windows_.empty();
    }
    window->detach();
    notify_window_destroyed(label);
    if (none_left && !exiting_) {
        auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
        post_to_main_thread([self] { self->handle_exit_request(std::nullopt); });
    }
}

void GtkShell::handle_exit_request(std::optional<int> code, bool from_termination_signal) {
    if (exiting_) return;
    if (dispatch_exit_requested(code, from_termination_signal)) return;
    perform_exit(code);
}

void GtkShell::perform_exit(std::optional<int> code) {
    if (exiting_) return;
    exiting_ = true;
    restart_ = code == kRestartExitCode;
    if (!restart_ && code) exit_status_ = *code;
    std::vector<std::shared_ptr<GtkShellWindow>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, window] : windows_) windows.push_back(window);
    }
    for (auto& window : windows) {
        if (GtkWindow* w = window->gtk_window()) gtk_window_destroy(w);
    }
    if (app_) {
        if (held_) g_application_release(G_APPLICATION(app_));
        held_ = false;
        // Only now is GApplication's bus connection certain to be alive: once
        // g_application_run returns it has been dropped, and the name would
        // stay taken until the bus noticed, so that a launch, or the new
        // process of a restart, could hand its command line to this one and
        // end with no program left. The launches that waited are answered
        // with it.
        release_single_instance_name();
        g_application_quit(G_APPLICATION(app_));
    }
}

void GtkShell::on_main_thread_now(std::string_view what, void (GtkShell::*step)()) {
    if (g_main_context_is_owner(g_main_context_default())) {
        (this->*step)();
        return;
    }
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    auto done = run_on_main_thread([self, step]() -> Result<void> {
        ((*self).*step)();
        return {};
    });
    if (!done) LOG_WARN(kLogTarget, "{} before the caller went on: {}", what, done.error().to_string());
}

void GtkShell::exit_begun() {
    // At once, on the main thread: a launch that the loop handles after the
    // caller returns must find the exit under way.
    on_main_thread_now("The launches were not held for the exit's outcome", &GtkShell::hold_launches);
}

void GtkShell::exit_cancelled() {
    on_main_thread_now("The waiting launches were not handed to the program", &GtkShell::release_launches);
}

void GtkShell::hold_launches() { exit_undecided_ = true; }

void GtkShell::release_launches() {
    exit_undecided_ = false;
    answer_waiting_launches(false);
}

void GtkShell::give_up_single_instance_name() {
    // GApplication's connection belongs to the main thread; after the loop the
    // name goes with the connection anyway. The caller goes on to stop the
    // services, so the name must be gone when this returns: a launch that
    // still found it would be handed to a program that no longer answers.
    on_main_thread_now("The single-instance name was not given up", &GtkShell::release_single_instance_name);
}

void GtkShell::release_single_instance_name() {
    if (name_given_up_) return;
    GDBusConnection* connection = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
    if (!connection) return;
    name_given_up_ = true;
    exit_undecided_ = false;
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", setup_.context.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kDbusCallTimeoutMs, nullptr, &error);
    if (result) {
        guint32 outcome = 0;
        g_variant_get(result, "(u)", &outcome);
        g_variant_unref(result);
        // 1: released; anything else means this process did not hold it.
        if (outcome != 1) LOG_WARN(kLogTarget, "The single-instance name was not ours to release ({})", outcome);
    } else {
        LOG_WARN(kLogTarget, "Could not release the single-instance name within 2 seconds: {}",
                 g_error_text(error));
    }
    // Make sure the release reached the bus before the new process asks for the name.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // Only now: started again, a launch finds the name free.
    answer_waiting_launches(true);
}

#ifdef TOVALO_TEST_SEAMS
namespace {
std::mutex g_restart_observer_mutex;
std::function<void()> g_restart_observer;
std::mutex g_start_step_observer_mutex;
std::function<void(std::string_view)> g_start_step_observer;
} // namespace

void set_start_step_observer_for_tests(std::function<void(std::string_view step)> observer) {
    std::lock_guard lock(g_start_step_observer_mutex);
    g_start_step_observer = std::move(observer);
}

namespace {
void reach_start_step(std::string_view step) {
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(g_start_step_observer_mutex);
        observer = g_start_step_observer;
    }
    if (observer) observer(step);
}
} // namespace
#else
namespace {
void reach_start_step(std::string_view) {}
} // namespace
#endif

#ifdef TOVALO_TEST_SEAMS

void set_restart_spawn_observer_for_tests(std::function<void()> observer) {
    std::lock_guard lock(g_restart_observer_mutex);
    g_restart_observer = std::move(observer);
}
#endif

void GtkShell::start_replacement_process() {
#ifdef TOVALO_TEST_SEAMS
    std::function<void()> observer;
    {
        std::lock_guard lock(g_restart_observer_mutex);
        observer = g_restart_observer;
    }
    if (observer) observer();
#endif
    std::vector<std::string> args = args_.empty() ? read_own_command_line() : args_;
    if (args.empty()) args.emplace_back("tovalo");
    // The program is started as itself, from its own file and with the name
    // it was given: the kernel names a process after the file it runs
    // (/proc/self/exe would be "exe"), and ps, pgrep and system monitors show
    // its argv[0]. A file replaced since (an update) is named "... (deleted)";
    // its path then holds the program's new version.
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (constexpr std::string_view kDeleted = " (deleted)"; program.ends_with(kDeleted))
        program.resize(program.size() - kDeleted.size());
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!ec && g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr,
                             &error)) {
        return;
    }
    LOG_WARN(kLogTarget, "Could not start the program again from {}: {}", program,
             ec ? ec.message() : g_error_text(error));
    // The file this process runs, wherever its path has gone.
    std::string self = "/proc/self/exe";
    argv.front() = self.data();
    error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr, &error))
        LOG_ERROR(kLogTarget, "Could not start the program again: {}", g_error_text(error));
}

// -- pages ---------------------------------------------------------------------

bool GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_allowed_frame_navigation(uri)) {
        LOG_WARN(kLogTarget, "Blocked a navigation to {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return true;
    }
    return false;
}

void GtkShell::on_load_changed(const std::string& label, WebKitWebView* web_view, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_COMMITTED) return;
    const gchar* uri = webkit_web_view_get_uri(web_view);
    if (uri && is_app_origin_uri(uri)) return;
    // Frames may show documents and previews; the window itself stays on the
    // application's own pages.
    LOG_WARN(kLogTarget, "Window {} may not leave the application's pages for {}", label, uri ? uri : "(none)");
    webkit_web_view_stop_loading(web_view);
    if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(web_view, app_page_url("index.html").c_str());
}

void GtkShell::on_app_scheme_request(WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = uri ? app_asset_path(uri) : std::nullopt;
    GBytes* bytes = path ? lookup_web_asset(*path) : nullptr;
    if (!bytes) {
        finish_with_text(request, 404, "Not Found", "Not found");
        return;
    }
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    const std::string mime(mime_type_for_path(*path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy_.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void GtkShell::on_custom_scheme_request(const SchemeHandler* handler, WebKitURISchemeRequest* request) {
    SchemeRequest scheme_request;
    scheme_request.uri = webkit_uri_scheme_request_get_uri(request);
    if (const gchar* method = webkit_uri_scheme_request_get_http_method(request)) scheme_request.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) scheme_request.headers.emplace_back(name, value);
    }
    // One answer per request, on the main thread; an answer dropped unsent
    // fails the request instead of leaving the frame loading forever.
    struct Pending {
        WebKitURISchemeRequest* request;
        std::atomic<bool> answered{false};
        ~Pending() {
            if (!answered.exchange(true)) {
                WebKitURISchemeRequest* r = request;
                post_to_main_thread([r] {
                    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The request was not answered.");
                    webkit_uri_scheme_request_finish_error(r, error);
                    g_error_free(error);
                    g_object_unref(r);
                });
            }
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    SchemeResponder respond = [pending](SchemeResponse response) {
        if (pending->answered.exchange(true)) return;
        WebKitURISchemeRequest* r = pending->request;
        post_to_main_thread([r, response = std::move(response)] {
            GBytes* body = g_bytes_new(response.body.data(), response.body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
            g_bytes_unref(body);
            WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
            webkit_uri_scheme_response_set_status(out, guint(response.status), nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
                    std::string mime = value.substr(0, value.find(';'));
                    webkit_uri_scheme_response_set_content_type(out, mime.c_str());
                }
            }
            webkit_uri_scheme_response_set_http_headers(out, headers);
            webkit_uri_scheme_request_finish_with_response(r, out);
            g_object_unref(out);
            g_object_unref(stream);
            g_object_unref(r);
        });
    };
    (*handler)(std::move(scheme_request), std::move(respond));
}

// -- IPC -------------------------------------------------------------------------

void GtkShell::on_ipc_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    auto window = find_window(label);
    WebKitWebView* web_view = window ? window->web_view() : nullptr;
    const gchar* uri = web_view ? webkit_web_view_get_uri(web_view) : nullptr;
    // The bridge script runs only in application pages, but the page may have
    // started to leave since; the webview's own address decides.
    if (!uri || !is_app_origin_uri(uri) || !is_bridge_window_label(label)) {
        LOG_WARN(kLogTarget, "Refused a bridge message from window {} at {}", label, uri ? uri : "(none)");
        reply_now(reply, context, false, "IPC is only available to the application's own pages.");
        return;
    }
    if (!jsc_value_is_string(value)) {
        reply_now(reply, context, false, "Malformed bridge message.");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    // The strict reader, with its nesting limit, reads the whole message, so
    // the arguments and payloads within it are bounded before anything walks
    // them recursively (a dump of an array nested 20,000 deep overflows the stack).
    Result<nlohmann::json> parsed = platform::json::parse(text ? std::string_view(text) : std::string_view());
    g_free(text);
    if (!parsed) {
        LOG_WARN(kLogTarget, "Refused a bridge message from window {}: {}", label, parsed.error().detail());
        reply_now(reply, context, false, fmt::format("Malformed bridge message: {}", parsed.error().detail()));
        return;
    }
    const nlohmann::json message = std::move(*parsed);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        reply_now(reply, context, false, "Malformed bridge message.");
        return;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "invoke") {
        handle_invoke(label, message, reply, context);
    } else if (kind == "emit") {
        handle_page_emit(label, message, reply, context);
    } else if (kind == "window.create") {
        handle_window_create(label, message, reply, context);
    } else if (kind == "service") {
        handle_service(label, message, reply, context);
    } else {
        reply_now(reply, context, false, "Unknown bridge request.");
    }
}

void GtkShell::handle_invoke(const std::string& label, const nlohmann::json& message,
                             WebKitScriptMessageReply* reply, JSCContext* context) {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
        reply_now(reply, context, false, "invoke needs a command name.");
        return;
    }
    IpcCall call;
    call.command = command->get<std::string>();
    call.window_label = label; // from the webview the message came through, never from the page
    if (auto raw = message.find("raw"); raw != message.end()) {
        if (!raw->is_string()) {
            reply_now(reply, context, false, "Malformed raw body.");
            return;
        }
        gsize size = 0;
        guchar* decoded = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &size);
        IpcRawBody body;
        body.bytes.assign(decoded, decoded + size);
        g_free(decoded);
        call.body = std::move(body);
    } else {
        auto args = message.find("args");
        call.body = IpcJsonBody{args == message.end() ? std::string("{}")
                                                      : args->dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace)};
    }
    if (auto headers = message.find("headers"); headers != message.end() && headers->is_array()) {
        for (const auto& pair : *headers) {
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
                call.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        }
    }
    call.responder = responder_for(call.command, reply, context);
    dispatch_ipc_call(std::move(call));
}

void GtkShell::handle_page_emit(const std::string& label, const nlohmann::json& message,
                                WebKitScriptMessageReply* reply, JSCContext* context) {
    auto event = message.find("event");
    if (event == message.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
        reply_now(reply, context, false, "emit needs an event name.");
        return;
    }
    const std::string& name = event->get_ref<const std::string&>();
    if (!page_event_allowed(label, name)) {
        LOG_WARN(kLogTarget, "Ignored the event {} from window {}: only the main window may send it", name, label);
        reply_now(reply, context, false, fmt::format("The event {} may only be sent by the main window.", name));
        return;
    }
    auto payload = message.find("payload");
    const std::string payload_json = payload == message.end()
                                         ? std::string("null")
                                         : payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reply_now(reply, context, true, nullptr);
    deliver_page_event(label, name, payload_json);
}

void GtkShell::handle_window_create(const std::string& label, const nlohmann::json& message,
                                    WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!window_may_create_windows(label)) {
        reply_now(reply, context, false, "Only the main window may create windows.");
        return;
    }
    auto new_label = message.find("label");
    if (new_label == message.end() || !new_label->is_string() ||
        !is_valid_session_label(new_label->get_ref<const std::string&>())) {
        reply_now(reply, context, false, "A new window needs a label that begins with \"session-\".");
        return;
    }
    std::string page = "index.html";
    if (auto url = message.find("url"); url != message.end() && url->is_string()) {
        // Only pages of the bundle: a relative path, resolved against the app origin.
        const std::string& given = url->get_ref<const std::string&>();
        auto path = given.find("://") == std::string::npos ? app_asset_path(app_page_url(given)) : std::nullopt;
        if (!path) {
            reply_now(reply, context, false, "A new window may only show the application's own pages.");
            return;
        }
        page = *path;
    }
    WindowSpec spec;
    spec.label = new_label->get<std::string>();
    spec.page = page;
    spec.title = setup_.context.product_name;
    if (auto title = message.find("title"); title != message.end() && title->is_string()) {
        spec.title = title->get<std::string>();
    }
    for (auto [key, size] : {std::pair{"width", &spec.width}, std::pair{"height", &spec.height}}) {
        auto given = message.find(key);
        if (given == message.end() || !given->is_number()) continue;
        // Clamped as a double: converting 1e300 to int first is undefined.
        const double wanted = given->get<double>();
        if (!std::isfinite(wanted)) {
            reply_now(reply, context, false, fmt::format("The window {} must be a finite number.", key));
            return;
        }
        *size = static_cast<int>(std::clamp(wanted, 200.0, 10000.0));
    }
    auto created = create_window(spec);
    if (!created) {
        reply_now(reply, context, false, created.error().to_string());
        return;
    }
    reply_now(reply, context, true, nullptr);
}

// -- events to pages -----------------------------------------------------------------

Result<void> GtkShell::deliver_to_windows(std::string_view label, std::string_view event,
                                          std::string_view payload_json) {
    std::vector<std::string> targets;
    {
        std::lock_guard lock(windows_mutex_);
        if (label.empty()) {
            for (const auto& [name, window] : windows_) targets.push_back(name);
        } else if (windows_.contains(label)) {
            targets.emplace_back(label);
        } else {
            return Err(AppError::shell_error(fmt::format("no window labelled `{}`", label)));
        }
    }
    if (!g_utf8_validate(payload_json.data(), gssize(payload_json.size()), nullptr) ||
        payload_json.find('\0') != std::string_view::npos) {
        return Err(AppError::shell_error("the event payload is not valid UTF-8 JSON text"));
    }
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    post_to_main_thread([self, targets = std::move(targets), event = std::string(event),
                         payload = std::string(payload_json)] {
        for (const auto& target : targets) {
            auto window = self->find_window(target);
            if (window && window->web_view()) self->call_page_event(window->web_view(), event, payload);
        }
    });
    return {};
}

void GtkShell::call_page_event(WebKitWebView* web_view, const std::string& event, const std::string& payload_json) {
    const gchar* uri = webkit_web_view_get_uri(web_view);
    if (!uri || !is_app_origin_uri(uri)) return;
    static constexpr char kBody[] =
        "const bridge = window.__TOVALO_INTERNAL__;\n"
        "return bridge ? bridge.dispatchEvent(eventName, payloadJson) : false;";
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "eventName", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payloadJson", g_variant_new_string(payload_json.c_str()));
    // WebKit takes a reference of its own and leaves the floating one to its
    // caller: unsunk, the arguments of every event delivered would leak.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(
        web_view, kBody, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) {
                guarded("An event's delivery",
                        [&] { LOG_DEBUG(kLogTarget, "An event did not reach a page: {}", g_error_text(error)); });
            }
        },
        nullptr);
    g_variant_unref(arguments);
}

// ---------------------------------------------------------------------------

} // namespace tovalo::platform::shell::gtk

namespace tovalo::platform::shell {

int run_desktop_shell(DesktopShellSetup setup) {
    auto shell = std::make_shared<gtk::GtkShell>(std::move(setup));
    std::vector<std::string> args = gtk::read_own_command_line();
    if (args.empty()) args.emplace_back("tovalo");
    return shell->run(std::move(args));
}

} // namespace tovalo::platform::shell
