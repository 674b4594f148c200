/*
 * Gives tests a handle on a running GTK shell by reaching through its public interface to the
 * WebKit view, GTK widgets and session bus behind it. Page calls and snapshots first resolve a
 * view, then hand WebKit a heap-allocated callback whose result arrives in a later turn of the
 * main loop, so a test has to keep that loop turning, for instance with pump_until. The session
 * bus questions work differently: they block the calling thread on a private connection that is
 * opened and closed for the one call. The remaining functions pass observers and settings on to
 * the shell's own test hooks.
 */
#include "platform/shell/gtk/testing.hpp"

#include "platform/shell/gtk/child_view.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

#include <memory>

#include <set>

namespace tovalo::platform::shell::gtk::testing {

namespace {

// Null stands both for a shell that is not the GTK one and for an unknown label, so callers need a
// single check. The pointer is borrowed: whoever needs the view beyond the current call takes a
// reference, as keep_web_view does.
WebKitWebView* view_of(Shell& shell, std::string_view label) {
    auto* gtk_shell = dynamic_cast<GtkShell*>(&shell);
    if (!gtk_shell) return nullptr;
    auto window = gtk_shell->find_window(label);
    return window ? window->web_view() : nullptr;
}

// Takes ownership of the error. The text is copied out before the free because the message belongs
// to the error; a null error is accepted and gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

} // namespace

namespace {

// Without a view, `done` runs before this function returns; otherwise it runs later from the main
// loop. Callers must cope with both orders.
void call_function(WebKitWebView* view, const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!view) {
        done(Err(AppError::shell_error("no such window")));
        return;
    }
    // The C interface carries one plain pointer, so the callable moves to the heap and stays there
    // until the completion handler takes it back.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Ownership is taken back before anything else, so the failure return and the normal
            // end both free the callable.
            std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*cb)(Err(AppError::shell_error(take_error(error))));
                return;
            }
            // Undefined has no JSON form, so a body that returns nothing reports the text null. A
            // body returning 1 reports 1, and one returning the string a reports it with its
            // quotes.
            std::string json = "null";
            if (!jsc_value_is_undefined(value)) {
                gchar* text = jsc_value_to_json(value, 0);
                if (text) json = text;
                g_free(text);
            }
            // The finish call handed over a reference. The JSON text is already a copy, so the
            // value can go before the callback runs.
            g_object_unref(value);
            (*cb)(json);
        },
        callback);
}

// A view of another kind gives null, which call_function turns into an error and child_view_area
// into an empty result.
WebKitWebView* child_web_view(const ChildView& view) {
    const auto* gtk_view = dynamic_cast<const GtkChildView*>(&view);
    return gtk_view ? gtk_view->web_view() : nullptr;
}

} // namespace

void call_page_function(Shell& shell, std::string_view label, std::string body,
                        std::function<void(Result<std::string>)> done) {
    call_function(view_of(shell, label), body, std::move(done));
}

void call_child_view_function(ChildView& view, std::string body, std::function<void(Result<std::string>)> done) {
    call_function(child_web_view(view), body, std::move(done));
}

std::optional<ChildViewBounds> child_view_area(const ChildView& view) {
    WebKitWebView* web_view = child_web_view(view);
    // The bounds are measured against the direct parent, so the origin is relative to that widget
    // and not to the screen. `area` is read only once the computation has succeeded.
    GtkWidget* parent = web_view ? gtk_widget_get_parent(GTK_WIDGET(web_view)) : nullptr;
    graphene_rect_t area;
    if (!parent || !gtk_widget_compute_bounds(GTK_WIDGET(web_view), parent, &area)) return std::nullopt;
    return ChildViewBounds{area.origin.x, area.origin.y, area.size.width, area.size.height};
}

