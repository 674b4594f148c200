/*
 * Records what the application does with windows, child views, notifications, files and URLs, and
 * plays the system's side by sending close, exit, signal and IPC events into the dispatch
 * functions of the base shell. Closing a window, whether through FakeWindow::close() or by the
 * test, runs through fire_close_requested() and, unless a handler prevents it, window_closed(),
 * which drops the window and tells the listeners. The shell's mutex is not recursive, so the code
 * lets go of it before it calls handlers, listeners or its own locking methods.
 */
#include "support/fake_shell.hpp"

#include "support/recording_app_handle.hpp"

#include <fmt/format.h>

#include <condition_variable>

namespace tovalo::testing {

using platform::shell::IpcAnswer;

Result<void> FakeWindow::show() {
    std::lock_guard lock(mutex_);
    calls.push_back("show");
    visible = true;
    return {};
}
Result<void> FakeWindow::hide() {
    std::lock_guard lock(mutex_);
    calls.push_back("hide");
    visible = false;
    return {};
}
Result<void> FakeWindow::unminimize() {
    std::lock_guard lock(mutex_);
    calls.push_back("unminimize");
    minimized = false;
    return {};
}
Result<void> FakeWindow::set_focus() {
    std::lock_guard lock(mutex_);
    calls.push_back("set_focus");
    focused = true;
    return {};
}
Result<bool> FakeWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible;
}
Result<bool> FakeWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized;
}
Result<void> FakeWindow::set_background_color(platform::shell::Rgba color) {
    std::lock_guard lock(mutex_);
    calls.push_back("set_background_color");
    // The call is already recorded at this point, so a test can see a failed attempt, while the
    // old background stays.
    if (background_failure) return Err(*background_failure);
    background = color;
    return {};
}
Result<platform::shell::WindowTheme> FakeWindow::theme() const {
    std::lock_guard lock(mutex_);
    if (theme_failure) return Err(*theme_failure);
    return current_theme;
}
// Success means only that the request was made: a handler may have prevented it and left the
// window open. The shell is held weakly, so a window that outlives it gets an error.
Result<void> FakeWindow::close() {
    auto shell = shell_.lock();
    if (!shell) return Err(AppError::shell_error("the shell is gone"));
    static_cast<FakeShell&>(*shell).fire_close_requested(label_);
    return {};
}

std::shared_ptr<FakeShell> FakeShell::create(std::filesystem::path root) {
    return std::make_shared<FakeShell>(std::move(root));
}

FakeShell::FakeShell(std::filesystem::path root) : dirs_(directories_under(root)) {}

std::shared_ptr<platform::shell::Window> FakeShell::get_window(std::string_view label) const {
    return fake_window(label);
}

std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, _] : windows_) labels.push_back(label);
    return labels;
}

// The shell must already be owned by a shared pointer, as create() arranges, because
// shared_from_this() throws otherwise. The window gets only a weak reference, since the shell owns
// the window and a strong one would make a cycle. Adding a label again replaces the window in the
// map without reporting the former one as destroyed.
std::shared_ptr<FakeWindow> FakeShell::add_window(std::string label) {
    auto window = std::make_shared<FakeWindow>(label, std::static_pointer_cast<Shell>(shared_from_this()));
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = window;
    return window;
}

void FakeShell::window_closed(const std::string& label) {
    std::shared_ptr<FakeWindow> window;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        // A label that is not in the map is ignored, so closing a window twice reports it as
        // destroyed once.
        if (it == windows_.end()) return;
        window = it->second;
        windows_.erase(it);
    }
    // Done after the erase and outside the lock: listeners find the window already gone and can
    // call back into the shell without a deadlock.
    window->closed = true;
    notify_window_destroyed(label);
}

