// Repositories whose git stalls (their settings include a FIFO nobody
// writes) must not take the blocking pool from every other project: a
// stalled repository's views, desktop calls no caller ever ends and phone
// calls alike, and a phone's admissions of the repository (an explainer's, a
// session's workspace check, a chat load's deleted texts), hold one git
// child of it and no thread waiting for it however often they are asked
// for, and another project's Git views, the desktop's and a phone's, answer
// meanwhile.
#include "files_fixture.hpp"

#include "app/program.hpp"
#include "auth/auth_session.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/token_manager.hpp"
#include "commands/filesystem/git/git_ops/run.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/rw_lock.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "services/device_link_client/relay/server_message_handler/snapshot_and_rpc.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/fake_secret_store.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/fake_shell.hpp"
#include "platform/process/child.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "services/explainers/registry.hpp"
#include "services/explainers/scripted_documents.hpp"
#include "support/deletion_loaders.hpp"
#include "platform/async/clock.hpp"
#include "utils/git/stalls.hpp"
#include "utils/git/view_jobs.hpp"
#include "utils/git/view_run.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

// The git children running in each of `folders` now, the most of one folder.
std::size_t most_gits_of_one(const std::vector<fs::path>& folders) {
    std::map<std::string, std::size_t> per_folder;
    std::set<std::string> wanted;
    for (const auto& folder : folders) wanted.insert(folder.string());
    for (const pid_t pid : tovalo::testing::descendant_ids_named("git")) {
        const auto arguments = tovalo::testing::arguments_of(pid);
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "-C" && wanted.contains(arguments[i + 1])) {
                ++per_folder[arguments[i + 1]];
                break;
            }
    }
    std::size_t most = 0;
    for (const auto& [folder, count] : per_folder) most = std::max(most, count);
    return most;
}

// The relay's request handling as the program wires it: a relay client of
// the application with a ready transport, the desktop's user signed in, and
// the program's remote API entry as what it hands requests to.
class RelayOf {
public:
    explicit RelayOf(std::shared_ptr<platform::shell::AppHandle> app) : app_(std::move(app)) {
        auth::device_id_manager::forget_cached_id_for_tests();
        tokens_ = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>(),
                                             platform::async::RwLock::create());
        EXPECT_TRUE(tovalo::testing::run(platform::async::Runtime::global(),
                                         tokens_->set(std::string("header.payload.signature"))));
        EXPECT_TRUE(app_->manage<auth::TokenManager>(tokens_));
        auth::auth_session::PersistedAuthSession session;
        session.user = runtime::FrontendUser{"user-7", "u@example.com", std::nullopt, "user", std::nullopt};
        EXPECT_TRUE(auth::auth_session::write_persisted_session(*app_, session));
        services::device_link_client::RelayDeviceLinkClientOptions options;
        options.runtime = &platform::async::Runtime::global();
        options.remote_dispatch = [](RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                     const UserContext& user) {
            return desktop_command_handler::dispatch_remote_command(std::move(request), std::move(app), user);
        };
        client_ = std::make_shared<services::device_link_client::RelayDeviceLinkClient>(
            app_, "https://eu.api.tovalo.app", std::move(options));
        EXPECT_TRUE(app_->manage<services::device_link_client::DeviceLinkClient>(client_));
        opened_.emplace(tovalo::testing::relay::open_ready_transport(*client_));
    }
    ~RelayOf() { tovalo::testing::run(platform::async::Runtime::global(), client_->finish_relay_rpc_shutdown()); }

    void ask(const std::string& id, std::string method, json params) {
        services::device_link_client::core::types::RpcRequestPayload payload;
        payload.client_id = "phone-1";
        payload.id = id;
        payload.method = std::move(method);
        payload.params = std::move(params);
        // What a phone sends with each request that changes something.
        payload.idempotency_key = "key-" + id;
        auto handled = services::device_link_client::relay::server_message_handler::snapshot_and_rpc::
            handle_relay_rpc_request(app_, std::move(payload), opened_->control_sender);
        EXPECT_TRUE(handled.has_value());
    }

    // The response to `id`, taking every one queued meanwhile; none within `wait`.
    std::optional<json> response(const std::string& id, std::chrono::milliseconds wait) {
        (void)tovalo::testing::eventually(
            [&] {
                while (auto message = opened_->control_receiver.try_recv()) {
                    auto text = services::device_link_client::core::types::encode_message(message->message);
                    if (!text) continue;
                    const auto frame = json::parse(*text);
                    if (frame.value("type", "") == "rpc.response")
                        responses_[frame.at("payload").at("id").get<std::string>()] = frame.at("payload");
                }
                return responses_.contains(id);
            },
            wait);
        const auto found = responses_.find(id);
        if (found == responses_.end()) return std::nullopt;
        return found->second;
    }

    static platform::async::Semaphore& heavy() {
        return services::device_link_client::relay::server_message_handler::snapshot_and_rpc::
            relay_rpc_semaphore_for_method("files.getGitDiffDetail");
    }
    static platform::async::Semaphore& light() {
        return services::device_link_client::relay::server_message_handler::snapshot_and_rpc::
            relay_rpc_semaphore_for_method("files.listTree");
    }

