// What the explainer command tests share: the program's dispatcher on a fake
// shell over one real database, real Git repositories in the test's folder,
// and the scripted saved explainer documents and document worker in the
// shell's shared state.
#pragma once

#include "app/program.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "db_utils/session_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/explainers/registry.hpp"
#include "services/explainers/scripted_documents.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::services::explainers::testing_support {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test runs against the real dispatcher: `call` goes in through the shell as the page's
// window "main", and effects are read back through `list`, `updates` or the registry. `saved_` and
// `documents_` are shared between the fixture and the shell, so a test can change the script after
// `SetUp` and the running program sees it. Jobs live in the registry of the process, not in the
// shell, which is why `TearDown` has to wait for them.
class ExplainerTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Reset here and again in `TearDown`, so that diff details kept by one test cannot answer
        // for a repository of another.
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        // `canonical` resolves symbolic links in the temporary path, so project paths built from
        // `root_` have one spelling and can be compared as plain strings. It needs an existing
        // path, hence the call after the base set-up.
        root_ = std::filesystem::canonical(dir_.path());
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "tmp");
        // The scoped variables are kept in a member, so Git sees the isolated home and temporary
        // folder for the whole test and not just during `SetUp`.
        git_env_ = tovalo::testing::isolated_git_environment(root_ / "home", root_ / "tmp");
        shell_ = tovalo::testing::FakeShell::create(root_ / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        ASSERT_TRUE(shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_)));
        register_document_seams();
    }

    // The saved explainer documents and the document worker: scripted here; a
    // test of the real ones registers those instead.
    virtual void register_document_seams() {
        // Called as the last step of `SetUp`, so an override can rely on `shell_`, `pool_` and
        // `root_` being ready.
        ASSERT_TRUE(shell_->manage<html_document::SavedExplainers>(saved_));
        ASSERT_TRUE(shell_->manage<html_document::ExplainerDocumentCreator>(documents_));
    }

    void TearDown() override {
        // A held job must not outlive the test's folders.
        documents_->released = true;
        // The gate is opened first: a worker in `Hold` looks at `released` every 5 ms, and without
        // it each wait would run to its 20 s limit. Only projects made by `repository` are in the
        // list.
        for (const auto& project : projects_) wait_until_idle(project);
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    }

    // A repository with one commit of "a.txt" ("a\n") and, when dirty, one
    // unstaged change of it.
    std::string repository(std::string_view name, bool dirty = true) {
        const auto path = root_ / name;
        std::filesystem::create_directories(path);
        git(path, {"init", "-q", "-b", "main"});
        tovalo::testing::write_file(path / "a.txt", "a\n");
        git(path, {"add", "-A"});
        git(path, {"commit", "-q", "-m", "first"});
        // Written after the commit and never added, so the working tree differs from HEAD by
        // exactly one new line, "b". With `dirty` false the project has no changes to explain.
        if (dirty) tovalo::testing::write_file(path / "a.txt", "a\nb\n");
        // Remembered so that `TearDown` can wait for a job of this project. The same string is
        // returned, since it is also the registry's key.
        projects_.push_back(path.string());
        return path.string();
    }

    std::string git(const std::filesystem::path& in, std::vector<std::string> args) {
        return tovalo::testing::run_git(in, std::move(args));
    }

    void session(std::string_view id, const std::string& project, std::string_view agent = "codex",
                 std::optional<std::string> model = std::nullopt, std::optional<std::string> effort = std::nullopt) {
        // `$2` fills both directory columns, so the session's project is its own root. An empty
        // `model` or `effort` is stored as NULL.
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent, chat_model, chat_reasoning_effort) VALUES ($1, 'n', $2, $2, 'h', 500, 1000, $3, "
             "$4, $5)",
             {std::string(id), project, std::string(agent), std::move(model), std::move(effort)});
    }

    // The answer as the page gets it: ok, and the JSON text.
    std::pair<bool, std::string> call_text(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, 60s);
        // No answer within 60 s is a test failure of its own, apart from a refusal: the caller
        // then gets `false` with empty text, where a refused command gives `false` with the
        // error's JSON.
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, std::string()};
        return {answer->ok, answer->json};
    }
    std::pair<bool, json> call(const std::string& command, const json& args) {
        auto [ok, text] = call_text(command, args);
        // Empty text becomes a JSON null, because `json::parse` would throw on it.
        return {ok, text.empty() ? json() : json::parse(text)};
    }

    json start(std::string_view session_id) {
        // A refused start is recorded but does not stop the test, and the body is returned either
        // way. Tests that expect a refusal use `call` instead.
        auto [ok, body] = call("explainer_start_command",
                               {{"appSessionId", session_id}, {"subject", {{"kind", "changes"}}}});
        EXPECT_TRUE(ok) << body.dump();
        return body;
    }
    json list(std::string_view session_id) {
        auto [ok, body] = call("explainer_list_command", {{"appSessionId", session_id}});
        EXPECT_TRUE(ok) << body.dump();
        return body;
    }

    // Bounded: the job of the project has left the running state.
    void wait_until_idle(const std::string& project) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (registry::running(SubjectKey{project}) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Asks the registry again instead of looking at the clock, so a job that ends just at the
        // deadline still passes.
        EXPECT_FALSE(registry::running(SubjectKey{project})) << "the job of " << project << " did not end";
    }

    // Bounded: the session's running explainer shows the worker's draft.
    void wait_for_progress(std::string_view session_id) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto shows_draft = [&] {
            const auto listed = list(session_id)["explainers"];
            // Looks at the first listed explainer only, so the awaited job must be the latest of
            // the session. The path is the one `ScriptedDocuments` publishes before it acts on its
            // mode.
            return !listed.empty() && listed[0].value("documentPath", "") == "/drafts/draft.html";
        };
        while (!shows_draft() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(shows_draft()) << "no progress of " << session_id;
    }

    // The "chat:explainers-updated" payloads, in order.
    std::vector<json> updates() {
        std::vector<json> out;
        for (const auto& e : shell_->emitted()) {
            // Updates travel inside a general event: the outer name is checked first, then the
            // `type` within the payload, and other events are skipped.
            if (e.event != "device-link-event") continue;
            auto event = json::parse(e.payload_json);
            if (event.value("type", "") != "chat:explainers-updated") continue;
            EXPECT_EQ(event.value("relayOrigin", ""), "local");
            out.push_back(event["payload"]);
        }
        return out;
    }

    // The whole error body, with `details` present as null, so a test can compare it to an answer
    // in one equality.
    static json validation(std::string message) {
        return json{{"code", "VALIDATION_ERROR"}, {"message", "Validation error: " + message}, {"details", nullptr}};
    }

    std::filesystem::path root_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    // Created with the fixture and not in `SetUp`, so a derived fixture can script them before the
    // shell is built.
    std::shared_ptr<ScriptedSavedExplainers> saved_ = std::make_shared<ScriptedSavedExplainers>();
    std::shared_ptr<ScriptedDocuments> documents_ = std::make_shared<ScriptedDocuments>();
    std::vector<std::string> projects_;
};

} // namespace tovalo::services::explainers::testing_support
