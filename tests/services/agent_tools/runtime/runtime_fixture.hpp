// The app tool runtime on a real database: the application handle with the
// pool, both repositories and an in-memory secret store, the program's runtime
// installed, and scripted Gemini tools whose key test is the real rule.
#pragma once

#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "secure_storage/secure_storage.hpp"
#include "services/agent_tools/gemini_tools/gemini_tools.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/runtime/app_tool_runtime.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/content/hashing.hpp"
#include "utils/text/unicode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::testing_support {

using nlohmann::json;

// Offered with a usable key; each call answers which tool ran.
class ScriptedGeminiTools final : public gemini_tools::GeminiTools {
public:
    // A missing or blank stored key gives no value, and any other key comes back trimmed as an
    // owned string: " k " gives "k" and "  " gives nullopt.
    std::optional<std::string> usable_key(const std::optional<std::string>& stored) override {
        if (!stored || utils::text::is_blank(*stored)) return std::nullopt;
        return std::string(utils::text::trim(*stored));
    }
    json speech_tool_spec() override { return ToolDeclaration{"synthesize_speech", "speech"}.to_json(); }
    json video_context_tool_spec() override { return ToolDeclaration{"extract_video_context", "video"}.to_json(); }
    json explainer_video_tool_spec() override { return ToolDeclaration{"create_explainer_video", "explainer"}.to_json(); }
    // The arguments and the routing are ignored. Only the request id is carried into the reply, so
    // the fixed text alone shows a test which handler was reached.
    platform::async::Task<Result<json>> handle_speech(json id, json, const route::AppToolRouting&) override {
        co_return tool_success_response(std::move(id), "speech ran");
    }
    platform::async::Task<Result<json>> handle_video_context(json id, json, const route::AppToolRouting&) override {
        co_return tool_success_response(std::move(id), "video context ran");
    }
    // Returns an Err instead of a success reply, so a test can follow a handler's own failure
    // through the dispatch.
    platform::async::Task<Result<json>> handle_explainer_video(json id, json, const route::AppToolRouting&) override {
        co_return Err(AppError::validation_error("explainer refused"));
    }
};

// A Claude call from the given session.
inline route::ClaudeAppToolRouting claude_routing(std::string session, std::optional<std::string> run = std::nullopt,
                                                  std::optional<std::string> directory = std::nullopt) {
    // The call id is fixed at "call-1", so calls made through this helper differ only in session,
    // run and directory.
    return route::ClaudeAppToolRouting(route::AppToolRoute{std::move(session), std::move(run), std::move(directory)},
                                       "call-1", std::nullopt);
}

// Expects the shape of a finished tool reply. On the null value that `call` returns after an error
// the const lookup throws, so the test stops there with the failure of `call` already recorded.
inline std::string reply_text(const json& reply) { return reply["result"]["contentItems"][0]["text"].get<std::string>(); }
inline bool reply_success(const json& reply) { return reply["result"]["success"].get<bool>(); }

class AppToolsTest : public tovalo::testing::DbTest {
protected:
    // The base must be set up first, because the repositories and the managed pool all take
    // `pool_`. The app handle is filled here but not yet known to the tools; that takes `offer`.
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        // Drops a handle left by an earlier test. Tests rely on this: a call made before `offer`
        // has to answer that the app tools are not initialized yet.
        reset_app_handle_for_tests();
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<platform::keyring::SecretStore>(secrets);
        // Installing a runtime hands back the one it replaces, which is kept so that TearDown can
        // restore it for the next test.
        previous_runtime = set_app_tool_runtime(std::make_shared<DesktopAppToolRuntime>());
    }
    // Undoes the process-wide installs of SetUp, so that no later test sees this test's runtime,
    // Gemini tools or app handle.
    void TearDown() override {
        set_app_tool_runtime(previous_runtime);
        gemini_tools::install_gemini_tools(nullptr);
        reset_app_handle_for_tests();
        // Dropping the guards here ends the runs that `begin_run` started, while the other members
        // of the fixture still exist.
        for (auto& guard : runs) guard.reset();
    }

    // Blocks until the task has finished on `rt`. The qualified name is needed: a plain `run` in
    // this class would find this member template first.
    template <class T>
    T run(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt, std::move(task));
    }
    // Gives the tools the app handle and settings by asking for the offered bundle. Tests that
    // expect more than the "not initialized" error call it before their first tool call.
    AppToolBundle offer() { return run(capabilities(app, settings)); }
    // Sends one tool call with request id 7 and waits for its reply. Because it waits, a temporary
    // routing passed by reference outlives the task. An Err fails the test without ending it and
    // gives a null value; a refusal by the tool itself arrives as a normal reply with success
    // false.
    json call(std::string tool, json arguments, const route::AppToolRouting& routing) {
        auto reply = run(handle_tool_call(json(7), std::move(tool), std::move(arguments), routing));
        EXPECT_TRUE(reply) << reply.error().to_string();
        return reply ? *reply : json();
    }
    // The assertion returns from this helper only, so after a failed write the test is marked
    // failed but its body goes on.
    void set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings->set_setting(key, value)); }
    void put_gemini_key(std::string value) {
        secrets->put(secure_storage::kService, kGeminiKeyAccount, std::move(value));
    }
    // A run of `session` that stays active until the test ends.
    std::string begin_run(const std::string& session) {
        auto guard = chat::runs::registry::begin_chat_run_guard(session);
        EXPECT_TRUE(guard.has_value());
        // The id has to be copied out before the guard is moved into `runs`.
        std::string id = guard->run_id();
        runs.push_back(std::make_unique<chat::runs::registry::ChatRunGuard>(std::move(*guard)));
        return id;
    }
    // `$4` is bound twice, so the project root equals the directory, and the hash is taken from
    // the same text. `insert_session("s-a")` stores "name s-a", agent codex, directory /p, created
    // at 500 and updated at 1000.
    void insert_session(const std::string& id, const std::string& directory = "/p", std::int64_t updated_at = 1000,
                        const std::string& agent = "codex") {
        exec("INSERT INTO sessions (id, name, chat_agent, project_directory, project_root_directory, project_hash, "
             "created_at, updated_at) VALUES ($1, $2, $3, $4, $4, $5, 500, $6)",
             {id, "name " + id, agent, directory, utils::content::hash_string(directory), updated_at});
    }
    // `app_session` may be an alias such as "s-a::skills-agent" while `base` is "s-a". The shared
    // default profile is inserted with OR IGNORE, so a test can link several threads.
    void link_thread(const std::string& app_session, const std::string& base, const std::string& thread,
                     const std::string& status = "available") {
        exec("INSERT OR IGNORE INTO codex_profiles (profile_id, status) VALUES ('default', 'authenticated')");
        exec("INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, status) "
             "VALUES ($1, $2, 'default', $3, $4)",
             {app_session, base, thread, status});
    }

    // Declared first, so destroyed last among these members: the handle, repositories and guards
    // are gone before the runtime is.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    // The initialiser may read `dir_` because the base class is constructed before the members of
    // this class.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<tovalo::testing::FakeSecretStore> secrets = std::make_shared<tovalo::testing::FakeSecretStore>();
    std::shared_ptr<AppToolRuntime> previous_runtime;
    std::vector<std::unique_ptr<chat::runs::registry::ChatRunGuard>> runs;
};

} // namespace tovalo::services::agent_tools::testing_support
