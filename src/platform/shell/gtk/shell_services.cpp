// The shell services of the GTK shell: the router that the bridge's "service"
// requests go through, the services that need a window (the open dialog, the
// opener, the caller's window state and drag) and the "asset:" scheme. The
// services without a window live in platform/shell/services.
#include "platform/shell/gtk/gtk_shell.hpp"

#include "platform/shell/gtk/bridge_replies.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/gtk/web_origin.hpp"
#include "platform/shell/services/asset_scope.hpp"
#include "platform/shell/services/autostart.hpp"
#include "platform/shell/services/capabilities.hpp"
#include "platform/shell/services/common_services.hpp"
#include "platform/shell/services/key_value_store.hpp"
#include "platform/shell/services/page_fetch.hpp"
#include "platform/shell/services/service_router.hpp"
#include "platform/shell/services/url_rules.hpp"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tovalo::platform::shell::gtk {

namespace {

// Service requests enter at handle_service, which adds the caller's window label and a responder
// and passes them to the router; install_services filled that router with handlers. The state
// queries and the drag answer before they return, while the open dialog and the URL opener keep
// the responder until GTK or GIO calls back. Asset requests take a path of their own:
// register_asset_scheme hooks the scheme into the web context, and on_asset_request checks the
// asking page, resolves the URL through asset_scope_ and streams the file. Until install_services
// has run, service requests are rejected and an application page's asset requests end in 404.
constexpr std::string_view kShellServicesLogTarget = "tovalo::platform::shell::gtk::services";

using nlohmann::json;
namespace svc = services;

#ifdef TOVALO_TEST_SEAMS
// The URL opener; tests put a recorder in its place.
std::mutex g_url_opener_mutex;
// Read and replaced only under g_url_opener_mutex. While it is empty, open_url goes to the
// desktop's handler.
std::function<Result<void>(const std::string&)> g_url_opener;
#endif

// An open dialog and the responder that its answer goes to.
struct OpenDialog {
    // Holds the reference that gtk_file_chooser_native_new returned; finish_dialog gives it back,
    // so the pointer must not be used after that.
    GtkFileChooserNative* dialog;
    IpcResponder responder;
    // Decides the shape of the answer as well: a list of paths when true, even for one file, and a
    // single string when false.
    bool multiple;
};
#ifdef TOVALO_TEST_SEAMS
// The dialogs shown now (main thread only), so that tests can answer one the
// way a user would.
std::vector<std::shared_ptr<OpenDialog>>& open_dialogs() {
    static std::vector<std::shared_ptr<OpenDialog>> dialogs;
    return dialogs;
}
#endif

// The kernel's link names the running executable whatever the working directory or argv[0] is. If
// it cannot be read, the bare program name is used, so the caller gets a path in either case.
std::filesystem::path own_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("tovalo") : path;
}