private:
    std::shared_ptr<platform::shell::AppHandle> app_;
    std::shared_ptr<auth::TokenManager> tokens_;
    std::shared_ptr<services::device_link_client::RelayDeviceLinkClient> client_;
    std::optional<services::device_link_client::RelayDeviceLinkClient::OpenedChannelsForTests> opened_;
    std::map<std::string, json> responses_;
};

class RemoteGitStalledRepository : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        shell_ = tovalo::testing::FakeShell::create(root_ / "desktop");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        // The phone's run and session namespaces too, the agents' timelines
        // scripted and an explainer's document made at once.
        dispatchers_->run = &run::dispatch;
        dispatchers_->session = &session::dispatch;
        tovalo::testing::serve_as_agents(*app_, loaders_);
        app_->manage<services::agent_tools::html_document::SavedExplainers>(saved_);
        app_->manage<services::agent_tools::html_document::ExplainerDocumentCreator>(documents_);
    }

    // The page's call; none when no answer came within `wait`.
    std::optional<platform::shell::IpcAnswer> desktop(std::string command, const json& args,
                                                      std::chrono::milliseconds wait) {
        return shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
    }

    // A phone's call as the relay makes it, given up after `bound`; none then.
    std::optional<RpcResponse> phone(std::string method, json params, platform::async::Duration bound) {
        // Each call its own: a mutation is made once per key.
        const std::string id = "p-" + std::to_string(++phone_calls_);
        RpcRequest request{std::move(method), id, "key-" + id, std::move(params)};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            platform::async::timeout(bound, desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_)),
            120s);
        if (!done || !*done) return std::nullopt;
        return std::move(**done);
    }

    void changed_repository(const fs::path& at) {
        write_file(at / "tracked.txt", "one\n");
        init_repository(at);
        commit_all(at);
        write_file(at / "tracked.txt", "one\ntwo\n");
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::atomic<int> phone_calls_{0};
    std::shared_ptr<tovalo::testing::DeletionLoaders> loaders_ = std::make_shared<tovalo::testing::DeletionLoaders>();
    std::shared_ptr<services::explainers::testing_support::ScriptedSavedExplainers> saved_ =
        std::make_shared<services::explainers::testing_support::ScriptedSavedExplainers>();
    std::shared_ptr<services::explainers::testing_support::ScriptedDocuments> documents_ =
        std::make_shared<services::explainers::testing_support::ScriptedDocuments>();
};

TEST_F(RemoteGitStalledRepository, ItHoldsOneGitAndNoThreadAndOtherProjectsAnswer) {
    changed_repository(project_);
    const fs::path other = home_ / "work" / "other";
    fs::create_directories(other);
    changed_repository(other);
    know(other);
    const std::vector<fs::path> stalled_folders{fs::canonical(project_)};
    tovalo::testing::BlockingRunsOf waited(stalled_folders);
    tovalo::testing::HeldGitSettings held(project_);
    ASSERT_TRUE(held.made());
    const json stalled = {{"projectDirectory", project_.string()}};

    // A burst of desktop snapshots, details and worktree listings, none of
    // which any caller ends, and phone details the relay keeps for their
    // whole wait.
    std::vector<std::thread> calls;
    for (int i = 0; i < 40; ++i)
        calls.emplace_back([&, i] {
            const char* command = i % 4 == 0   ? "get_git_diff_detail_command"
                                  : i % 4 == 1 ? "list_git_worktrees_command"
                                               : "get_git_status_snapshot_command";
            desktop(command, stalled, 200ms);
        });
    for (int i = 0; i < 6; ++i)
        calls.emplace_back([&] { (void)phone("files.getGitDiffDetail", stalled, 60s); });
    // And one snapshot a quarter second for as long as the other project is asked.
    std::atomic<bool> asking{true};
    std::thread steady([&] {
        while (asking.load()) {
            desktop("get_git_status_snapshot_command", stalled, 250ms);
        }
    });
    EXPECT_TRUE(tovalo::testing::eventually([&] { return most_gits_of_one(stalled_folders) >= 1; }, 10s))
        << "no git of the stalled repository";
    // The other project, while the stalled one is still asked for; the
    // stalled repository's git children are counted all the while.
    std::atomic<bool> counting{true};
    std::atomic<std::size_t> most_gits{0};
    std::thread counter([&] {
        while (counting.load()) {
            most_gits = std::max(most_gits.load(), most_gits_of_one(stalled_folders));
            std::this_thread::sleep_for(5ms);
        }
    });
    const json other_args = {{"projectDirectory", other.string()}};
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = desktop("get_git_status_snapshot_command", other_args, 20s);
    auto detail = desktop("get_git_diff_detail_command", other_args, 20s);
    auto phone_detail = phone("files.getGitDiffDetail", other_args, 20s);
    auto phone_workspaces = phone("files.listWorkspaces", other_args, 20s);
    auto phone_tree = phone("files.listTree", other_args, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    counting = false;
    counter.join();
    asking = false;
    steady.join();
    const auto waited_runs = waited.count();
    // Released, every call of the stalled repository ends.
    held.release();
    for (auto& call : calls) call.join();

    EXPECT_EQ(most_gits.load(), 1u) << "git children of the stalled repository at most";
    EXPECT_EQ(waited_runs, 0u) << "threads that waited for a git of the stalled repository";
    EXPECT_LT(took, 20s);
    const std::vector<std::pair<std::string, std::optional<platform::shell::IpcAnswer>*>> desktop_answers{
        {"desktop snapshot", &snapshot}, {"desktop detail", &detail}};
    for (const auto& [name, answer] : desktop_answers) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(*answer) << "no answer";
        EXPECT_TRUE((*answer)->ok) << (*answer)->json;
        EXPECT_NE((*answer)->json.find(R"(tracked.txt)"), std::string::npos) << (*answer)->json;
    }
    const std::vector<std::pair<std::string, std::optional<RpcResponse>*>> phone_answers{
        {"phone detail", &phone_detail}, {"phone listing", &phone_workspaces}, {"phone tree", &phone_tree}};
    for (const auto& [name, answer] : phone_answers) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(*answer) << "no answer";
        EXPECT_FALSE((*answer)->error) << (*answer)->error->message;
    }
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 30s))
        << tovalo::testing::descendants_named("git") << " git processes left";
}

