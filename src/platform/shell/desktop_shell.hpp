// The one hand-over from the program entry to the desktop shell. main()
// prepares the process, builds the shell context and then calls
// run_desktop_shell, which owns the main thread until the run loop ends.
// The GTK4/WebKitGTK implementation lives in platform/shell/gtk.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {

// The main window as the shell creates it when its run loop becomes ready.
struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Tovalo Preview";
    double width = 1200, height = 800;          // logical pixels
    double min_width = 480, min_height = 400;   // no maximum
    bool visible = false;                       // revealed later by the page or a fallback
    bool maximized = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool focus = true, focusable = true;
    bool center = false, fullscreen = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool content_protected = false, skip_taskbar = false;
    bool drag_drop_enabled = true;
};

// The generated context: fixed configuration built once at start on a
// dedicated thread (see app_setup/context.hpp).
struct ShellContext {
    std::string product_name = "Tovalo Preview";
    std::string version = "2.0.60";
    std::string identifier = "app.tovalo.preview";
    std::vector<WindowConfig> windows;
    // Content security policy of the pages, as one header value.
    std::string content_security_policy;
    // Only files below these patterns are served through asset: URLs
    // ("$APPCACHE/media-previews/**").
    std::vector<std::string> asset_protocol_scope;
    // The origins ("https://host[:port]") the pages may fetch through the
    // shell's HTTP service: a URL must have exactly one of them as its scheme,
    // host and port, and so must every redirect hop. The program lists the two
    // regional product servers; tests put their loopback servers here.
    std::vector<std::string> http_fetch_allow;
};

// A request on the "zel-document" scheme, answered asynchronously through the
// responder (any thread).
struct SchemeRequest {
    std::string uri;
    std::string method;
    IpcHeaders headers;
};
struct SchemeResponse {
    int status = 200;
    IpcHeaders headers;
    std::vector<std::uint8_t> body;
};
using SchemeResponder = std::function<void(SchemeResponse response)>;
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

struct DesktopShellSetup {
    ShellContext context;
    // Registers the process-wide shared state on the shell before anything
    // else runs. A failure here is fatal (it ends the process itself).
    std::function<void(Shell& shell)> register_state;
    // Called once on the main thread after the main window was created; an
    // error stops start-up with a fatal error naming it.
    std::function<Result<void>(const std::shared_ptr<Shell>& shell)> setup_hook;
    // Close, exit and IPC handlers (ShellHandlers::on_ipc_call is the dispatcher).
    ShellHandlers handlers;
    // A second launch in the same session handed over its arguments and
    // working directory; called on the main thread of the running instance.
    std::function<void(const std::shared_ptr<Shell>& shell, std::vector<std::string> args, std::string cwd)>
        on_second_instance;
    // Scheme name without ":" ("zel-document") to its handler; empty handler: not registered.
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
};

// Runs the shell until its run loop ends; returns the process exit status
// (0 after a normal end, also after a graceful exit). A failure to build the
// application is fatal: the text says that running the application failed,
// followed by the cause, and the status is 101.
int run_desktop_shell(DesktopShellSetup setup);

} // namespace tovalo::platform::shell