// GTK, WebKit and GIO call in through C frames, which an exception must not cross. The logging has
// a try block of its own because formatting the message can throw too, and out of a noexcept
// function that would end the program.
template <class F>
void guarded_entry(const char* what, F&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        try {
            LOG_ERROR(kShellServicesLogTarget, "{} failed with an exception: {}", what, e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// Turns the user's answer into the page's result, then destroys the dialog. Any response but
// ACCEPT, such as cancelling or closing, resolves with null and is not an error. With /a/x.txt and
// /a/y.txt chosen, a multiple dialog gives both in an array; a single choice of /a/x.txt gives
// just that string.
void finish_dialog(const std::shared_ptr<OpenDialog>& open, int response) {
#ifdef TOVALO_TEST_SEAMS
    // Leaves the list before the responder is answered, so whoever acts on the answer no longer
    // finds this dialog among the open ones.
    std::erase(open_dialogs(), open);
#endif
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(open->dialog));
        json paths = json::array();
        const guint count = files ? g_list_model_get_n_items(files) : 0;
        for (guint i = 0; i < count; ++i) {
            // The list model hands out a new reference for each item, hence the unref at the end
            // of every round.
            auto* file = G_FILE(g_list_model_get_item(files, i));
            // A file without a local path, for example one on a remote location, yields null here
            // and is left out of the result.
            if (gchar* path = g_file_get_path(file)) {
                paths.push_back(std::string(path));
                g_free(path);
            }
            g_object_unref(file);
        }
        if (files) g_object_unref(files);
        if (open->multiple) {
            // An accepted dialog whose files all lacked a local path answers null, the same as a
            // cancelled one, so the page never gets an empty array.
            result = paths.empty() ? json(nullptr) : paths;
        } else if (!paths.empty()) {
            result = paths[0];
        }
    }
    open->responder.resolve(result);
    // Destroying hides the dialog but does not drop the creator's reference; the unref after it
    // does.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->dialog));
    g_object_unref(open->dialog);
}

// Success means only that the dialog is on screen; the page's answer comes later through
// finish_dialog. The one error return lies before the responder is moved away, so the caller can
// still reject with its own copy and the request is not answered twice.
Result<void> open_dialog(GtkWindow* parent, const json& args, IpcResponder responder) {
    if (!args.is_object()) return Err(AppError::invalid_argument("The arguments must be a JSON object"));
    // The contains test has to come first, since operator[] on a const json requires the key to
    // exist. A value of another type counts as false: "multiple": "true" gives a single choice.
    const auto flag = [&](const char* name) { return args.contains(name) && args[name].is_boolean() && args[name].get<bool>(); };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    std::string title = directory ? "Choose a folder" : "Choose a file";
    if (args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
        const std::string path = args["defaultPath"].get<std::string>();
        GFile* folder = g_file_new_for_path(path.c_str());
        // The null error argument means a folder that cannot be set goes unreported, and the
        // dialog is shown all the same.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
        g_object_unref(folder);
    }
    // Filters match file names, so they are passed over when a folder is to be chosen. Malformed
    // entries are skipped one by one and do not fail the request.
    if (!directory && args.contains("filters") && args["filters"].is_array()) {
        for (const auto& entry : args["filters"]) {
            if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (entry.contains("name") && entry["name"].is_string()) {
                gtk_file_filter_set_name(filter, entry["name"].get_ref<const std::string&>().c_str());
            }
            for (const auto& extension : entry["extensions"]) {
                if (!extension.is_string()) continue;
                // Extensions are expected without a dot: "png" becomes the pattern "*.png".
                const std::string pattern = "*." + extension.get<std::string>();
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
            // The chooser holds its own reference to the filter, so the one from
            // gtk_file_filter_new is released here.
            g_object_unref(filter);
        }
    }
    auto open = std::make_shared<OpenDialog>(OpenDialog{dialog, std::move(responder), multiple});
#ifdef TOVALO_TEST_SEAMS
    open_dialogs().push_back(open);
#endif
    // The signal data is a heap-allocated shared_ptr that the closure's notifier deletes along
    // with the handler. It keeps the OpenDialog alive after this function returns, while the user
    // is still choosing.
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkNativeDialog*, int response, gpointer data) {
                              // A copy, so that the record stays valid through finish_dialog even
                              // though that destroys the dialog this handler is connected to.
                              auto open = *static_cast<std::shared_ptr<OpenDialog>*>(data);
                              guarded_entry("The open dialog's answer", [&] { finish_dialog(open, response); });
                          }),
                          new std::shared_ptr<OpenDialog>(open),
                          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OpenDialog>*>(data); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
}

// Expects a URL that check_opener_url has already accepted; nothing is checked here. The responder
// is answered once the launch has succeeded or failed, which is normally after this function has
// returned.
void open_url(const std::string& url, IpcResponder responder) {
#ifdef TOVALO_TEST_SEAMS
    // Copied under the lock and called outside it, so an opener that itself calls
    // set_url_opener_for_tests does not deadlock on the mutex.
    std::function<Result<void>(const std::string&)> opener;
    {
        std::lock_guard lock(g_url_opener_mutex);
        opener = g_url_opener;
    }
    if (opener) {
        auto opened = opener(url);
        svc::answer(responder, opened ? Result<json>(json(nullptr)) : Result<json>(Err(opened.error())));
        return;
    }
#endif
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            // Takes over the responder allocated for this call, so it is freed on both outcomes.
            std::unique_ptr<IpcResponder> responder(static_cast<IpcResponder*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                responder->resolve(nullptr);
            } else {
                responder->reject_message(fmt::format("The URL could not be opened: {}",
                                                      g_error_text(error)));
            }
        },
        new IpcResponder(std::move(responder)));
}

// Hands the move to the window system, which then follows the pointer by itself; success means the
// move was requested, not that it has finished. It assumes the primary button is the one held
// down.
Result<void> start_dragging(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The surface is null until the window is realized, and a seat may have no pointer, as on a
    // touch-only device. Either case becomes an error for the page.
    if (!surface || !GDK_IS_TOPLEVEL(surface) || !pointer) {
        return Err(AppError::shell_error("The window cannot be dragged now"));
    }
    double x = 0, y = 0;
    // The position is relative to the surface, which is what gdk_toplevel_begin_move expects.
    gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
}

} // namespace

