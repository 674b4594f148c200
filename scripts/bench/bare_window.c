/* The least GTK4 + WebKitGTK program that does what the desktop program does
 * before its first window shows: a hidden window whose page makes one IPC
 * round trip, answered by showing the window. The start-up benchmark compares
 * the desktop program against it. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static GtkWidget *window;

static gboolean on_ipc(WebKitUserContentManager *manager, JSCValue *message, WebKitScriptMessageReply *reply,
                       gpointer data) {
    (void)manager;
    (void)data;
    gtk_window_present(GTK_WINDOW(window));
    JSCValue *answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void on_activate(GtkApplication *app, gpointer data) {
    (void)data;
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare Window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", NULL);
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), NULL);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    g_object_unref(content);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_widget_realize(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>bare</title><p id=s>Starting</p><script>"
                              "window.webkit.messageHandlers.ipc.postMessage('reveal')"
                              ".then(() => { document.getElementById('s').textContent = 'Ready.'; });"
                              "</script>",
                              "about:blank");
}

int main(int argc, char **argv) {
    GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