// A phone's admission of a stalled repository that is first in its lane (an
// explainer's start, a new session's workspace check, a chat load that
// reads a deleted file's committed text) waits for its git holding no
// thread, and another project's phone detail answers meanwhile.
TEST_F(RemoteGitStalledRepository, APhonesAdmissionsOfItHoldNoThread) {
    const fs::path other = home_ / "work" / "other";
    fs::create_directories(other);
    changed_repository(other);
    know(other);
    const auto params_at = [](const fs::path& at) -> std::vector<std::pair<std::string, json>> {
        return {
            {"run.explainerStart", {{"appSessionId", "admitting"}, {"subject", {{"kind", "changes"}}}}},
            {"session.create",
             {{"agent", "codex"}, {"projectDirectory", at.string()}, {"projectRootDirectory", at.string()}}},
            {"run.chatLoad", {{"appSessionId", "admitting"}, {"projectDirectory", at.string()}, {"pageSize", 5}}},
        };
    };
    for (std::size_t i = 0; i < params_at(project_).size(); ++i) {
        const fs::path at = home_ / "work" / ("admitted-" + std::to_string(i));
        fs::create_directories(at);
        changed_repository(at);
        // The session the explainer and the load name, whose agent deleted a
        // committed file.
        exec("DELETE FROM sessions WHERE id = 'admitting'", {});
        store_session("admitting", at);
        loaders_->script("admitting", at.string(), {"tracked.txt"});
        const auto [method, params] = params_at(at)[i];
        SCOPED_TRACE(method);
        const std::vector<fs::path> stalled_folders{fs::canonical(at)};
        tovalo::testing::BlockingRunsOf waited(stalled_folders);
        auto held = std::make_unique<tovalo::testing::HeldGitSettings>(at);
        ASSERT_TRUE(held->made());
        std::thread call([&] { (void)phone(method, params, 60s); });
        EXPECT_TRUE(tovalo::testing::eventually([&] { return most_gits_of_one(stalled_folders) >= 1; }, 10s))
            << "no git of the stalled repository";
        const auto started = std::chrono::steady_clock::now();
        auto phone_detail = phone("files.getGitDiffDetail", {{"projectDirectory", other.string()}}, 20s);
        const auto took = std::chrono::steady_clock::now() - started;
        const auto waited_runs = waited.count();
        held->release();
        call.join();

        EXPECT_EQ(waited_runs, 0u) << "threads that waited for a git of the stalled repository";
        ASSERT_TRUE(phone_detail) << "no phone detail";
        EXPECT_FALSE(phone_detail->error) << phone_detail->error->message;
        EXPECT_LT(took, 20s);
        // The explainer started once the repository answered ends too.
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] { return !services::explainers::registry::running({at.string()}); }, 30s));
        EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 30s))
            << tovalo::testing::descendants_named("git") << " git processes left";
    }
}

