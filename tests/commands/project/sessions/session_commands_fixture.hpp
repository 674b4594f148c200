// What the session command tests share: the program's dispatcher on a fake
// shell over one real database, the session commands' chat-settings services
// registered as at start-up, the program's app-server registry starting the
// scripted fake app-server (profile A active, its catalog gpt-5 and o3), and
// the scripted Claude host installed as the packaged runtime (its catalog
// sonnet and opus; every saved conversation on opus).
#pragma once

#include "agents/claude/runtime/catalog.hpp"
#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/model_catalog/model_catalog_cache.hpp"
#include "app/program.hpp"
#include "commands/project/sessions/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tovalo::commands::project::sessions::testing_support {

using namespace agents::codex::history::testing_support;
using namespace std::chrono_literals;

// Used both as the default conversation of claude_session() and in the host's inspect answer, so
// the two agree on the id.
inline constexpr std::string_view kClaudeConversation = "5d0f8c1e-7a2b-4c3d-8e9f-0a1b2c3d4e5f";

// The reply to model/list. Tests that store or request a model must use a pair listed here, such
// as gpt-5 with low or o3 with medium. Only gpt-5 is marked as default, and its default effort is
// high.
inline json codex_model_list() {
    // Wraps each name in an object of its own: "low", "high" becomes
    // [{"reasoningEffort":"low"},{"reasoningEffort":"high"}].
    const auto efforts = [](std::initializer_list<const char*> names) {
        json out = json::array();
        for (const char* n : names) out.push_back({{"reasoningEffort", n}});
        return out;
    };
    return {{"data", json::array({{{"model", "gpt-5"},
                                   {"supportedReasoningEfforts", efforts({"low", "high"})},
                                   {"defaultReasoningEffort", "high"},
                                   {"isDefault", true}},
                                  {{"model", "o3"},
                                   {"supportedReasoningEfforts", efforts({"medium"})},
                                   {"defaultReasoningEffort", "medium"}}})}};
}

