// What the Codex session link tests share: a real settings database with
// sessions, profiles and links; an application handle whose Codex homes lie
// in a temporary folder; the runtimes of sends and reads as a scripted auth
// service.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::agents::codex::session::testing_support {

namespace fs = std::filesystem;

// Two profiles that count as signed in: CodexLinkWorld stores both as "authenticated". The tests
// use A as the active profile and B as the other one.
inline constexpr std::string_view kProfileA = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kProfileB = "22222222-2222-4222-8222-222222222222";
// The profile of links that no real profile has claimed yet. The tests store it together with the
// status "profile_required", and its own row says "unavailable".
inline constexpr std::string_view kNilProfile = "00000000-0000-0000-0000-000000000000";

// Sends and reads run under the active profile; a queue of profiles makes
// successive sends see different active profiles.
class ScriptedCodexRuntimes final : public auth::CodexAuthService {
public:
    explicit ScriptedCodexRuntimes(std::shared_ptr<platform::shell::AppHandle> app) : app_(std::move(app)) {}

    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>>
    resolve_and_freeze_agent_chat_codex_runtime_for_send(std::shared_ptr<platform::shell::AppHandle>,
                                                         std::optional<std::string>) override {
        // Filled under the lock and used after it. The inner block ends before the runtime is
        // built, so the mutex covers just the choice of profile.
        std::string profile;
        {
            std::lock_guard lock(mutex_);
            // Returns before the queue is touched and before the count goes up, so a refused send
            // uses up no queued profile and leaves send_runtimes as it was. The two other methods
            // count first and then fail.
            if (failure) co_return Err(*failure);
            profile = active;
            // Queued profiles are handed out front first, then `active` takes over again. With {A,
            // B} queued, the first send gets A, the second B and a third gets `active`. Two sends
            // at once cannot be given the same entry.
            if (!send_profiles.empty()) {
                profile = send_profiles.front();
                send_profiles.pop_front();
            }
        }
        // Goes up once the profile is settled, so a test that sees 2 here knows that both sends
        // have made their choice.
        ++send_runtimes;
        co_return auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app_, profile);
    }
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>>
    resolve_storage_neutral_agent_chat_codex_runtime(std::shared_ptr<platform::shell::AppHandle>) override {
        // Counted before the failure check, so a refused request shows up too.
        ++neutral_runtimes;
        if (failure) co_return Err(*failure);
        co_return auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app_, active);
    }
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>>
    resolve_agent_chat_codex_runtime_for_session(std::shared_ptr<platform::shell::AppHandle>,
                                                 std::optional<std::string>) override {
        // Counted before the failure check: a test can set `failure` and still read from this
        // counter that the session's runtime was the one asked for.
        ++session_runtimes;
        if (failure) co_return Err(*failure);
        co_return auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app_, active);
    }

    std::string active = std::string(kProfileA);
    // Used by sends alone. Reads for a session or a neutral runtime ignore the queue and take
    // `active`.
    std::deque<std::string> send_profiles;
    // While set, the three methods return this error instead of a runtime. It stays until the test
    // clears it.
    std::optional<AppError> failure;
    std::atomic<int> send_runtimes{0};
    std::atomic<int> neutral_runtimes{0};
    std::atomic<int> session_runtimes{0};

private:
    // Guards the queue, since sends may run on several threads of a test's runtime.
    std::mutex mutex_;
    std::shared_ptr<platform::shell::AppHandle> app_;
};

// Holds one database, one settings repository and one application handle for a test. The raw
// inserts and the repository share a pool, so rows written with exec are what the code under test
// reads back.
class CodexLinkWorld {
public:
    // The steps depend on each other: the folder before the database file, the schema before the
    // first insert, the handle before the runtimes that resolve homes through it. The checks are
    // EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
    explicit CodexLinkWorld(const fs::path& root) : root_(root) {
        fs::create_directories(root);
        const auto db = root / "appdata.db";
        EXPECT_TRUE(platform::sql::create_database_file(db));
        auto pool = platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        EXPECT_TRUE(pool);
        pool_ = *pool;
        EXPECT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = std::make_shared<tovalo::testing::RecordingAppHandle>(root / "app");
        runtimes_ = std::make_shared<ScriptedCodexRuntimes>(app_);
        // Registered under the interface type, so code that looks up the auth service on the
        // handle gets the scripted one. The typed pointer stays in runtimes_ for the tests to
        // steer.
        app_->manage<auth::CodexAuthService>(runtimes_);
        for (auto profile : {kProfileA, kProfileB}) add_profile(profile, "authenticated");
        add_profile(kNilProfile, "unavailable");
    }

    // Returns void because ASSERT_TRUE needs that. A failure leaves this function only; the
    // calling test goes on with the failure recorded, and the message carries the SQL.
    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto r = pool_->execute(sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // An id that is already stored keeps its first status, as OR IGNORE skips the second insert.
    void add_profile(std::string_view id, std::string_view status) {
        exec("INSERT OR IGNORE INTO codex_profiles (profile_id, status) VALUES ($1, $2)", {id, status});
    }
    // May be called again for the same id, which lets several links share one base session.
    void add_session(std::string_view id) {
        exec("INSERT OR IGNORE INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
             "created_at, updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 500, 1000)",
             {id});
    }
    // Only the base session gets a row in `sessions`; a sub-session exists merely as
    // app_session_id. The link itself is a plain INSERT, so a second link for a taken key is
    // reported instead of dropped.
    void link(std::string_view app_session, std::string_view base, std::string_view profile, std::string_view thread,
              std::optional<std::string> path, std::string_view status) {
        add_session(base);
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
             "rollout_path, status) VALUES ($1, $2, $3, $4, $5, $6)",
             {app_session, base, profile, thread, path, status});
    }
    // A failed read is recorded as a test failure and then looks like a missing row. Tests that go
    // on to use the row check it first or rely on having stored it.
    std::optional<db_utils::CodexSessionLink> row(std::string_view app_session) {
        auto read = settings_->get_codex_session_link(app_session);
        EXPECT_TRUE(read);
        return read ? *read : std::nullopt;
    }
    std::optional<std::string> setting(std::string_view key) {
        auto read = settings_->get_setting(key);
        EXPECT_TRUE(read);
        return read ? *read : std::nullopt;
    }

    // The profile's Codex home, with its two rollout folders.
    fs::path home(std::string_view profile) {
        // Resolved by the same for_profile call that the scripted runtimes use, so a file placed
        // here lies in the home that the code under test will see.
        auto runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app_, profile);
        EXPECT_TRUE(runtime);
        fs::create_directories(runtime->storage_home / "sessions");
        fs::create_directories(runtime->storage_home / "archived_sessions");
        return runtime->storage_home;
    }
    // A file with one line, its folders created.
    static std::string file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // the path is handed out.
        std::ofstream(path) << "{}\n";
        return path.string();
    }

    const fs::path& root() const { return root_; }
    const std::shared_ptr<platform::sql::Pool>& pool() const { return pool_; }
    const std::shared_ptr<db_utils::SettingsRepository>& settings() const { return settings_; }
    const std::shared_ptr<tovalo::testing::RecordingAppHandle>& app() const { return app_; }
    ScriptedCodexRuntimes& runtimes() { return *runtimes_; }

private:
    fs::path root_;
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_;
    std::shared_ptr<ScriptedCodexRuntimes> runtimes_;
};

} // namespace tovalo::agents::codex::session::testing_support