// Many stalled projects, each asked once for every view, the desktop's and a
// phone's, hold no thread: another project's phone detail and desktop
// snapshot each answer at once, while the stalled projects' calls wait in
// their lanes, no thread waits for one of their gits, and each holds one git
// child at most. What is counted is what the stalled projects hold, not the
// pool, which the other project's own calls use meanwhile.
TEST_F(RemoteGitStalledRepository, TwentyStalledProjectsLeaveOtherProjectsTheirAnswers) {
    constexpr int kStalled = 20;
    // One repository made by git, the others copies of it: the test's cost is
    // the calls, not the making.
    const fs::path first = home_ / "work" / "stalled-0";
    fs::create_directories(first);
    changed_repository(first);
    std::vector<fs::path> folders;
    std::vector<std::unique_ptr<tovalo::testing::HeldGitSettings>> holds;
    for (int i = 0; i < kStalled; ++i) {
        const fs::path at = home_ / "work" / ("stalled-" + std::to_string(i));
        if (i > 0) fs::copy(first, at, fs::copy_options::recursive);
        know(at);
        folders.push_back(fs::canonical(at));
    }
    const fs::path other = home_ / "work" / "other";
    fs::copy(first, other, fs::copy_options::recursive);
    know(other);
    tovalo::testing::BlockingRunsOf waited(folders);
    for (const auto& folder : folders) {
        holds.push_back(std::make_unique<tovalo::testing::HeldGitSettings>(folder));
        ASSERT_TRUE(holds.back()->made());
    }

    // Each project is asked for four desktop views and four phone ones.
    constexpr std::size_t kCallsEach = 8;
    std::vector<std::thread> calls;
    for (const auto& folder : folders) {
        const json args = {{"projectDirectory", folder.string()}};
        const json patch_args = {{"projectDirectory", folder.string()}, {"path", "tracked.txt"}};
        for (const char* command : {"get_git_status_snapshot_command", "get_git_diff_detail_command",
                                    "list_git_worktrees_command"})
            calls.emplace_back([this, command, args] { desktop(command, args, 200ms); });
        calls.emplace_back([this, patch_args] { desktop("get_git_file_diff_patch_command", patch_args, 200ms); });
        for (const char* method : {"files.getGitDiffDetail", "files.listWorkspaces", "files.listTree"})
            calls.emplace_back([this, method, args] { (void)phone(method, args, 60s); });
        calls.emplace_back([this, patch_args] { (void)phone("files.getGitFileDiffPatch", patch_args, 60s); });
    }
    // Every stalled repository's lane runs a job, waiting for its git, and
    // the project's other calls wait behind it: the burst of their short
    // checks before their lanes is over.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return utils::git::running_view_jobs_for_tests() >= static_cast<std::size_t>(kStalled); }))
        << utils::git::running_view_jobs_for_tests() << " lanes running";
    EXPECT_TRUE(tovalo::testing::eventually([&] {
        return utils::git::waiting_view_jobs_for_tests() >= static_cast<std::size_t>(kStalled) * (kCallsEach - 1);
    })) << utils::git::waiting_view_jobs_for_tests() << " jobs waiting in the lanes";
    std::atomic<bool> counting{true};
    std::atomic<std::size_t> most_gits{0};
    std::thread counter([&] {
        while (counting.load()) {
            most_gits = std::max(most_gits.load(), most_gits_of_one(folders));
            std::this_thread::sleep_for(5ms);
        }
    });
    const json other_args = {{"projectDirectory", other.string()}};
    auto started = std::chrono::steady_clock::now();
    auto phone_detail = phone("files.getGitDiffDetail", other_args, 20s);
    const auto phone_took = std::chrono::steady_clock::now() - started;
    started = std::chrono::steady_clock::now();
    auto snapshot = desktop("get_git_status_snapshot_command", other_args, 20s);
    const auto desktop_took = std::chrono::steady_clock::now() - started;
    counting = false;
    counter.join();
    // The stalled projects held their lanes all the while.
    const auto stalled_lanes = utils::git::running_view_jobs_for_tests();
    const auto waited_runs = waited.count();
    for (auto& hold : holds) hold->release();
    for (auto& call : calls) call.join();

    ASSERT_TRUE(phone_detail) << "no phone detail";
    EXPECT_FALSE(phone_detail->error) << phone_detail->error->message;
    ASSERT_TRUE(snapshot) << "no desktop snapshot";
    EXPECT_TRUE(snapshot->ok) << snapshot->json;
    // Well under 2 s on an idle machine; the bound leaves room for a loaded
    // one, where a pool the stalled projects hold gives no answer at all.
    EXPECT_LT(phone_took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(phone_took).count() << " ms";
    EXPECT_LT(desktop_took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(desktop_took).count() << " ms";
    EXPECT_GE(stalled_lanes, static_cast<std::size_t>(kStalled)) << "lanes still running a stalled job";
    EXPECT_EQ(waited_runs, 0u) << "threads that waited for a git of a stalled repository";
    EXPECT_LE(most_gits.load(), 1u) << "git children of one stalled repository at most";
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 60s))
        << tovalo::testing::descendants_named("git") << " git processes left";
}