void snapshot_window_png(Shell& shell, std::string_view label, std::string path,
                         std::function<void(Result<std::size_t>)> done) {
    WebKitWebView* view = view_of(shell, label);
    if (!view) {
        done(Err(AppError::shell_error("no such window")));
        return;
    }
    // Keeps the path and the callback alive until the snapshot is ready, long after the caller's
    // arguments are gone.
    struct Job {
        std::string path;
        std::function<void(Result<std::size_t>)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!texture) {
                job->done(Err(AppError::shell_error(take_error(error))));
                return;
            }
            gdk_texture_save_to_png(texture, job->path.c_str());
            const int width = gdk_texture_get_width(texture);
            const int height = gdk_texture_get_height(texture);
            // Four bytes per pixel with no padding between rows, matching the stride passed below:
            // 800 by 600 needs 1,920,000 bytes. Widening before the multiplication keeps the
            // product out of int range limits.
            std::vector<guchar> pixels(std::size_t(width) * std::size_t(height) * 4);
            gdk_texture_download(texture, pixels.data(), gsize(width) * 4);
            g_object_unref(texture);
            std::set<std::uint32_t> colours;
            for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
                // Packs the four bytes of a pixel into one key, so 1, 2, 3, 4 becomes 0x01020304.
                // Which channel each byte holds does not matter for counting distinct values.
                colours.insert(std::uint32_t(pixels[i]) << 24 | std::uint32_t(pixels[i + 1]) << 16 |
                               std::uint32_t(pixels[i + 2]) << 8 | pixels[i + 3]);
                // Bounds the set for photo-like content: counting stops at 4097, which therefore
                // means "more than 4096".
                if (colours.size() > 4096) break;
            }
            job->done(colours.size());
        },
        new Job{std::move(path), std::move(done)});
}

bool has_web_view(Shell& shell, std::string_view label) { return view_of(shell, label) != nullptr; }

std::string current_uri(Shell& shell, std::string_view label) {
    WebKitWebView* view = view_of(shell, label);
    // The address is null until something has been loaded, so an empty string can mean a blank
    // view as well as a missing one.
    const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

std::pair<int, int> default_size(Shell& shell, std::string_view label) {
    WebKitWebView* view = view_of(shell, label);
    GtkRoot* root = view ? gtk_widget_get_root(GTK_WIDGET(view)) : nullptr;
    int width = -1;
    int height = -1;
    if (root && GTK_IS_WINDOW(root)) gtk_window_get_default_size(GTK_WINDOW(root), &width, &height);
    return {width, height};
}

std::function<void(const std::string& url)> keep_web_view(Shell& shell, std::string_view label) {
    WebKitWebView* view = view_of(shell, label);
    if (!view) return [](const std::string&) {};
    // Copies of the returned function share this one reference, and the view is released when the
    // last copy goes.
    auto held = std::shared_ptr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)),
                                               [](WebKitWebView* v) { g_object_unref(v); });
    return [held](const std::string& url) { webkit_web_view_load_uri(held.get(), url.c_str()); };
}

void run_later(std::function<void()> fn) { post_to_main_thread(std::move(fn)); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Each answer of `done` is acted on: a condition that takes what it waits
    // for (a line read from a peer) is true once only, and a second look
    // would wait out the whole limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Asked before the clock is read, so a condition that already holds succeeds even with a zero
    // limit.
    if (done()) return true;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Does not block when nothing is pending; a blocking turn could sleep past the deadline on
        // a quiet loop.
        g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        // Two milliseconds of rest keep the wait from using a full core, at the price of noticing
        // a change that much later.
        g_usleep(2000);
    }
}

// The old bound is read in the initialiser, before the body replaces it. Nested scopes thus unwind
// in reverse: 5 s, then 100 ms, then 10 ms returns to 100 ms and then to 5 s.
ScopedMainThreadWait::ScopedMainThreadWait(std::chrono::milliseconds wait) : previous_(main_thread_wait()) {
    set_main_thread_wait_for_tests(wait);
}

ScopedMainThreadWait::~ScopedMainThreadWait() { set_main_thread_wait_for_tests(previous_); }

void on_restart_spawn(std::function<void()> observer) { set_restart_spawn_observer_for_tests(std::move(observer)); }

void on_start_step(std::function<void(std::string_view step)> observer) {
    set_start_step_observer_for_tests(std::move(observer));
}

void set_url_opener(std::function<Result<void>(const std::string& url)> opener) {
    set_url_opener_for_tests(std::move(opener));
}

