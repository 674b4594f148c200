// The "files" namespace as a mobile client reaches it: through the remote
// API's entry with the program's files dispatcher in its slot, on a real
// database with the session and settings repositories. HOME, the temp folder,
// the Claude folder and Git's configuration point into a temporary folder;
// the application's folders lie in the home folder, as on a desktop.
#pragma once

#include "commands/filesystem/git/git_repo.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/router/request_policy.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::files::testing {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kOutside =
    "This path is outside the project and the folders Tovalo shares with mobile devices.";
inline constexpr std::string_view kUnknown = "projectDirectory is not a known Tovalo project";

using tovalo::testing::write_file;

// Exchanges two entries of the project over and over (renameat2 with
// RENAME_EXCHANGE: at every instant each name exists) while it lives, a
// bounded number of times, each state lasting `pace` (a request that makes
// many checks passes them all only in a state that lasts); stopped, it leaves
// both as they began.
class Exchanger {
public:
    Exchanger(fs::path a, fs::path b, std::chrono::microseconds pace = std::chrono::microseconds(0))
        : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this, pace] {
            for (int i = 0; i < 20'000'000; ++i) {
                {
                    std::unique_lock lock(mutex_);
                    resumed_.wait(lock, [this] { return !paused_.load() || !running_.load(); });
                    if (!running_.load()) return;
                    if (!exchange_locked()) return;
                }
                if (pace.count() > 0) std::this_thread::sleep_for(pace);
            }
        });
    }
    ~Exchanger() { stop(); }
    Exchanger(const Exchanger&) = delete;
    Exchanger& operator=(const Exchanger&) = delete;
    // Until resume(), both paths are as they were given and stay so: a call
    // made meanwhile is certain to find the ground still.
    void pause() {
        // Raised before the lock is asked for, so that an exchanger without a
        // pace waits instead of taking the lock again at once.
        paused_ = true;
        std::lock_guard lock(mutex_);
        if (exchanges_.load() % 2 != 0) (void)exchange_locked();
    }
    void resume() {
        {
            std::lock_guard lock(mutex_);
            paused_ = false;
        }
        resumed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        resumed_.notify_all();
        if (!thread_.joinable()) return;
        thread_.join();
        if (exchanges_.load() % 2 != 0) (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        EXPECT_EQ(error_, 0) << std::strerror(error_);
    }
    long exchanges() const { return exchanges_.load(); }

private:
    bool exchange_locked() {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
            error_ = errno;
            return false;
        }
        exchanges_.fetch_add(1);
        return true;
    }

    fs::path a_;
    fs::path b_;
    std::mutex mutex_;
    std::condition_variable resumed_;
    std::atomic<bool> paused_ = false;
    std::atomic<bool> running_ = true;
    std::atomic<long> exchanges_ = 0;
    int error_ = 0;
    std::thread thread_;
};


class FilesNamespaceTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        root_ = fs::canonical(dir_.path());
        home_ = root_ / "home";
        project_ = home_ / "work" / "app";
        outside_ = root_ / "elsewhere";
        for (const auto& d : {home_, project_, outside_, root_ / "sys"}) fs::create_directories(d);
        if (const char* tmp = std::getenv("TMPDIR")) original_tmpdir_ = tmp;
        env_ = tovalo::testing::isolated_git_environment(home_, root_ / "sys");
        env_.emplace_back(std::make_unique<tovalo::testing::ScopedEnv>("CLAUDE_CONFIG_DIR", (home_ / "claude-config").c_str()));
        env_.emplace_back(std::make_unique<tovalo::testing::ScopedEnv>("XDG_RUNTIME_DIR", (root_ / "run").c_str()));
        open_app();
        know(project_);
    }

    // The application over `pool_` and its folders under `app_root`: the
    // files dispatcher in its slot, the repositories registered.
    void open_app(std::optional<fs::path> app_root = std::nullopt) {
        sessions_ = std::make_shared<db_utils::SessionRepository>(pool_);
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(app_root.value_or(home_ / "app"));
        app_->manage(pool_);
        app_->manage(sessions_);
        app_->manage(settings_);
        dispatchers_ = std::make_shared<NamespaceDispatchers>();
        dispatchers_->files = &dispatch;
        app_->manage(dispatchers_);
    }

    const platform::shell::AppDirectories& dirs() const { return app_->directories(); }

    // A stored session whose project (and project root) is `directory`.
    void know(const fs::path& directory) { store_session("s-" + std::to_string(++sessions_made_), directory); }
    void store_session(const std::string& id, const fs::path& directory) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ($1, 'n', $2, $2, 'h', 500, 1000)",
             {id, directory.string()});
    }
    // `name` of the project replaced by a link to `target`, the link and the
    // project folder given one time: what differs between two such states is
    // the link's target alone.
    void link(const std::string& name, const fs::path& target) {
        fs::remove_all(project_ / name);
        fs::create_symlink(target, project_ / name);
        const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (project_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, project_.c_str(), times, 0), 0);
    }
    // The project history as the interface stores it.
    void remember(std::vector<std::string> directories) {
        ASSERT_TRUE(settings_->set_setting("global.project_directory_history", json(directories).dump()));
    }

    // Runs `body` as an unprivileged user, whose fixture makes its own folders
    // under the machine's temp folder, not under this test's.
    template <class Body>
    void unprivileged(Body body) {
        tovalo::testing::ScopedEnv machine_temp("TMPDIR", original_tmpdir_ ? original_tmpdir_->c_str() : nullptr);
        tovalo::testing::run_as_unprivileged_user(body);
    }

    RpcResponse call(std::string method, json params) {
        std::optional<std::string> key;
        if (router::request_policy::is_mutating_method(method)) key = "key-" + std::to_string(++calls_);
        RpcRequest request{std::move(method), "c-" + std::to_string(++calls_), std::move(key), std::move(params)};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_), 60s);
        if (!done) throw std::runtime_error("the remote call did not end");
        return std::move(*done);
    }
    // The result, or {"code", "message"} of the error.
    json ask(std::string method, json params) {
        const auto response = call(std::move(method), std::move(params));
        if (response.error) return refusal(response.error->code, response.error->message);
        return response.result.value_or(json());
    }
    static json refusal(int code, std::string_view message) {
        return json{{"code", code}, {"message", std::string(message)}};
    }
    json read_content(std::string path, json extra = json::object()) {
        json params = {{"projectDirectory", project_.string()}, {"path", std::move(path)}};
        params.update(extra);
        return ask("files.readContent", std::move(params));
    }

    std::string git(const fs::path& in, std::vector<std::string> args) { return tovalo::testing::run_git(in, std::move(args)); }
    void init_repository(const fs::path& in) {
        git(in, {"init", "-q", "-b", "main"});
    }
    void commit_all(const fs::path& in) {
        git(in, {"add", "-A"});
        git(in, {"commit", "-q", "-m", "commit"});
    }

    fs::path root_;
    fs::path home_;
    fs::path project_;
    fs::path outside_;
    std::optional<std::string> original_tmpdir_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> env_;
    std::shared_ptr<db_utils::SessionRepository> sessions_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    // The application's namespace slots, which a test may fill further.
    std::shared_ptr<NamespaceDispatchers> dispatchers_;
    UserContext user_{"user-1", "device-1", {"rpc"}};
    int sessions_made_ = 0;
    int calls_ = 0;
};

} // namespace tovalo::remote_api::handlers::files::testing
