#include "support/fake_shell.hpp"

#include "support/recording_app_handle.hpp"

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
    if (background_failure) return Err(*background_failure);
    background = color;
    return {};
}
Result<platform::shell::WindowTheme> FakeWindow::theme() const {
    std::lock_guard lock(mutex_);
    if (theme_failure) return Err(*theme_failure);
    return current_theme;
}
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
        if (it == windows_.end()) return;
        window = it->second;
        windows_.erase(it);
    }
    window->closed = true;
    notify_window_destroyed(label);
}

void FakeShell::fire_window_destroyed(std::string_view label) { window_closed(std::string(label)); }

bool FakeShell::fire_close_requested(std::string_view label) {
    auto window = fake_window(label);
    if (!window) return false;
    const bool prevented = dispatch_close_requested(window);
    if (!prevented) window_closed(std::string(label));
    return prevented;
}

bool FakeShell::fire_exit_requested(std::optional<int> code) {
    const bool prevented = dispatch_exit_requested(code);
    if (!prevented) {
        std::lock_guard lock(mutex_);
        if (code == platform::shell::kRestartExitCode) {
            restarted_ = true;
        } else {
            exited_with_ = code.value_or(0);
        }
    }
    return prevented;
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
    if (!label.empty() && !windows_.contains(label)) {
        return Err(AppError::shell_error(fmt::format("no window labelled `{}`", label)));
    }
    emitted_.push_back({std::string(label), std::string(event), std::string(payload_json)});
    return {};
}

} // namespace tovalo::testing