// A stalled repository's views wait for its lane at most one run limit, not
// for every job queued ahead: the desktop's next patch, asked while six views
// of it wait, answers within its own limit with the stall's text. Once a run
// reached its limit, every view of the repository, the desktop's and a
// phone's, answers at once with that text, no git started, until its Git
// folder changes; then the views run again.
TEST_F(RemoteGitStalledRepository, ItsViewsAnswerWithinOneLimitThenAtOnceUntilItsGitFolderChanges) {
    changed_repository(project_);
    constexpr auto kLimit = 2s;
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests limit(kLimit);
    const std::vector<fs::path> stalled_folders{fs::canonical(project_)};
    auto held = std::make_unique<tovalo::testing::HeldGitSettings>(project_);
    ASSERT_TRUE(held->made());
    const json args = {{"projectDirectory", project_.string()}};
    const json patch_args = {{"projectDirectory", project_.string()}, {"path", "tracked.txt"}};
    const std::string stall_text = "git timed out after 2 seconds";

    std::vector<std::jthread> calls;
    for (const char* command : {"get_git_status_snapshot_command", "get_git_diff_detail_command",
                                "list_git_worktrees_command", "get_git_status_snapshot_command",
                                "get_git_diff_detail_command", "list_git_worktrees_command"})
        calls.emplace_back([this, command, args] { desktop(command, args, 200ms); });
    ASSERT_TRUE(tovalo::testing::eventually([&] { return most_gits_of_one(stalled_folders) >= 1; }, 10s))
        << "no git of the stalled repository";
    auto started = std::chrono::steady_clock::now();
    const auto patch = desktop("get_git_file_diff_patch_command", patch_args, 30s);
    const auto patch_took = std::chrono::steady_clock::now() - started;
    for (auto& call : calls) call.join();
    ASSERT_TRUE(patch) << "no answer to the patch";
    EXPECT_FALSE(patch->ok) << patch->json;
    EXPECT_NE(patch->json.find(stall_text), std::string::npos) << patch->json;
    // Its own limit and the time its answer takes on a loaded machine; every
    // job queued ahead waiting its own limit in turn is six times as long.
    EXPECT_LT(patch_took, 2 * kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(patch_took).count()
                                      << " ms";

    // The git of any of these would wait in the FIFO a whole limit.
    struct Asked {
        const char* name;
        std::function<std::pair<bool, std::string>()> ask;
    };
    const std::vector<Asked> at_once{
        {"desktop snapshot",
         [&] {
             auto a = desktop("get_git_status_snapshot_command", args, 30s);
             return std::pair{a && a->ok, a ? a->json : std::string("no answer")};
         }},
        {"desktop detail",
         [&] {
             auto a = desktop("get_git_diff_detail_command", args, 30s);
             return std::pair{a && a->ok, a ? a->json : std::string("no answer")};
         }},
        {"desktop patch",
         [&] {
             auto a = desktop("get_git_file_diff_patch_command", patch_args, 30s);
             return std::pair{a && a->ok, a ? a->json : std::string("no answer")};
         }},
        {"phone detail",
         [&] {
             auto a = phone("files.getGitDiffDetail", args, 30s);
             return std::pair{a && !a->error, a && a->error ? a->error->message : std::string("no error")};
         }},
        {"phone patch",
         [&] {
             auto a = phone("files.getGitFileDiffPatch", patch_args, 30s);
             return std::pair{a && !a->error, a && a->error ? a->error->message : std::string("no error")};
         }},
    };
    for (const auto& asked : at_once) {
        SCOPED_TRACE(asked.name);
        started = std::chrono::steady_clock::now();
        const auto [ok, text] = asked.ask();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(ok) << text;
        EXPECT_NE(text.find(stall_text), std::string::npos) << text;
        EXPECT_LT(took, kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    EXPECT_EQ(most_gits_of_one(stalled_folders), 0u);

    // Its settings put back (a file of the Git folder rewritten, another gone).
    held.reset();
    const auto snapshot = desktop("get_git_status_snapshot_command", args, 30s);
    ASSERT_TRUE(snapshot) << "no snapshot";
    EXPECT_TRUE(snapshot->ok) << snapshot->json;
    EXPECT_NE(snapshot->json.find("tracked.txt"), std::string::npos) << snapshot->json;
    const auto detail = phone("files.getGitDiffDetail", args, 30s);
    ASSERT_TRUE(detail) << "no phone detail";
    EXPECT_FALSE(detail->error) << detail->error->message;
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 30s))
        << tovalo::testing::descendants_named("git") << " git processes left";
}

// What stalls a view's git may lie where the stall's fingerprint does not
// look: a FIFO at an ignore file below the work tree's top. Each test's
// repository tracks `sub/deep.txt` and has that FIFO; the stall's waits
// follow a clock of the test's.
class RemoteGitStallBeyondItsFingerprint : public RemoteGitStalledRepository {
protected:
    void SetUp() override {
        RemoteGitStalledRepository::SetUp();
        if (HasFatalFailure()) return;
        write_file(project_ / "sub" / "deep.txt", "deep\n");
        changed_repository(project_);
        fifo_ = std::make_unique<tovalo::testing::UnwrittenFifo>(project_ / "sub" / ".gitignore");
        ASSERT_TRUE(fifo_->made());
        args_ = {{"projectDirectory", project_.string()}};
        patch_args_ = {{"projectDirectory", project_.string()}, {"path", "tracked.txt"}};
    }
    void TearDown() override {
        fifo_.reset();
        RemoteGitStalledRepository::TearDown();
    }

    // A desktop snapshot's answer and how long it took.
    std::pair<std::optional<platform::shell::IpcAnswer>, std::chrono::steady_clock::duration> timed_snapshot() {
        const auto started = std::chrono::steady_clock::now();
        auto answer = desktop("get_git_status_snapshot_command", args_, 30s);
        return {std::move(answer), std::chrono::steady_clock::now() - started};
    }

    static constexpr auto kLimit = 2s;
    const std::string stall_text_ = "git timed out after 2 seconds";
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests limit_{kLimit};
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    utils::git::ScopedStallClockForTests stall_clock_{clock_};
    std::unique_ptr<tovalo::testing::UnwrittenFifo> fifo_;
    json args_;
    json patch_args_;
};

std::string in_ms(std::chrono::steady_clock::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
}

// The FIFO an ordinary file again and nothing in the Git folder touched, the
// stall answers until its wait is over; then the next view runs, and the
// desktop's and a phone's views answer with the repository's own result,
// the user having run no git command.
TEST_F(RemoteGitStallBeyondItsFingerprint, ItsViewsAnswerAgainOnceTheWaitIsOver) {
    const auto [stalled, stalled_took] = timed_snapshot();
    ASSERT_TRUE(stalled) << "no answer";
    EXPECT_FALSE(stalled->ok) << stalled->json;
    EXPECT_NE(stalled->json.find(stall_text_), std::string::npos) << stalled->json;
    // The stall is recorded: the runs from here on are to answer, within a
    // limit no loaded machine reaches.
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests answering(
        commands::filesystem::git::git_ops::kGitRunTimeLimit);
    const utils::git::ViewRunCountForTests runs;

    fifo_.reset();
    fs::remove(project_ / "sub" / ".gitignore");
    write_file(project_ / "sub" / ".gitignore", "*.log\n");
    clock_->advance(utils::git::kFirstStallWait - 1s);
    const auto waiting = desktop("get_git_status_snapshot_command", args_, 30s);
    ASSERT_TRUE(waiting) << "no answer";
    EXPECT_NE(waiting->json.find(stall_text_), std::string::npos) << waiting->json;
    EXPECT_EQ(runs.now().begun, 0u) << "git runs while the stall answered";

    clock_->advance(1s);
    const auto [snapshot, snapshot_took] = timed_snapshot();
    ASSERT_TRUE(snapshot) << "no snapshot";
    EXPECT_TRUE(snapshot->ok) << snapshot->json;
    EXPECT_NE(snapshot->json.find("tracked.txt"), std::string::npos) << snapshot->json;
    const auto detail = desktop("get_git_diff_detail_command", args_, 30s);
    ASSERT_TRUE(detail) << "no detail";
    EXPECT_TRUE(detail->ok) << detail->json;
    const auto phone_detail = phone("files.getGitDiffDetail", args_, 30s);
    ASSERT_TRUE(phone_detail) << "no phone detail";
    EXPECT_FALSE(phone_detail->error) << phone_detail->error->message;
    const auto phone_patch = phone("files.getGitFileDiffPatch", patch_args_, 30s);
    ASSERT_TRUE(phone_patch) << "no phone patch";
    ASSERT_FALSE(phone_patch->error) << phone_patch->error->message;
    ASSERT_TRUE(phone_patch->result);
    EXPECT_NE(phone_patch->result->dump().find("+two"), std::string::npos) << phone_patch->result->dump();
    EXPECT_TRUE(tovalo::testing::eventually([&] { return runs.now().under_way == 0; }, 30s))
        << runs.now().under_way << " git runs under way";
}

// While the FIFO stays, the view after the wait runs once and reaches its
// limit; every other view asked meanwhile, the desktop's and a phone's,
// answers with the stall's text without a job run of its own (at most one git
// of the repository at a time); and the next wait is twice as long.
TEST_F(RemoteGitStallBeyondItsFingerprint, WhileItStandsOneViewRunsAfterEachWaitAndTheWaitGrows) {
    const auto [stalled, stalled_took] = timed_snapshot();
    ASSERT_TRUE(stalled) << "no answer";
    EXPECT_NE(stalled->json.find(stall_text_), std::string::npos) << stalled->json;

    clock_->advance(utils::git::kFirstStallWait);
    const utils::git::ViewRunCountForTests runs;
    // The jobs of the repository's lane that ran their work since the last look.
    const std::string lane = fs::canonical(project_).string();
    auto worked = utils::git::worked_view_jobs_for_tests(lane);
    const auto newly_worked = [&] {
        const auto now = utils::git::worked_view_jobs_for_tests(lane);
        return now - std::exchange(worked, now);
    };
    std::optional<platform::shell::IpcAnswer> let_through;
    std::chrono::steady_clock::duration let_through_took{};
    std::jthread running([&] { std::tie(let_through, let_through_took) = timed_snapshot(); });
    EXPECT_TRUE(tovalo::testing::eventually([&] { return runs.now().under_way >= 1; }, 10s))
        << "no git of the stalled repository";
    struct Asked {
        const char* name;
        std::function<std::string()> ask;
    };
    const auto desktop_text = [&](const char* command, const json& args) {
        auto a = desktop(command, args, 30s);
        return a ? (a->ok ? "answered " + a->json : a->json) : std::string("no answer");
    };
    const auto phone_text = [&](const char* method, const json& args) {
        auto a = phone(method, args, 30s);
        return a ? (a->error ? a->error->message : "answered " + a->result.value_or(json()).dump())
                 : std::string("no answer");
    };
    const std::vector<Asked> meanwhile{
        {"desktop snapshot", [&] { return desktop_text("get_git_status_snapshot_command", args_); }},
        {"desktop detail", [&] { return desktop_text("get_git_diff_detail_command", args_); }},
        {"desktop patch", [&] { return desktop_text("get_git_file_diff_patch_command", patch_args_); }},
        {"phone detail", [&] { return phone_text("files.getGitDiffDetail", args_); }},
        {"phone patch", [&] { return phone_text("files.getGitFileDiffPatch", patch_args_); }},
    };
    for (const auto& asked : meanwhile) {
        SCOPED_TRACE(asked.name);
        const auto text = asked.ask();
        EXPECT_NE(text.find(stall_text_), std::string::npos) << text;
    }
    running.join();
    ASSERT_TRUE(let_through) << "no answer to the view let through";
    EXPECT_NE(let_through->json.find(stall_text_), std::string::npos) << let_through->json;
    // It ran: only a run that reached its limit takes that long. The views
    // asked meanwhile waited for it, never for a job of their own.
    EXPECT_GE(let_through_took, kLimit) << in_ms(let_through_took);
    EXPECT_EQ(newly_worked(), 1u) << "jobs that ran while the stall stood";
    EXPECT_EQ(runs.now().most_at_once, 1u) << "git runs of the stalled repository at once";

    // The first wait's length again: still answered at once, no git started.
    clock_->advance(utils::git::kFirstStallWait);
    const auto begun = runs.now().begun;
    const auto [waiting, waiting_took] = timed_snapshot();
    ASSERT_TRUE(waiting) << "no answer";
    EXPECT_NE(waiting->json.find(stall_text_), std::string::npos) << waiting->json;
    EXPECT_EQ(newly_worked(), 0u) << "jobs that ran before the longer wait was over";
    EXPECT_EQ(runs.now().begun, begun) << "git runs before the longer wait was over";

    // Twice that: one runs again.
    clock_->advance(utils::git::kFirstStallWait);
    const auto [again, again_took] = timed_snapshot();
    ASSERT_TRUE(again) << "no answer";
    EXPECT_NE(again->json.find(stall_text_), std::string::npos) << again->json;
    EXPECT_GE(again_took, kLimit) << in_ms(again_took);
    EXPECT_EQ(newly_worked(), 1u) << "jobs that ran once the longer wait was over";
    EXPECT_TRUE(tovalo::testing::eventually([&] { return runs.now().under_way == 0; }, 30s))
        << runs.now().under_way << " git runs under way";
}

// A phone asking a stalled repository's heavy Git views and chat loads (each
// reading a deleted file's committed text) again and again at the relay
// leaves the relay's two heavy permits to other work: its calls hold none
// while they wait for the repository's lane or its git, and another
// project's heavy calls answer with their results, never "busy".
TEST_F(RemoteGitStalledRepository, ItsCallsAtTheRelayHoldNoPermitWhileTheyWait) {
    changed_repository(project_);
    const fs::path other = home_ / "work" / "other";
    fs::create_directories(other);
    changed_repository(other);
    know(other);
    // Each project's session, whose agent deleted its committed file.
    store_session("stalled-load", project_);
    loaders_->script("stalled-load", project_.string(), {"tracked.txt"});
    store_session("other-load", other);
    loaders_->script("other-load", other.string(), {"tracked.txt"});
    // A load's deleted texts wait as long as a view's git may run.
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests limit(
        commands::filesystem::git::git_ops::kGitRunTimeLimit);
    RelayOf relay(app_);
    auto held = std::make_unique<tovalo::testing::HeldGitSettings>(project_);
    ASSERT_TRUE(held->made());
    const json stalled = {{"projectDirectory", project_.string()}};
    const json stalled_patch = {{"projectDirectory", project_.string()}, {"path", "tracked.txt"}};
    const json stalled_load = {
        {"appSessionId", "stalled-load"}, {"projectDirectory", project_.string()}, {"pageSize", 5}};
    const json stalled_folder = {{"projectDirectory", project_.string()}, {"path", ""}};
    constexpr std::size_t kLight =
        services::device_link_client::relay::server_message_handler::snapshot_and_rpc::kLightRelayRpcPermits;

    const auto callers_before = utils::git::view_job_callers_for_tests();
    std::vector<std::string> stalled_ids;
    for (int i = 0; i < 3; ++i) {
        stalled_ids.push_back("stalled-detail-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "files.getGitDiffDetail", stalled);
        stalled_ids.push_back("stalled-patch-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "files.getGitFileDiffPatch", stalled_patch);
        stalled_ids.push_back("stalled-load-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "run.chatLoad", stalled_load);
        // Light calls that run git, more of them than there are light permits.
        stalled_ids.push_back("stalled-tree-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "files.listTree", stalled);
        stalled_ids.push_back("stalled-folder-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "files.listDirectoryTree", stalled_folder);
        stalled_ids.push_back("stalled-workspaces-" + std::to_string(i));
        relay.ask(stalled_ids.back(), "files.listWorkspaces", stalled);
    }
    // And the light calls whose admission runs git.
    stalled_ids.push_back("stalled-explainer");
    relay.ask(stalled_ids.back(), "run.explainerStart", {{"appSessionId", "stalled-load"}, {"subject", {{"kind", "changes"}}}});
    stalled_ids.push_back("stalled-session");
    relay.ask(stalled_ids.back(), "session.create",
              {{"agent", "codex"}, {"projectDirectory", project_.string()}, {"projectRootDirectory", project_.string()}});
    // Each of the twenty waits in the stalled repository's lane, one of them
    // for its git, and the permits are free.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] { return utils::git::view_job_callers_for_tests() >= callers_before + stalled_ids.size(); }, 20s))
        << utils::git::view_job_callers_for_tests() - callers_before << " callers in the lanes";
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") >= 1; }, 10s));
    EXPECT_TRUE(tovalo::testing::eventually([] { return RelayOf::heavy().available() == 2; }, 10s))
        << RelayOf::heavy().available() << " heavy permits free";
    EXPECT_TRUE(tovalo::testing::eventually([&] { return RelayOf::light().available() == kLight; }, 10s))
        << RelayOf::light().available() << " light permits free";

    // What each kind of call asks of the other project, and what its result shows.
    struct OtherCall {
        std::string kind;
        std::string method;
        json params;
        std::string shown;
    };
    const std::vector<OtherCall> other_calls{
        {"detail", "files.getGitDiffDetail", {{"projectDirectory", other.string()}}, "tracked.txt"},
        {"patch", "files.getGitFileDiffPatch", {{"projectDirectory", other.string()}, {"path", "tracked.txt"}}, "+two"},
        // The deleted file's committed text.
        {"load",
         "run.chatLoad",
         {{"appSessionId", "other-load"}, {"projectDirectory", other.string()}, {"pageSize", 5}},
         "-one"},
        {"tree", "files.listTree", {{"projectDirectory", other.string()}}, "tracked.txt"},
        {"folder", "files.listDirectoryTree", {{"projectDirectory", other.string()}, {"path", ""}}, "tracked.txt"},
        {"workspaces", "files.listWorkspaces", {{"projectDirectory", other.string()}}, other.string()},
    };
    for (int i = 0; i < 3; ++i)
        for (const auto& call : other_calls)
            relay.ask("other-" + call.kind + "-" + std::to_string(i), call.method, call.params);
    for (int i = 0; i < 3; ++i)
        for (const auto& call : other_calls) {
            const std::string id = "other-" + call.kind + "-" + std::to_string(i);
            SCOPED_TRACE(id);
            // Past the relay's 8 s wait a permit the stalled calls kept is "busy".
            const auto answer = relay.response(id, 20s);
            ASSERT_TRUE(answer) << "no answer";
            EXPECT_TRUE(answer->at("error").is_null()) << answer->dump();
            EXPECT_NE(answer->at("result").dump().find(call.shown), std::string::npos) << answer->dump();
        }

    // Released, the stalled repository's calls take a permit again for their
    // work and answer.
    held.reset();
    for (const auto& id : stalled_ids) {
        SCOPED_TRACE(id);
        const auto answer = relay.response(id, 30s);
        ASSERT_TRUE(answer) << "no answer";
        if (id == "stalled-session") {
            // This fixture starts no chat settings service: past its workspace
            // check, which waited for the repository, the creation stops there.
            EXPECT_NE(answer->dump().find("chat settings reconciler is not initialized"), std::string::npos)
                << answer->dump();
            continue;
        }
        EXPECT_TRUE(answer->at("error").is_null()) << answer->dump();
        if (id.starts_with("stalled-load"))
            EXPECT_NE(answer->at("result").dump().find("-one"), std::string::npos) << answer->dump();
    }
    EXPECT_TRUE(tovalo::testing::eventually([] { return RelayOf::heavy().available() == 2; }, 10s));
    EXPECT_TRUE(tovalo::testing::eventually([&] { return RelayOf::light().available() == kLight; }, 10s));
    // The explainer started once the repository answered ends too.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return !services::explainers::registry::running({project_.string()}); }, 30s));
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 30s))
        << tovalo::testing::descendants_named("git") << " git processes left";
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
