/*
 * Shows foreign pages in WebKit views laid over a window's content and reports their events to the
 * owner's handlers. GtkShell::create_child_view builds a view in a context and network session
 * kept for child views, and GtkChildView connects its signals to one ChildViewHooks. The same
 * hooks hang on the view object under a key, because the overlay's layout and the session's
 * download signal know only the widget. Navigations are put to a handler, while new windows and
 * downloads are reported and refused. The ChildView operations fail off the main thread;
 * destruction alone is allowed anywhere and is posted there.
 */
#include "platform/shell/gtk/child_view.hpp"

#include "platform/shell/gtk/gtk_shell.hpp"
#include "platform/shell/gtk/guarded.hpp"
#include "platform/shell/gtk/web_view_construction.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace tovalo::platform::shell::gtk {

namespace {

constexpr const char* kHooksKey = "tovalo-child-view-hooks";
constexpr double kMaxExtent = 32768;

// Tests for ownership of the default main context, which a thread has while it runs the main loop.
// On the main thread it is therefore also false before the loop has acquired the context.
bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

Result<void> require_ui_thread() {
    if (on_ui_thread()) return {};
    return Err(AppError::shell_error("Child views are used on the main thread only."));
}

// A missing request or URI becomes an empty string, since building a std::string from a null
// pointer is undefined.
std::string uri_of(WebKitURIRequest* request) {
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

std::string uri_of(WebKitNavigationAction* action) {
    return action ? uri_of(webkit_navigation_action_get_request(action)) : std::string();
}

// Responses without HTTP headers count as not attached. The disposition is compared without regard
// to case, so "Attachment" matches too. Both out values are allocated by libsoup and belong to
// this function, which frees them whatever the comparison gave.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    bool attachment = false;
    if (soup_message_headers_get_content_disposition(headers, &disposition, &params)) {
        attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    }
    g_free(disposition);
    if (params) g_hash_table_destroy(params);
    return attachment;
}

enum class Verdict { Default, Refuse };

// Decides without touching the decision object; on_decide_policy carries the verdict out. Default
// means WebKit goes on as it would without us, so decision types not handled here pass through.
Verdict decide(ChildViewHooks& hooks, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const ChildViewHandlers& handlers = hooks.handlers;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        const std::string uri = uri_of(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        // The empty documents of the page's own frames load nothing from anywhere.
        if (uri == "about:blank" || uri == "about:srcdoc") return Verdict::Default;
        // With no handler set, every navigation is let through; a handler can only refuse.
        if (handlers.allow_navigation && !handlers.allow_navigation(uri)) return Verdict::Refuse;
        return Verdict::Default;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        const std::string uri = uri_of(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        // The handler only hears of the address. Whatever it does with it, this view opens no
        // window.
        if (handlers.new_window_requested) handlers.new_window_requested(uri);
        return Verdict::Refuse;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        if (!response) return Verdict::Default;
        const guint status = webkit_uri_response_get_status_code(response);
        // 204 and 205 bring no content to show. Without this exit, one with no displayable type
        // would be reported as a download.
        if (status == 204 || status == 205) return Verdict::Default;
        // What the engine would save instead of showing is refused here,
        // before a download exists.
        if (!is_attachment(response) && webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
            return Verdict::Default;
        }
        // Reached for an attachment or a type the engine can't show. An HTML page sent with
        // "Content-Disposition: attachment" ends up here although its type is supported.
        if (handlers.download_requested) {
            handlers.download_requested(uri_of(webkit_response_policy_decision_get_request(response_decision)));
        }
        return Verdict::Refuse;
    }
    }
    return Verdict::Default;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          ChildViewHooks* hooks) {
    // On failure the request is refused: the safe answer.
    const Verdict verdict =
        guarded("A preview's navigation decision", [&] { return decide(*hooks, decision, type); }, Verdict::Refuse);
    // FALSE leaves the decision to WebKit's default handling. TRUE claims it, which is why the
    // decision must have been ignored before TRUE is returned.
    if (verdict == Verdict::Default) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A null return tells WebKit that no new view exists. It stands outside the guarded call, so a
// failing handler can't change the refusal.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, ChildViewHooks* hooks) {
    guarded("A preview's new window", [&] {
        if (hooks->handlers.new_window_requested) hooks->handlers.new_window_requested(uri_of(action));
    });
    return nullptr;
}

// Runs on each change of the title property; a page without a title is reported as an empty
// string.
void on_title(WebKitWebView* view, GParamSpec*, ChildViewHooks* hooks) {
    guarded("A preview's title", [&] {
        const gchar* title = webkit_web_view_get_title(view);
        if (hooks->handlers.title_changed) hooks->handlers.title_changed(title ? title : "");
    });
}

// Redirects and commits are not passed on. WebKit also signals the finished state after a failed
// load, so load_finished does not mean that the page arrived.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, ChildViewHooks* hooks) {
    guarded("A preview's load", [&] {
        if (event == WEBKIT_LOAD_STARTED && hooks->handlers.load_started) hooks->handlers.load_started();
        if (event == WEBKIT_LOAD_FINISHED && hooks->handlers.load_finished) hooks->handlers.load_finished();
    });
}

