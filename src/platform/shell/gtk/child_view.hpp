// A child view of the GTK shell: a WebKitWebView laid over part of a window
// (the window's content sits in a GtkOverlay) that shows a foreign page. It
// belongs to an engine context of its own, so neither the application's
// schemes nor its bridge, shell services or storage exist for its pages; it
// opens no window and writes no download, and tells its handlers of both.
//
// Internal to platform/shell/gtk; main thread only.
#pragma once

#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>

namespace tovalo::platform::shell::gtk {

// What the view's signals reach. Kept on the view object as well, so that a
// download, which its network session reports, finds the handlers of its view.
struct ChildViewHooks {
    std::string label;
    ChildViewHandlers handlers;
    // Where the overlay lays the view out, in logical units.
    GdkRectangle area{0, 0, 1, 1};
};

class GtkChildView final : public ChildView {
public:
    // Takes over one reference of `view`, which has no parent yet.
    GtkChildView(WebKitWebView* view, std::string label, ChildViewHandlers handlers);
    ~GtkChildView() override;
    GtkChildView(const GtkChildView&) = delete;
    GtkChildView& operator=(const GtkChildView&) = delete;

    Result<void> set_bounds(ChildViewBounds bounds) override;
    Result<void> load_url(std::string_view url) override;
    Result<void> reload() override;
    Result<std::string> current_url() const override;
    Result<std::vector<ChildViewHistoryEntry>> history() const override;
    Result<void> go_back() override;
    Result<void> go_forward() override;

    WebKitWebView* web_view() const { return view_; }

private:
    WebKitWebView* view_;
    std::unique_ptr<ChildViewHooks> hooks_;
};

// Every download of the child views' network session is cancelled before it
// has a destination; the view's handler hears of it first.
void refuse_child_view_downloads(WebKitNetworkSession* session);

// The window's content inside a GtkOverlay, wrapped on first use; the
// overlay that child views are added to.
GtkOverlay* child_view_overlay(GtkWindow* window);

} // namespace tovalo::platform::shell::gtk