// Builds the router, the services and the asset scope from the set-up context. A part that cannot
// be made is logged and then left out or replaced by a default-constructed scope, so one bad
// setting does not stop the start. It needs the shell to be owned by a shared_ptr already, because
// of shared_from_this below, and so cannot be called from the constructor.
void GtkShell::install_services() {
    services_ = std::make_shared<svc::ServiceRouter>();
    const auto& context = setup_.context;

    svc::CommonServices common;
    common.product_name = context.product_name;
    common.version = context.version;
    auto scope = svc::FetchScope::create(context.http_fetch_allow);
    if (!scope) {
        LOG_ERROR(kShellServicesLogTarget, "The pages' HTTP fetch reaches nothing: {}", scope.error().to_string());
        scope = svc::FetchScope();
    }
    auto client = net::HttpClient::create();
    if (client) {
        // The shell keeps a pointer of its own beside the one handed to the common services.
        // Without an HTTP client both stay null.
        page_fetches_ = std::make_shared<svc::PageFetches>(*scope, *client, svc::PageFetches::Options{});
        common.fetches = page_fetches_;
    } else {
        LOG_ERROR(kShellServicesLogTarget, "The pages' HTTP fetch is not available: {}", client.error().to_string());
    }
    common.stores = std::make_shared<svc::KeyValueStores>(directories_.data);
    manage<svc::KeyValueStores>(common.stores);
    auto autostart_folder = svc::default_autostart_folder();
    if (autostart_folder) {
        common.autostart = std::make_shared<svc::Autostart>(*autostart_folder, context.identifier,
                                                            context.product_name, own_program());
        manage<svc::Autostart>(common.autostart);
    } else {
        LOG_WARN(kShellServicesLogTarget, "Start at login is not available: {}", autostart_folder.error().to_string());
    }
    if (auto registered = svc::register_common_services(*services_, common); !registered) {
        LOG_ERROR(kShellServicesLogTarget, "{}", registered.error().to_string());
    }

    auto assets = svc::AssetScope::create(context.asset_protocol_scope, directories_);
    if (!assets) {
        LOG_ERROR(kShellServicesLogTarget, "The asset protocol serves nothing: {}", assets.error().to_string());
        assets = svc::AssetScope();
    }
    asset_scope_ = std::make_shared<const svc::AssetScope>(std::move(*assets));

    // The windowed services run on the main thread (the bridge's messages
    // arrive there) on the caller's own window.
    auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
    // The shell owns the router and the router owns these handlers, so a strong pointer captured
    // here would form a cycle and the shell would never be destroyed.
    std::weak_ptr<GtkShell> weak = self;
    // Wraps a function that needs a window into a service handler. The window is looked up by
    // label at each call and not when the handler is made, since it can close in between; a closed
    // window, or a shell that is gone, rejects the request and `fn` is not run.
    const auto on_window = [weak](auto fn) {
        return [weak, fn](svc::ServiceCall call) {
            auto shell = weak.lock();
            auto window = shell ? shell->find_window(call.window_label) : nullptr;
            GtkWindow* gtk_window = window ? window->gtk_window() : nullptr;
            if (!gtk_window) {
                call.responder.reject_message(fmt::format("The window {} is closed.", call.window_label));
                return;
            }
            fn(gtk_window, call);
        };
    };
    const std::pair<std::string_view, svc::ServiceHandler> windowed[] = {
        {svc::names::kDialogOpen, on_window([](GtkWindow* window, svc::ServiceCall& call) {
             // The responder is passed as a copy, which leaves this one usable for the rejection.
             if (auto shown = open_dialog(window, call.args, call.responder); !shown) {
                 call.responder.reject_message(shown.error().detail());
             }
         })},
        {svc::names::kOpenerOpenUrl, [](svc::ServiceCall call) {
             const auto url = call.args.is_object() && call.args.contains("url") && call.args["url"].is_string()
                                  ? svc::check_opener_url(call.args["url"].get<std::string>())
                                  : Result<std::string>(Err(AppError::invalid_argument("The argument \"url\" is missing")));
             if (!url) {
                 LOG_WARN(kShellServicesLogTarget, "{}", url.error().detail());
                 call.responder.reject_message(url.error().detail());
                 return;
             }
             open_url(*url, call.responder);
         }},
        {svc::names::kWindowIsFocused, on_window([](GtkWindow* window, svc::ServiceCall& call) {
             call.responder.resolve(gtk_window_is_active(window) != FALSE);
         })},
        {svc::names::kWindowIsMinimized, on_window([](GtkWindow* window, svc::ServiceCall& call) {
             GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
             // A window without a surface counts as not minimized.
             const bool minimized = surface && GDK_IS_TOPLEVEL(surface) &&
                                    (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
             call.responder.resolve(minimized);
         })},
        {svc::names::kWindowIsVisible, on_window([](GtkWindow* window, svc::ServiceCall& call) {
             call.responder.resolve(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE);
         })},
        {svc::names::kWindowStartDragging, on_window([](GtkWindow* window, svc::ServiceCall& call) {
             auto started = start_dragging(window);
             svc::answer(call.responder, started ? Result<json>(json(nullptr)) : Result<json>(Err(started.error())));
         })},
    };
    for (const auto& [name, handler] : windowed) {
        // A handler the router refuses is logged, and the ones after it are still added.
        if (auto added = services_->add(std::string(name), handler); !added) {
            LOG_ERROR(kShellServicesLogTarget, "{}", added.error().to_string());
        }
    }
}

// Checks the shape of the request and hands it to the router. Without a service name the reply is
// sent directly, as the responder is made with that name; from there on, every refusal goes
// through the responder.
void GtkShell::handle_service(const std::string& label, const nlohmann::json& message,
                              WebKitScriptMessageReply* reply, JSCContext* context) {
    auto name = message.find("service");
    if (name == message.end() || !name->is_string()) {
        reply_now(reply, context, false, "A service request needs a service name.");
        return;
    }
    svc::ServiceCall call;
    call.window_label = label; // from the webview the message came through, never from the page
    // A null "args" is treated like a missing one: call.args keeps its initial value.
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) call.args = *args;
    call.responder = responder_for(name->get<std::string>(), reply, context);
    if (!services_) {
        call.responder.reject_message("The shell services are not running.");
        return;
    }
    services_->call(name->get<std::string>(), std::move(call));
}