// TRUE ends the signal's emission, so WebKit's own default does not go on to pick a destination.
gboolean cancel_at_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    // Cancelled whatever happens; the destination is never chosen, so no file is written.
    g_signal_connect(download, "decide-destination", G_CALLBACK(cancel_at_destination), nullptr);
    guarded("A preview's download", [&] {
        WebKitWebView* view = webkit_download_get_web_view(download);
        // The session's signal names no hooks, so they are looked up on the download's view. The
        // view may be gone, or tear_down may have cleared the key; then nobody is told and the
        // download is still cancelled.
        auto* hooks = view ? static_cast<ChildViewHooks*>(g_object_get_data(G_OBJECT(view), kHooksKey)) : nullptr;
        if (hooks && hooks->handlers.download_requested) {
            hooks->handlers.download_requested(uri_of(webkit_download_get_request(download)));
        }
    });
    webkit_download_cancel(download);
}

// The overlay's layout of its children: a child view exactly at its area.
gboolean place_child(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    // A widget without hooks is not a live child view, and FALSE leaves it to the overlay's usual
    // placement.
    auto* hooks = static_cast<ChildViewHooks*>(g_object_get_data(G_OBJECT(widget), kHooksKey));
    if (!hooks) return FALSE;
    *allocation = hooks->area;
    return TRUE;
}

// Signals are disconnected and the key is cleared before the hooks are deleted: stopping the load
// or leaving the overlay could otherwise call back into freed memory. The parent is null when the
// view was never added to an overlay. The last unref gives back the reference the constructor took
// over; the overlay's own goes with the removal.
void tear_down(WebKitWebView* view, ChildViewHooks* hooks) {
    g_signal_handlers_disconnect_by_data(view, hooks);
    g_object_set_data(G_OBJECT(view), kHooksKey, nullptr);
    delete hooks;
    webkit_web_view_stop_loading(view);
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    if (parent && GTK_IS_OVERLAY(parent)) gtk_overlay_remove_overlay(GTK_OVERLAY(parent), GTK_WIDGET(view));
    g_object_unref(view);
}

} // namespace

// ---------------------------------------------------------------------------
// GtkChildView

GtkChildView::GtkChildView(WebKitWebView* view, std::string label, ChildViewHandlers handlers)
    : view_(view), hooks_(std::make_unique<ChildViewHooks>(ChildViewHooks{std::move(label), std::move(handlers), {}})) {
    // The view and its signals get a plain pointer. It stays valid because the hooks live on the
    // heap and are deleted only by tear_down, after all of these links are cut.
    ChildViewHooks* hooks = hooks_.get();
    g_object_set_data(G_OBJECT(view_), kHooksKey, hooks);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), hooks);
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), hooks);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), hooks);
}

// The hooks are released from their unique_ptr because a posted tear_down runs after this object
// is gone. The lambda therefore carries the two pointers and never `this`.
GtkChildView::~GtkChildView() {
    WebKitWebView* view = view_;
    ChildViewHooks* hooks = hooks_.release();
    if (on_ui_thread()) {
        tear_down(view, hooks);
    } else {
        post_to_main_thread([view, hooks] { tear_down(view, hooks); });
    }
}

Result<void> GtkChildView::set_bounds(ChildViewBounds bounds) {
    TRY(require_ui_thread());
    // Checked before anything is stored, so rejected bounds leave the old area in force. NaN has
    // to be caught here because std::clamp would pass it through to the rounding.
    for (double value : {bounds.x, bounds.y, bounds.width, bounds.height}) {
        if (!std::isfinite(value)) return Err(AppError::shell_error("Child view bounds must be finite numbers."));
    }
    // Clamping keeps the casts within int and the size at one unit or more: an x of -5.4 becomes
    // 0, a width of 0.2 becomes 1 and a width of 300.5 becomes 301.
    const auto offset = [](double v) { return int(std::lround(std::clamp(v, 0.0, kMaxExtent))); };
    const auto size = [](double v) { return int(std::lround(std::clamp(v, 1.0, kMaxExtent))); };
    hooks_->area = {offset(bounds.x), offset(bounds.y), size(bounds.width), size(bounds.height)};
    // The overlay asks for the area when it lays out (place_child); the
    // size request keeps the view from being given less than that.
    GtkWidget* widget = GTK_WIDGET(view_);
    gtk_widget_set_size_request(widget, hooks_->area.width, hooks_->area.height);
    // A pure move leaves the size request unchanged, so the new position needs a layout asked for
    // explicitly. On the call from create_child_view there is no parent yet, and the stored area
    // serves the first layout.
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_widget_queue_allocate(parent);
    return {};
}

Result<void> GtkChildView::load_url(std::string_view url) {
    TRY(require_ui_thread());
    // Copied because a string_view need not end in the null character that WebKit expects.
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return {};
}