// Tests send commands with call(), which passes through the fake shell to the real dispatcher, and
// prepare or inspect rows directly through world_. Writing rows directly lets a test start from
// states that no command has to produce first.
class SessionCommandsTest : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because the steps below use its directory and its
        // database.
        CodexSessionAccessTest::SetUp();
        // Both caches are installed globally, outside this object, so TearDown has to take them
        // out again.
        agents::codex::models::catalog::install_codex_model_list_cache(codex_catalogs_);
        agents::claude::runtime::catalog::install_catalogs(claude_catalogs_);
        shell_ = tovalo::testing::FakeShell::create(dir_.path() / "shell");
        // call() sends its commands from this window, so the name must stay the same in both
        // places.
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        wire(shell_);
        // A fatal failure here makes the test framework skip the test body, but TearDown still
        // runs.
        ASSERT_TRUE(register_session_services(*shell_));
        // Needs the shell's resources directory, so it can be built only after the shell; that is
        // why the member is an optional.
        claude_.emplace(shell_->directories().resources, dir_.path() / "claude-fake");
        serve(kProfileA, json::array({rule("model/list", {{{"reply", codex_model_list()}}})}));
        // Both rules match on the method alone. An inspect request for another conversation
        // therefore gets the same info, with kClaudeConversation as its id and opus as its model.
        claude_->host_scenario(
            {{"rules",
              json::array({answering({{"method", "catalog"}},
                                     {{"models", json::array({{{"value", "sonnet"}, {"supportedEffortLevels", {"low", "high"}}},
                                                              {{"value", "opus"}, {"supportedEffortLevels", {"low", "max"}}}})}}),
                           answering({{"method", "inspect"}},
                                     {{"info", {{"sessionId", kClaudeConversation}, {"summary", "S"}, {"lastModified", 1}}},
                                      {"model", "opus"}})})}});
    }
    // Takes the catalogs out before the base fixture goes, so the next test doesn't start with the
    // caches of this one.
    void TearDown() override {
        agents::codex::models::catalog::install_codex_model_list_cache(nullptr);
        agents::claude::runtime::catalog::install_catalogs(nullptr);
        CodexSessionAccessTest::TearDown();
    }

    // Builds one rule of the host's script: a request that fits match is answered with result,
    // nested as actions, answer, result.
    static json answering(json match, json result) {
        return {{"match", std::move(match)}, {"actions", json::array({{{"answer", {{"result", std::move(result)}}}}})}};
    }

    // The answer as the page gets it: ok, and the JSON value.
    std::pair<bool, json> call(const std::string& command, const json& args) {
        // The check is non-fatal because a fatal one can't be used in a function that returns a
        // value. An unanswered command is recorded as a failure and then returned as not ok with
        // null.
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, json()};
        return {answer->ok, json::parse(answer->json)};
    }
    // The expected form of a refusal. It is compared as a whole, so an error that carries details
    // other than null doesn't match.
    static std::pair<bool, json> failed(std::string_view code, std::string message) {
        return {false, json{{"code", code}, {"message", std::move(message)}, {"details", nullptr}}};
    }

    // A Codex session (agent "codex") with these stored chat settings.
    void codex_session(std::string_view id, std::optional<std::string> model, std::optional<std::string> effort,
                       bool reconciled, std::optional<std::string> access_mode = std::nullopt, std::int64_t revision = 2) {
        world_.add_session(id);
        // The id is bound first but used last, so the numbers in the SQL follow the list of values
        // and not the order of the text. An absent model, effort or access mode is stored as NULL.
        world_.exec("UPDATE sessions SET chat_model = $2, chat_reasoning_effort = $3, chat_settings_reconciled = $4, "
                    "chat_access_mode = $5, chat_settings_revision = $6 WHERE id = $1",
                    {std::string(id), model, effort, std::int64_t{reconciled ? 1 : 0}, access_mode, revision});
    }
    // A Claude session bound to a saved conversation, not yet reconciled.
    void claude_session(std::string_view id, std::string_view conversation = kClaudeConversation) {
        // Starts as a Codex session without model or effort, at the default revision 2, and is
        // then turned into a Claude one. The second insert ties it to its conversation.
        codex_session(id, std::nullopt, std::nullopt, false);
        world_.exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {std::string(id)});
        world_.exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ($1, $2)",
                    {std::string(id), std::string(conversation)});
    }
    // "model/effort rev N reconciled R" as stored.
    std::string stored(std::string_view id) {
        auto row = world_.pool()->query_one("SELECT chat_model, chat_reasoning_effort, chat_settings_revision, "
                                            "chat_settings_reconciled FROM sessions WHERE id = $1",
                                            {std::string(id)});
        if (!row) return "(no row)";
        return row->optional_text("chat_model")->value_or("null") + "/" +
               row->optional_text("chat_reasoning_effort")->value_or("null") + " rev " +
               std::to_string(*row->i64("chat_settings_revision")) + " reconciled " +
               std::to_string(*row->i64("chat_settings_reconciled"));
    }
    // Counts the requests with this method that reached the scripted host, so a test can tell an
    // answer from the cache from one that was fetched.
    std::size_t host_requests(std::string_view method) const { return claude_->host_requests(method).size(); }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::optional<tovalo::testing::FakeClaudeRuntime> claude_;
    // A member, so it is in force before SetUp runs and lasts as long as the test object; a
    // CLAUDE_CONFIG_DIR set on the machine then doesn't steer the test.
    tovalo::testing::ScopedEnv no_config_{"CLAUDE_CONFIG_DIR", nullptr};
    // The test framework builds a new fixture object for each test, so both caches start out new
    // every time.
    std::shared_ptr<agents::model_catalog::ModelCatalogCache> codex_catalogs_ =
        std::make_shared<agents::model_catalog::ModelCatalogCache>(agents::codex::models::catalog::kCodexModelCatalogsSettingKey,
                                                                   agents::codex::models::catalog::kCodexModelCatalogFreshFor);
    std::shared_ptr<agents::model_catalog::ModelCatalogCache> claude_catalogs_ =
        std::make_shared<agents::model_catalog::ModelCatalogCache>(
            agents::claude::runtime::catalog::kClaudeModelCatalogsSettingKey,
            agents::claude::runtime::catalog::kClaudeModelCatalogFreshFor);
};

} // namespace tovalo::commands::project::sessions::testing_support