namespace {

// A navigation as the browser makes it: asked of the navigation handler, then
// a new history entry that drops the forward ones.
void navigate_child_view(FakeChildView& view, std::string_view url) {
    // Without a handler every navigation is allowed; a refused one leaves the history as it was.
    if (view.handlers.allow_navigation && !view.handlers.allow_navigation(url)) return;
    // With entries a, b, c and current at 0, going to d cuts the list to a and then makes it a, d
    // with current at 1. An empty list is left out because resize(1) would put a blank entry in
    // it.
    if (!view.entries.empty()) view.entries.resize(view.current + 1);
    view.entries.emplace_back(url);
    view.current = view.entries.size() - 1;
}

// Child views are used on one thread at a time (the UI thread's part), so the
// shared record needs no lock of its own.
class FakeChildViewHandle : public platform::shell::ChildView {
public:
    explicit FakeChildViewHandle(std::shared_ptr<FakeChildView> view) : view_(std::move(view)) {}
    // Only marks the record; the shell's map keeps it until the label is used again, so a test can
    // look at the view after its removal.
    ~FakeChildViewHandle() override { view_->removed = true; }

    Result<void> set_bounds(platform::shell::ChildViewBounds bounds) override {
        if (view_->failure) return Err(*view_->failure);
        view_->bounds = bounds;
        return {};
    }
    Result<void> load_url(std::string_view url) override {
        if (view_->failure) return Err(*view_->failure);
        navigate_child_view(*view_, url);
        return {};
    }
    Result<void> reload() override {
        if (view_->failure) return Err(*view_->failure);
        ++view_->reloads;
        return {};
    }
    Result<std::string> current_url() const override {
        if (view_->failure) return Err(*view_->failure);
        if (view_->entries.empty()) return std::string();
        return view_->entries[view_->current];
    }
    Result<std::vector<platform::shell::ChildViewHistoryEntry>> history() const override {
        if (view_->failure) return Err(*view_->failure);
        std::vector<platform::shell::ChildViewHistoryEntry> out;
        for (std::size_t i = 0; i < view_->entries.size(); ++i) out.push_back({view_->entries[i], i == view_->current});
        return out;
    }
    Result<void> go_back() override {
        if (view_->failure) return Err(*view_->failure);
        // At the oldest entry this does nothing and still succeeds. Moving through the history
        // does not ask the navigation handler.
        if (view_->current > 0) --view_->current;
        return {};
    }
    Result<void> go_forward() override {
        if (view_->failure) return Err(*view_->failure);
        if (view_->current + 1 < view_->entries.size()) ++view_->current;
        return {};
    }

private:
    std::shared_ptr<FakeChildView> view_;
};

} // namespace

Result<std::unique_ptr<platform::shell::ChildView>> FakeShell::create_child_view(
    std::string_view owner_label, std::string_view label, std::string_view url, platform::shell::ChildViewBounds bounds,
    platform::shell::ChildViewHandlers handlers) {
    if (!fake_window(owner_label)) return Err(AppError::shell_error(fmt::format("no window `{}`", owner_label)));
    auto view = std::make_shared<FakeChildView>();
    view->owner = std::string(owner_label);
    view->label = std::string(label);
    view->bounds = bounds;
    view->handlers = std::move(handlers);
    // The first URL goes straight into the history without asking the navigation handler, so the
    // list starts with one entry.
    view->entries.emplace_back(url);
    {
        std::lock_guard lock(mutex_);
        // A second view with the same label takes the place of the first here, yet the older
        // handle goes on using its own record.
        child_views_[std::string(label)] = view;
    }
    return std::make_unique<FakeChildViewHandle>(std::move(view));
}

std::shared_ptr<FakeChildView> FakeShell::child_view(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = child_views_.find(label);
    return it == child_views_.end() ? nullptr : it->second;
}

void FakeShell::click_link(std::string_view label, std::string_view url) {
    auto view = child_view(label);
    if (!view) return;
    navigate_child_view(*view, url);
}

void FakeShell::fire_window_destroyed(std::string_view label) { window_closed(std::string(label)); }

bool FakeShell::fire_close_requested(std::string_view label) {
    auto window = fake_window(label);
    // False also stands for an unknown label, not just for a close that went through.
    if (!window) return false;
    const bool prevented = dispatch_close_requested(window);
    if (!prevented) window_closed(std::string(label));
    return prevented;
}