// Decides by the window's label alone, with the same kind of name that identifies a service.
bool GtkShell::window_may_create_windows(std::string_view label) const {
    return svc::window_may_use(label, svc::names::kWebviewCreate);
}

// web_context_ must exist by now, and new_link needs the running shell on the main thread.
void GtkShell::register_asset_scheme(WebKitSecurityManager* security) {
    const std::string scheme(svc::kAssetScheme);
    // Without this, WebKit could treat assets on a secure page as mixed content and block them.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            guarded_entry("An asset request", [&] {
                if (auto shell = static_cast<ShellLink*>(data)->shell.lock()) {
                    shell->on_asset_request(request);
                } else {
                    // The web context can outlive the shell, and a request that is never finished
                    // would leave the page's load hanging.
                    finish_with_text(request, 503, "Service Unavailable", "The application has ended.");
                }
            });
        },
        new_link(), delete_shell_link);
}

// Answers on every path, with a file or with a plain-text refusal: 403 for a page that is not the
// application's or a path the scope denies, 404 for a file that is missing or cannot be opened.
void GtkShell::on_asset_request(WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const gchar* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const auto refuse = [&](int status, const char* reason, std::string_view text) {
        finish_with_text(request, status, reason, text);
    };
    // Only the application's own pages see local files.
    if (!page || !is_app_origin_uri(page)) {
        refuse(403, "Forbidden", "Assets are only served to the application's pages.");
        return;
    }
    // A missing scope or URI becomes a not-found error and so takes the 404 branch below.
    auto resolved = asset_scope_ && uri ? asset_scope_->resolve_url(uri)
                                        : Result<std::filesystem::path>(Err(AppError::not_found_error("no scope")));
    if (!resolved) {
        const bool missing = resolved.error().kind() == ErrorKind::NotFoundError;
        LOG_WARN(kShellServicesLogTarget, "Refused the asset {}: {}", uri ? uri : "(none)", resolved.error().detail());
        refuse(missing ? 404 : 403, missing ? "Not Found" : "Forbidden", resolved.error().detail());
        return;
    }
    GFile* file = g_file_new_for_path(resolved->c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!stream) {
        refuse(404, "Not Found", g_error_text(error));
        return;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(*resolved, ec);
    // A length of -1 tells WebKit that the size is unknown, so a failed size query does not stop
    // the file from being served.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
    const std::string mime(mime_type_for_path(resolved->string()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // Keeps WebKit to the type derived from the path, so that content is not reinterpreted as
    // another type.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not freed here; the response and
    // the stream are still ours and are released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

#ifdef TOVALO_TEST_SEAMS
void set_url_opener_for_tests(std::function<Result<void>(const std::string& url)> opener) {
    std::lock_guard lock(g_url_opener_mutex);
    g_url_opener = std::move(opener);
}

std::vector<GtkFileChooserNative*> open_dialogs_for_tests() {
    std::vector<GtkFileChooserNative*> dialogs;
    // The pointers are borrowed: each is valid only until its dialog has been answered, when
    // finish_dialog releases it.
    for (const auto& open : open_dialogs()) dialogs.push_back(open->dialog);
    return dialogs;
}
#endif

} // namespace tovalo::platform::shell::gtk