Result<void> GtkChildView::reload() {
    TRY(require_ui_thread());
    webkit_web_view_reload(view_);
    return {};
}

Result<std::string> GtkChildView::current_url() const {
    TRY(require_ui_thread());
    const gchar* uri = webkit_web_view_get_uri(view_);
    return std::string(uri ? uri : "");
}

Result<std::vector<ChildViewHistoryEntry>> GtkChildView::history() const {
    TRY(require_ui_thread());
    std::vector<ChildViewHistoryEntry> entries;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    // Without a current item nothing has been loaded yet, and the history is empty rather than an
    // error.
    if (!list || !webkit_back_forward_list_get_current_item(list)) return entries;
    // Walked by position from the current item, oldest first.
    GList* back = webkit_back_forward_list_get_back_list(list);
    // Only the length is needed. The list cells are ours to free, the items in them are not.
    const int back_count = int(g_list_length(back));
    g_list_free(back);
    GList* forward = webkit_back_forward_list_get_forward_list(list);
    const int forward_count = int(g_list_length(forward));
    g_list_free(forward);
    // Index 0 is the current item, negative ones lie behind it. With two back and one forward
    // entry the loop runs from -2 to 1 and gives four entries, the third marked as current.
    for (int index = -back_count; index <= forward_count; ++index) {
        WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(list, index);
        if (!item) continue;
        const gchar* uri = webkit_back_forward_list_item_get_uri(item);
        entries.push_back({uri ? uri : "", index == 0});
    }
    return entries;
}

Result<void> GtkChildView::go_back() {
    TRY(require_ui_thread());
    webkit_web_view_go_back(view_);
    return {};
}

Result<void> GtkChildView::go_forward() {
    TRY(require_ui_thread());
    webkit_web_view_go_forward(view_);
    return {};
}

// ---------------------------------------------------------------------------

void refuse_child_view_downloads(WebKitNetworkSession* session) {
    // To be connected once per session, or the handler would hear of each download twice.
    // prepare_child_views ensures this by creating the session only once.
    g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

GtkOverlay* child_view_overlay(GtkWindow* window) {
    GtkWidget* content = gtk_window_get_child(window);
    if (content && GTK_IS_OVERLAY(content)) return GTK_OVERLAY(content);
    GtkWidget* focus = gtk_window_get_focus(window);
    // Focus is noted only if it lies in the content that is about to move; focus elsewhere is left
    // alone.
    const bool refocus = focus && content && (focus == content || gtk_widget_is_ancestor(focus, content));
    GtkWidget* overlay = gtk_overlay_new();
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(place_child), nullptr);
    if (content) {
        // The window drops its reference when its child is unset, which could destroy the page.
        // Ours keeps it alive until the overlay holds it. Unsetting comes first because a GTK
        // widget can't be given a second parent.
        g_object_ref(content);
        gtk_window_set_child(window, nullptr);
        gtk_overlay_set_child(GTK_OVERLAY(overlay), content);
        g_object_unref(content);
    }
    gtk_window_set_child(window, overlay);
    // Moving the page into the overlay took its keyboard focus away.
    if (refocus) gtk_widget_grab_focus(focus);
    return GTK_OVERLAY(overlay);
}

void GtkShell::prepare_child_views() {
    // The first child view creates the context and session, and later ones share them, cookies and
    // cache included.
    if (child_context_) return;
    child_context_ = webkit_web_context_new();
    const auto data_dir = (directories_.data / "web-preview").string();
    const auto cache_dir = (directories_.cache / "web-preview").string();
    child_session_ = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
    refuse_child_view_downloads(child_session_);
}

Result<std::unique_ptr<ChildView>> GtkShell::create_child_view(std::string_view owner_label, std::string_view label,
                                                              std::string_view url, ChildViewBounds bounds,
                                                              ChildViewHandlers handlers) {
    TRY(require_ui_thread());
    if (exiting_) return Err(AppError::shell_error("the application is exiting"));
    auto owner = find_window(owner_label);
    GtkWindow* window = owner ? owner->gtk_window() : nullptr;
    if (!window) return Err(AppError::shell_error(fmt::format("no window labelled `{}`", owner_label)));
    prepare_child_views();
    // No user content manager of the application's: the view gets an empty
    // one, with no bridge script and no message handler.
    auto* web_view = construct_web_view(child_context_, child_session_, nullptr);
    // Turns the new widget's floating reference into the owned one that GtkChildView takes over.
    g_object_ref_sink(web_view);
    auto view = std::make_unique<GtkChildView>(web_view, std::string(label), std::move(handlers));
    // From here a failing step destroys `view`, which tears the web view down again. Bounds are
    // set before the view joins the overlay so that its first layout already finds the area.
    TRY(view->set_bounds(bounds));
    gtk_overlay_add_overlay(child_view_overlay(window), GTK_WIDGET(web_view));
    TRY(view->load_url(url));
    return std::unique_ptr<ChildView>(std::move(view));
}

} // namespace tovalo::platform::shell::gtk