std::size_t open_dialog_count() { return open_dialogs_for_tests().size(); }

void answer_open_dialogs(const std::optional<std::vector<std::string>>& chosen) {
    for (GtkFileChooserNative* dialog : open_dialogs_for_tests()) {
        if (chosen) {
            for (const auto& path : *chosen) {
                GFile* file = g_file_new_for_path(path.c_str());
                gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), file, nullptr);
                g_object_unref(file);
            }
            // The chooser selects once it has listed the folder.
            pump_until(
                [&] {
                    GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                    const guint count = files ? g_list_model_get_n_items(files) : 0;
                    if (files) g_object_unref(files);
                    // An empty list of paths is met at once, since 0 >= 0, and the dialog is then
                    // accepted with nothing chosen here.
                    return count >= chosen->size();
                },
                std::chrono::seconds(5));
        }
        // The answer ends the dialog: nothing of it is touched afterwards.
        g_signal_emit_by_name(dialog, "response", chosen ? int(GTK_RESPONSE_ACCEPT) : int(GTK_RESPONSE_CANCEL));
    }
}

namespace {

// A connection of its own, as another process would ask: the shared one
// would queue the question behind anything this process still sends.
Result<GDBusConnection*> connect_as_another_process() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return Err(AppError::shell_error(take_error(error)));
    // The message bus flag makes GLib introduce the connection to the bus and obtain a unique
    // name; without it the bus would not route calls.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return Err(AppError::shell_error(take_error(error)));
    return bus;
}

// One call on a connection of its own; the reply, or the error.
Result<GVariant*> call_as_another_process(const std::string& destination, const std::string& path,
                                          const char* interface, const char* method, GVariant* parameters,
                                          const GVariantType* reply_type, int timeout_ms) {
    GDBusConnection* bus = TRY(connect_as_another_process());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface, method,
                                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                  nullptr, &error);
    // Closed before the reply is examined, so success and failure both release the connection. The
    // close gets no error slot, which leaves the call's own error intact.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return Err(AppError::shell_error(take_error(error)));
    return reply;
}

} // namespace

Result<bool> session_bus_name_has_owner(std::string_view name) {
    const std::string bus_name(name);
    GVariant* reply = TRY(call_as_another_process("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(b)"), 2000));
    // g_variant_get writes a gboolean, which is int-sized, so a bool here would be overrun.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

Result<std::string> session_bus_name_owner(std::string_view name) {
    const std::string bus_name(name);
    // The bus answers with an error when nobody owns the name, so that case arrives as a failed
    // result and not as an empty string.
    GVariant* reply = TRY(call_as_another_process("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(s)"), 2000));
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    // "&s" only borrows the text from the reply, so it must be copied before the unref.
    std::string unique = owner ? owner : "";
    g_variant_unref(reply);
    return unique;
}

Result<int> hand_command_line_over(std::string_view destination, std::string_view app_id,
                                   const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    // GApplication's object path: the id with its dots as slashes and its dashes as underscores.
    std::string path = "/" + std::string(app_id);
    // For example, org.example.My-App becomes /org/example/My_App.
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
    // Arguments travel as byte strings, not as D-Bus strings, so file names that are not valid
    // UTF-8 pass too.
    for (const auto& arg : args) g_variant_builder_add(&arguments, "^ay", arg.c_str());
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    // The launch's own object for the program's output, which nothing here serves.
    GVariant* parameters = g_variant_new("(oaaya{sv})", "/org/gtk/Application/CommandLine", &arguments, &platform_data);
    // Blocks the calling thread for up to `limit`. If the application is served by this process's
    // main loop, the call has to come from another thread, or the loop could not answer it.
    GVariant* reply = TRY(call_as_another_process(std::string(destination), path, "org.gtk.Application", "CommandLine",
                                                  parameters, G_VARIANT_TYPE("(i)"), int(limit.count())));
    gint32 status = 0;
    g_variant_get(reply, "(i)", &status);
    g_variant_unref(reply);
    return status;
}

} // namespace tovalo::platform::shell::gtk::testing
