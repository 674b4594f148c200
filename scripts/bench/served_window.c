/* The bare window with the duties the desktop program has before its first
 * answer, and nothing of the program itself: it registers as the single
 * instance of an application id on the session bus, keeps its web data in a
 * network session of its own, serves the program's page, stylesheet and
 * script (assets/web) from a scheme of its own with the program's content
 * policy, and injects the program's web bridge (both worlds) so that the
 * page's first call travels the bridge's path. The call is answered with
 * null, as the bare window answers, and the window shows then.
 *
 * The benchmark builds it with the folders of the page (ASSETS_DIR, the
 * program's assets/web) and of the bridge scripts (BRIDGE_DIR) compiled in.
 *
 * What the program takes beyond this window is the program's own work; what
 * this window takes beyond the bare window is the cost of those duties. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string.h>

#define SCHEME "benchapp"
#define ORIGIN SCHEME "://localhost"
#define BRIDGE_WORLD "tovalo-bridge"
#define IPC_HANDLER "tovaloIpc"

/* The desktop program's policy for its own pages. */
static const char *kPolicy =
    "default-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "connect-src 'self' ipc: http://ipc.localhost https:; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; script-src 'self' 'wasm-unsafe-eval'; "
    "frame-src 'self' http://*.localhost:*; font-src 'self' data:; img-src 'self' blob: data:; "
    "media-src 'self' blob:; worker-src 'self' blob:; child-src 'self' blob:";

static const char *assets_dir = ASSETS_DIR;
static const char *bridge_dir = BRIDGE_DIR;
static GtkWidget *window;
static WebKitWebContext *web_context;
static WebKitNetworkSession *network_session;

static char *read_file(const char *dir, const char *name, gsize *size) {
    char *path = g_build_filename(dir, name, NULL);
    char *text = NULL;
    if (!g_file_get_contents(path, &text, size, NULL)) text = NULL;
    g_free(path);
    return text;
}

static void on_scheme_request(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    const char *name = path && path[0] == '/' ? path + 1 : "";
    gsize size = 0;
    char *body = strchr(name, '/') || !*name ? NULL : read_file(assets_dir, name, &size);
    if (!body) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char *mime = g_str_has_suffix(name, ".css")  ? "text/css"
                       : g_str_has_suffix(name, ".js") ? "text/javascript"
                                                       : "text/html";
    GBytes *bytes = g_bytes_new_take(body, size);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(headers, "Content-Type", mime);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static gboolean on_ipc(WebKitUserContentManager *manager, JSCValue *message, WebKitScriptMessageReply *reply,
                       gpointer data) {
    (void)manager;
    (void)data;
    gtk_window_present(GTK_WINDOW(window));
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":null}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void add_bridge_script(WebKitUserContentManager *content, const char *name, const char *world) {
    const char *allow[] = {ORIGIN "/*", NULL};
    char *source = read_file(bridge_dir, name, NULL);
    if (!source) g_error("cannot read the bridge script %s in %s", name, bridge_dir);
    WebKitUserScript *script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, NULL)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
}

static void on_startup(GApplication *app, gpointer data) {
    (void)app;
    (void)data;
    web_context = webkit_web_context_new();
    char *data_dir = g_build_filename(g_get_user_data_dir(), "served-window", "webview", NULL);
    char *cache_dir = g_build_filename(g_get_user_cache_dir(), "served-window", "webview", NULL);
    network_session = webkit_network_session_new(data_dir, cache_dir);
    g_free(data_dir);
    g_free(cache_dir);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          SCHEME);
    webkit_web_context_register_uri_scheme(web_context, SCHEME, on_scheme_request, NULL, NULL);
}

static int on_command_line(GApplication *app, GApplicationCommandLine *line, gpointer data) {
    (void)line;
    (void)data;
    if (window) return 0;
    g_application_hold(app);
    window = gtk_application_window_new(GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(window), "Served Window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    add_bridge_script(content, "main_world.js", NULL);
    add_bridge_script(content, "isolated_world.js", BRIDGE_WORLD);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, IPC_HANDLER, BRIDGE_WORLD);
    g_signal_connect(content, "script-message-with-reply-received::" IPC_HANDLER, G_CALLBACK(on_ipc), NULL);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "network-session",
                                              network_session, "user-content-manager", content, NULL));
    g_object_unref(content);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ORIGIN "/index.html");
    return 0;
}

int main(int argc, char **argv) {
    GtkApplication *app = gtk_application_new("app.tovalo.bench.served", G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), NULL);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), NULL);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
