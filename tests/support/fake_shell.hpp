// A shell for tests: windows are plain records, emissions are recorded (as in
// RecordingAppHandle), and a test fires close and exit requests and IPC calls
// through the installed handlers exactly as the real shell would. Its shared
// state is cleared when the test that made it ends (support/handle_teardown.hpp).
#pragma once

#include "platform/shell/shell.hpp"
#include "support/hang_guard.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

struct ShellEmit {
    std::string label; // empty: all windows
    std::string event;
    std::string payload_json;
};

class FakeWindow : public platform::shell::Window {
public:
    explicit FakeWindow(std::string label, std::weak_ptr<platform::shell::Shell> shell)
        : label_(std::move(label)), shell_(std::move(shell)) {}

    std::string label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;
    Result<void> set_background_color(platform::shell::Rgba color) override;
    Result<platform::shell::WindowTheme> theme() const override;
    Result<void> close() override;

    // Test-side state.
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool closed = false;
    platform::shell::WindowTheme current_theme = platform::shell::WindowTheme::Light;
    std::optional<platform::shell::Rgba> background;
    // When set, theme() or set_background_color() fails with it.
    std::optional<AppError> theme_failure;
    std::optional<AppError> background_failure;
    std::vector<std::string> calls; // "show", "hide", "unminimize", "set_focus", ...

private:
    mutable std::mutex mutex_;
    std::string label_;
    std::weak_ptr<platform::shell::Shell> shell_;
};

// A child view as the fake shell keeps it: the test reads where it is and
// what it shows, and plays the page through its handlers. Navigations go
// through the navigation handler like in a browser, without loading anything.
struct FakeChildView {
    std::string owner;
    std::string label;
    platform::shell::ChildViewBounds bounds;
    platform::shell::ChildViewHandlers handlers;
    std::vector<std::string> entries; // the back-forward list, oldest first
    std::size_t current = 0;
    int reloads = 0;
    bool removed = false;
    std::optional<AppError> failure; // when set, every view call fails with it
};

class FakeShell : public platform::shell::Shell {
public:
    // Use FakeShell::create so that shared_from_this works.
    static std::shared_ptr<FakeShell> create(std::filesystem::path root);
    explicit FakeShell(std::filesystem::path root);
    ~FakeShell() override;

    const platform::shell::AppDirectories& directories() const override { return dirs_; }
    void use_resolved_local_data(const std::filesystem::path& folder) override {
        platform::shell::adopt_resolved_local_data(dirs_, folder);
    }
    // Before any call: for tests of a shell whose folders could not be resolved.
    void set_directories(platform::shell::AppDirectories dirs) { dirs_ = std::move(dirs); }
    std::shared_ptr<platform::shell::Window> get_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    void request_exit(int code) override;
    void request_restart() override;
    // Once the name is given up, a launch never waits: it starts again.
    void exit_begun() override { launches_wait_ = !gave_up_single_instance_name_; }
    void exit_cancelled() override { launches_wait_ = false; }
    void give_up_single_instance_name() override {
        gave_up_single_instance_name_ = true;
        launches_wait_ = false;
    }
    bool gave_up_single_instance_name() const { return gave_up_single_instance_name_; }
    // Whether a launch now would wait for the outcome of an exit under way.
    bool launches_wait() const { return launches_wait_; }
    Result<void> show_notification(std::string_view title, std::string_view body) override;
    std::vector<std::string> preferred_locales() const override;
    Result<void> open_file_with_default_application(const std::filesystem::path& path) override;
    // Files handed to the default application, in order.
    std::vector<std::filesystem::path> opened_files() const;
    // When set, opening a file fails with it.
    std::optional<AppError> open_file_failure;
    Result<void> open_url_with_default_application(std::string_view url) override;
    // URLs handed to the default application, in order (failed ones too).
    std::vector<std::string> opened_urls() const;
    // When set, opening a URL fails with it.
    void fail_opening_urls(std::optional<AppError> failure);

    Result<std::unique_ptr<platform::shell::ChildView>> create_child_view(
        std::string_view owner_label, std::string_view label, std::string_view url,
        platform::shell::ChildViewBounds bounds, platform::shell::ChildViewHandlers handlers) override;
    // The child view last created under `label` (kept after its removal); null when none.
    std::shared_ptr<FakeChildView> child_view(std::string_view label) const;
    // Navigates the view as a link click would (through the navigation handler).
    void click_link(std::string_view label, std::string_view url);

    std::shared_ptr<FakeWindow> add_window(std::string label);
    std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;

    // Fire requests as the user or the system would; true when prevented.
    bool fire_close_requested(std::string_view label);
    bool fire_exit_requested(std::optional<int> code = std::nullopt, bool from_termination_signal = false);
    // A termination signal (SIGTERM, SIGINT, SIGHUP) as the GTK shell hands it
    // over: the first as an exit request, later ones to the forced-exit
    // handler, or, without one, as an exit that nothing can prevent.
    void fire_termination_signal(int signal);
    // The window goes away without a close request (as at exit, or when the
    // system destroys it); the window-destroyed listeners hear its label.
    void fire_window_destroyed(std::string_view label);
    // The web process of the window's page ends; the window stays.
    void fire_page_ended(std::string_view label) { notify_page_ended(label); }

    // Delivers an IPC call from `label` and waits for its answer, at most
    // `wait` (nullopt when none came). The default is the hang guard: an
    // answer comes when the command has done its work, however long load
    // makes that; a test that expects no answer passes its own short wait.
    std::optional<platform::shell::IpcAnswer> call(std::string_view label, std::string command,
                                                   platform::shell::IpcBody body = platform::shell::IpcJsonBody{"{}"},
                                                   platform::shell::IpcHeaders headers = {},
                                                   std::chrono::milliseconds wait = kHangGuard);

    std::vector<ShellEmit> emitted() const;
    // Emits addressed to window `label` (empty: those to all windows) fail
    // with `error` (nothing recorded); nullopt makes them succeed again.
    void fail_emits_to(std::string label, std::optional<AppError> error);
    // The code of the exit that went through (not prevented), if any.
    std::optional<int> exited_with() const;
    bool restarted() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::vector<std::string> locales{"en-US"};

protected:
    Result<void> deliver_to_windows(std::string_view label, std::string_view event,
                                    std::string_view payload_json) override;

private:
    friend class FakeWindow;
    void window_closed(const std::string& label);

    platform::shell::AppDirectories dirs_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<ShellEmit> emitted_;
    std::map<std::string, AppError, std::less<>> failing_emits_;
    std::optional<int> exited_with_;
    std::atomic<bool> gave_up_single_instance_name_{false};
    std::atomic<bool> launches_wait_{false};
    bool restarted_ = false;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<std::filesystem::path> opened_files_;
    std::vector<std::string> opened_urls_;
    std::optional<AppError> open_url_failure_;
    std::map<std::string, std::shared_ptr<FakeChildView>, std::less<>> child_views_;
};

} // namespace tovalo::testing
