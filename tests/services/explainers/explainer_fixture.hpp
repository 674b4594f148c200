// What the explainer tests share: the program's dispatcher on a fake shell
// over one real database, real Git repositories in the test's folder, and
// scripted saved explainer documents and document worker in the shell's
// shared state.
#pragma once

#include "app/program.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "db_utils/session_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/html_document/explainer_document.hpp"
#include "services/agent_tools/html_document/saved_explainers.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/explainers/registry.hpp"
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
namespace html_document = agent_tools::html_document;

class ScriptedSavedExplainers final : public html_document::SavedExplainers {
public:
    std::vector<html_document::storage::SavedExplainer> saved_explainers(
        std::shared_ptr<platform::shell::AppHandle>) override {
        std::lock_guard lock(mutex);
        return list;
    }
    void set(std::vector<html_document::storage::SavedExplainer> entries) {
        std::lock_guard lock(mutex);
        list = std::move(entries);
    }

    std::mutex mutex;
    std::vector<html_document::storage::SavedExplainer> list;
};

inline chat::contracts::ChatHtmlDocument drafting_document(std::uint64_t draft) {
    chat::contracts::ChatHtmlDocument document;
    document.phase = chat::contracts::ChatHtmlDocumentPhase::Drafting;
    document.revision = 1;
    document.draft = draft;
    return document;
}

// The document worker as the explainer meets it: reports one progress and
// then succeeds, fails (with or without a document state), or waits until its
// task is aborted. `released` opens the gate of a held call.
class ScriptedDocuments final : public html_document::ExplainerDocumentCreator {
public:
    enum class Mode { Succeed, FailWithDocument, FailWithoutDocument, Hold };

    struct Call {
        agent_tools::route::AppToolRoute route;
        html_document::ExplainerDocument document;
        agent_tools::worker_core::WorkerSettings settings;
    };

    // Counts the calls whose coroutine frame went away (ended or aborted).
    struct FrameGuard {
        std::atomic<int>* ended;
        ~FrameGuard() { ++*ended; }
    };

    platform::async::Task<html_document::ExplainerDocumentOutcome> create_explainer_document(
        std::shared_ptr<platform::shell::AppHandle> app, agent_tools::route::AppToolRoute route,
        html_document::ExplainerDocument document, ExplainerProgress progress,
        agent_tools::worker_core::WorkerSettings settings) override {
        (void)app;
        FrameGuard guard{&ended};
        {
            std::lock_guard lock(mutex);
            calls.push_back({route, document, settings});
        }
        progress.publish({drafting_document(1), std::string("/drafts/draft.html")});
        switch (mode.load()) {
            case Mode::Succeed: co_return std::string("saved");
            case Mode::FailWithDocument:
                co_return std::unexpected(html_document::ExplainerDocumentFailure{drafting_document(2), "worker broke"});
            case Mode::FailWithoutDocument:
                co_return std::unexpected(html_document::ExplainerDocumentFailure{std::nullopt, "no worker"});
            case Mode::Hold: break;
        }
        while (!released.load()) co_await platform::async::sleep(5ms);
        co_return std::string("saved");
    }

    std::vector<Call> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::atomic<Mode> mode{Mode::Succeed};
    std::atomic<bool> released{false};
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::vector<Call> calls;
};

class ExplainerTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        root_ = std::filesystem::canonical(dir_.path());
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "tmp");
        git_env_ = tovalo::testing::isolated_git_environment(root_ / "home", root_ / "tmp");
        shell_ = tovalo::testing::FakeShell::create(root_ / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        ASSERT_TRUE(shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_)));
        ASSERT_TRUE(shell_->manage<html_document::SavedExplainers>(saved_));
        ASSERT_TRUE(shell_->manage<html_document::ExplainerDocumentCreator>(documents_));
    }

    void TearDown() override {
        // A held job must not outlive the test's folders.
        documents_->released = true;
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
        if (dirty) tovalo::testing::write_file(path / "a.txt", "a\nb\n");
        projects_.push_back(path.string());
        return path.string();
    }

    std::string git(const std::filesystem::path& in, std::vector<std::string> args) {
        return tovalo::testing::run_git(in, std::move(args));
    }

    void session(std::string_view id, const std::string& project, std::string_view agent = "codex",
                 std::optional<std::string> model = std::nullopt, std::optional<std::string> effort = std::nullopt) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent, chat_model, chat_reasoning_effort) VALUES ($1, 'n', $2, $2, 'h', 500, 1000, $3, "
             "$4, $5)",
             {std::string(id), project, std::string(agent), std::move(model), std::move(effort)});
    }

    // The answer as the page gets it: ok, and the JSON text.
    std::pair<bool, std::string> call_text(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, 60s);
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, std::string()};
        return {answer->ok, answer->json};
    }
    std::pair<bool, json> call(const std::string& command, const json& args) {
        auto [ok, text] = call_text(command, args);
        return {ok, text.empty() ? json() : json::parse(text)};
    }

    json start(std::string_view session_id) {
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
        EXPECT_FALSE(registry::running(SubjectKey{project})) << "the job of " << project << " did not end";
    }

    // Bounded: the session's running explainer shows the worker's draft.
    void wait_for_progress(std::string_view session_id) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto shows_draft = [&] {
            const auto listed = list(session_id)["explainers"];
            return !listed.empty() && listed[0].value("documentPath", "") == "/drafts/draft.html";
        };
        while (!shows_draft() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(shows_draft()) << "no progress of " << session_id;
    }

    // The "chat:explainers-updated" payloads, in order.
    std::vector<json> updates() {
        std::vector<json> out;
        for (const auto& e : shell_->emitted()) {
            if (e.event != "device-link-event") continue;
            auto event = json::parse(e.payload_json);
            if (event.value("type", "") != "chat:explainers-updated") continue;
            EXPECT_EQ(event.value("relayOrigin", ""), "local");
            out.push_back(event["payload"]);
        }
        return out;
    }

    static json validation(std::string message) {
        return json{{"code", "VALIDATION_ERROR"}, {"message", "Validation error: " + message}, {"details", nullptr}};
    }

    std::filesystem::path root_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<ScriptedSavedExplainers> saved_ = std::make_shared<ScriptedSavedExplainers>();
    std::shared_ptr<ScriptedDocuments> documents_ = std::make_shared<ScriptedDocuments>();
    std::vector<std::string> projects_;
};

} // namespace tovalo::services::explainers::testing_support