bool FakeShell::fire_exit_requested(std::optional<int> code, bool from_termination_signal) {
    const bool prevented = dispatch_exit_requested(code, from_termination_signal);
    if (!prevented) {
        std::lock_guard lock(mutex_);
        // A restart is told apart by its exit code and leaves exited_with_ alone; an exit without
        // a code counts as 0.
        if (code == platform::shell::kRestartExitCode) {
            restarted_ = true;
        } else {
            exited_with_ = code.value_or(0);
        }
    }
    return prevented;
}

void FakeShell::fire_termination_signal(int signal) {
    switch (dispatch_termination_signal(signal)) {
    // A handler can still prevent this exit, whereas ExitNow records its exit without asking.
    case TerminationSignalAction::ExitRequest: fire_exit_requested(std::nullopt, true); break;
    case TerminationSignalAction::ExitNow: {
        std::lock_guard lock(mutex_);
        exited_with_ = 0;
        break;
    }
    case TerminationSignalAction::Handled: break;
    }
}

void FakeShell::request_exit(int code) { fire_exit_requested(code); }
void FakeShell::request_restart() { fire_exit_requested(platform::shell::kRestartExitCode); }

Result<void> FakeShell::show_notification(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(std::string(title), std::string(body));
    return {};
}

std::vector<std::string> FakeShell::preferred_locales() const { return locales; }

Result<void> FakeShell::open_file_with_default_application(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (open_file_failure) return Err(*open_file_failure);
    opened_files_.push_back(path);
    return {};
}

Result<void> FakeShell::open_url_with_default_application(std::string_view url) {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, unlike in open_file_with_default_application(), which
    // leaves failed files out.
    opened_urls_.emplace_back(url);
    if (open_url_failure_) return Err(*open_url_failure_);
    return {};
}

std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

void FakeShell::fail_opening_urls(std::optional<AppError> failure) {
    std::lock_guard lock(mutex_);
    open_url_failure_ = std::move(failure);
}

std::vector<std::filesystem::path> FakeShell::opened_files() const {
    std::lock_guard lock(mutex_);
    return opened_files_;
}

std::optional<IpcAnswer> FakeShell::call(std::string_view label, std::string command, platform::shell::IpcBody body,
                                         platform::shell::IpcHeaders headers, std::chrono::milliseconds wait) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<IpcAnswer> answer;
    };
    // Shared with the responder because an answer may come after the wait has run out and this
    // function has returned; the slot must still exist then.
    auto slot = std::make_shared<Slot>();
    platform::shell::IpcCall ipc;
    ipc.command = command;
    ipc.window_label = std::string(label);
    ipc.body = std::move(body);
    ipc.headers = std::move(headers);
    ipc.responder = platform::shell::IpcResponder(command, [slot](IpcAnswer answer) {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
        slot->cv.notify_all();
    });
    // Called without holding the slot's mutex, because a handler may answer on this very thread
    // before the call returns. The wait below then finds the answer and ends at once.
    dispatch_ipc_call(std::move(ipc));
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, wait, [&] { return slot->answer.has_value(); });
    return slot->answer;
}

std::vector<ShellEmit> FakeShell::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::optional<int> FakeShell::exited_with() const {
    std::lock_guard lock(mutex_);
    return exited_with_;
}

bool FakeShell::restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

Result<void> FakeShell::deliver_to_windows(std::string_view label, std::string_view event,
                                           std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    // An empty label means all windows and does not need any to exist. An unknown label is refused
    // first, even if a failure is scripted for it.
    if (!label.empty() && !windows_.contains(label)) {
        return Err(AppError::shell_error(fmt::format("no window labelled `{}`", label)));
    }
    // Matches the exact label: a failure set for the empty label stops emits to all windows but
    // not those to a named one.
    if (auto failing = failing_emits_.find(label); failing != failing_emits_.end()) {
        return Err(failing->second);
    }
    emitted_.push_back({std::string(label), std::string(event), std::string(payload_json)});
    return {};
}

void FakeShell::fail_emits_to(std::string label, std::optional<AppError> error) {
    std::lock_guard lock(mutex_);
    if (error) {
        failing_emits_.insert_or_assign(std::move(label), std::move(*error));
    } else {
        failing_emits_.erase(label);
    }
}

} // namespace tovalo::testing
