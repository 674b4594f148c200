// The preview of an existing Codex thread: "thread/read" through the real
// client against the scripted fake app-server, leased through the program's
// registry for the active profile; the attachability check, the boundary lock
// and the window builder scripted.
#include "agents/codex/history/session_access/existing_sessions/preview.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/session_access/existing_sessions/attachable_thread.hpp"
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "support/recording_app_handle.hpp"

#include <atomic>
#include <mutex>

namespace tovalo::agents::codex::history::session_access::existing_sessions {
namespace {

using namespace app_server::testing_support;
using auth::owned_runtime::AppOwnedCodexRuntime;
using platform::async::Task;
using timeline::protocol::ChatLoadResult;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
namespace restart = timeline::protocol::restart_reconciliation;

// The program's registry, whose start hands out the test's client.
class PreviewRegistry final : public app_server::registry::client_lifecycle::AppCodexAppServerRegistry {
public:
    Task<Result<std::shared_ptr<app_server::CodexAppServerClient>>> spawn_app_server(AppOwnedCodexRuntime,
                                                                                     bool) override {
        ++spawns;
        co_return client;
    }
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::atomic<int> spawns{0};
};

class PreviewAuth final : public auth::CodexAuthService {
public:
    explicit PreviewAuth(AppOwnedCodexRuntime runtime) : runtime_(std::move(runtime)) {}
    Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr) override {
        co_return std::optional<std::string>(runtime_.storage_profile_id);
    }
    Task<Result<AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        AppPtr, std::optional<std::string> session_id) override {
        std::lock_guard lock(mutex);
        asked.push_back(std::move(session_id));
        co_return runtime_;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> asked;

private:
    AppOwnedCodexRuntime runtime_;
};

class PreviewValidator final : public AttachableThreadValidator {
public:
    Result<void> validate_attachable_protocol_thread(const json& thread, std::string_view id,
                                                     const std::optional<std::string>& project) override {
        std::lock_guard lock(mutex);
        seen.push_back({thread, std::string(id), project});
        if (failure) return Err(*failure);
        return {};
    }
    struct Seen {
        json thread;
        std::string id;
        std::optional<std::string> project;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::optional<AppError> failure;
};

struct BoundaryState {
    std::atomic<int> held{0};
    std::mutex mutex;
    std::vector<std::string> locked;
};

class PreviewGuard final : public restart::RestartHistorySourceBoundaryGuard {
public:
    explicit PreviewGuard(std::shared_ptr<BoundaryState> state) : state_(std::move(state)) { ++state_->held; }
    ~PreviewGuard() override { --state_->held; }

private:
    std::shared_ptr<BoundaryState> state_;
};

class PreviewLocks final : public restart::RestartHistorySourceBoundaryLocks {
public:
    Task<Result<std::unique_ptr<restart::RestartHistorySourceBoundaryGuard>>> lock_restart_history_source_boundary(
        std::string thread_id) override {
        {
            std::lock_guard lock(state->mutex);
            state->locked.push_back(std::move(thread_id));
        }
        co_return std::make_unique<PreviewGuard>(state);
    }
    std::shared_ptr<BoundaryState> state = std::make_shared<BoundaryState>();
};

class PreviewWindows final : public timeline::protocol::ProtocolChatWindows {
public:
    PreviewWindows(std::shared_ptr<BoundaryState> boundary, std::shared_ptr<PreviewRegistry> registry, std::string profile)
        : boundary_(std::move(boundary)), registry_(std::move(registry)), profile_(std::move(profile)) {}
    Task<Result<ChatLoadResult>> build_protocol_chat_window_result(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                                   std::string thread_id,
                                                                   std::optional<std::string> rollout_path,
                                                                   std::uint64_t page_size) override {
        std::lock_guard lock(mutex);
        built.push_back({thread_id, rollout_path, page_size});
        same_client = client == registry_->client;
        held_while_built = boundary_->held == 1 && registry_->has_active_server_leases_for_profile(profile_);
        co_return window;
    }
    struct Built {
        std::string thread_id;
        std::optional<std::string> rollout_path;
        std::uint64_t page_size = 0;
        bool operator==(const Built&) const = default;
    };
    std::mutex mutex;
    std::vector<Built> built;
    bool same_client = false;
    bool held_while_built = false;
    Result<ChatLoadResult> window = ChatLoadResult{};

private:
    std::shared_ptr<BoundaryState> boundary_;
    std::shared_ptr<PreviewRegistry> registry_;
    std::string profile_;
};

json thread_read_rule(const std::string& id, json reply) {
    return {{"method", "thread/read"}, {"params", {{"threadId", id}}}, {"actions", json::array({std::move(reply)})}};
}

class CodexExistingSessionPreview : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        scenario(json::array({
            thread_read_rule("t-legacy", {{"reply", {{"thread", {{"id", "t-legacy"}, {"path", " /r/t.jsonl "}}}}}}),
            thread_read_rule("t-paged", {{"reply", {{"thread", {{"id", "t-paged"}, {"historyMode", "paginated"},
                                                                 {"path", "/r/p.jsonl"}}}}}}),
            thread_read_rule("t-odd", {{"reply", {{"thread", {{"id", "t-odd"}, {"historyMode", "sideways"}}}}}}),
            thread_read_rule("t-gone", {{"error", {{"code", -32600}, {"message", "thread not found"}}}}),
        }));
        registry->set_runtime_for_tests(*rt_);
        registry->client = start_client();
        ASSERT_TRUE(registry->client);
        app->manage<app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<auth::CodexAuthService>(auth);
        app->manage<AttachableThreadValidator>(validator);
        app->manage<restart::RestartHistorySourceBoundaryLocks>(locks);
        app->manage<timeline::protocol::ProtocolChatWindows>(windows);
    }

    Result<ChatLoadResult> preview(std::optional<std::string> project, std::string id, std::uint64_t page_size = 20) {
        auto answer = on_caller(preview_existing_codex_app_server_session(app, std::move(project), std::move(id), page_size));
        EXPECT_EQ(locks->state->held.load(), 0) << "the boundary lock is still held";
        EXPECT_FALSE(registry->has_active_server_leases_for_profile(profile())) << "the lease is still held";
        return answer;
    }
    std::string profile() const { return layout_.runtime.execution_profile_id; }
    std::vector<json> thread_reads() {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == "thread/read") {
                out.push_back(r["message"]["params"]);
            }
        }
        return out;
    }
    static std::string error_text(const Result<ChatLoadResult>& r) { return r ? "(window)" : r.error().to_string(); }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<PreviewRegistry> registry = std::make_shared<PreviewRegistry>();
    std::shared_ptr<PreviewAuth> auth = std::make_shared<PreviewAuth>(layout_.runtime);
    std::shared_ptr<PreviewValidator> validator = std::make_shared<PreviewValidator>();
    std::shared_ptr<PreviewLocks> locks = std::make_shared<PreviewLocks>();
    std::shared_ptr<PreviewWindows> windows = std::make_shared<PreviewWindows>(locks->state, registry, layout_.runtime.execution_profile_id);
};

TEST_F(CodexExistingSessionPreview, ABlankIdIsRefusedBeforeAnythingIsLeased) {
    for (const char* id : {"", "  \t\n"}) {
        EXPECT_EQ(error_text(preview(std::nullopt, id)), "Validation error: Codex session id is required");
    }
    EXPECT_TRUE(auth->asked.empty());
    EXPECT_EQ(registry->spawns.load(), 0);
}

TEST_F(CodexExistingSessionPreview, TheTrimmedThreadIsReadCheckedAndItsNewestWindowBuiltUnderItsLock) {
    ChatLoadResult window;
    window.loaded_entries = 4;
    windows->window = window;

    auto legacy = preview(std::string(" /p "), "  t-legacy \n", 7);
    ASSERT_TRUE(legacy) << error_text(legacy);
    EXPECT_EQ(*legacy, window);
    auto paged = preview(std::nullopt, "t-paged", 100);
    ASSERT_TRUE(paged) << error_text(paged);

    // The active profile's app-server, started once and leased per preview.
    EXPECT_EQ(auth->asked, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(registry->spawns.load(), 1);
    EXPECT_EQ(thread_reads(), (std::vector<json>{{{"threadId", "t-legacy"}, {"includeTurns", false}},
                                                 {{"threadId", "t-paged"}, {"includeTurns", false}}}));
    ASSERT_EQ(validator->seen.size(), 2u);
    EXPECT_EQ(validator->seen[0].thread, (json{{"id", "t-legacy"}, {"path", " /r/t.jsonl "}}));
    EXPECT_EQ(validator->seen[0].id, "t-legacy");
    EXPECT_EQ(validator->seen[0].project, " /p ");
    EXPECT_EQ(validator->seen[1].project, std::nullopt);
    EXPECT_EQ(locks->state->locked, (std::vector<std::string>{"t-legacy", "t-paged"}));
    // A legacy thread is read by its trimmed exact path, a paginated one by its id.
    EXPECT_EQ(windows->built, (std::vector<PreviewWindows::Built>{{"t-legacy", "/r/t.jsonl", 7}, {"t-paged", std::nullopt, 100}}));
    EXPECT_TRUE(windows->same_client);
    EXPECT_TRUE(windows->held_while_built);
}

TEST_F(CodexExistingSessionPreview, EveryFailureIsAnsweredAsItIsAndReleasesTheLeaseAndTheLock) {
    validator->failure = AppError::validation_error("Codex session 't-legacy' belongs to a different project");
    EXPECT_EQ(error_text(preview(std::string("/elsewhere"), "t-legacy")),
              "Validation error: Codex session 't-legacy' belongs to a different project");
    validator->failure.reset();

    EXPECT_EQ(error_text(preview(std::nullopt, "t-odd")),
              "Compatibility error: Codex thread 't-odd' uses unsupported history mode 'sideways'");
    EXPECT_TRUE(locks->state->locked.empty());

    auto gone = preview(std::nullopt, "t-gone");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().to_string().find("thread not found"), std::string::npos) << gone.error().to_string();
    EXPECT_EQ(validator->seen.size(), 2u);

    windows->window = Err(AppError::external_service_error("window failed"));
    EXPECT_EQ(error_text(preview(std::nullopt, "t-paged")), "External service error: window failed");
    EXPECT_EQ(locks->state->locked, (std::vector<std::string>{"t-paged"}));
    EXPECT_TRUE(windows->held_while_built);
}

TEST(CodexRolloutPathForHistoryMode, OnlyAFileModeWithANonBlankPathPassesItTrimmed) {
    using chat::loading::rollout_path_for_history_mode;
    EXPECT_EQ(rollout_path_for_history_mode(true, std::string(" /r/a.jsonl\n")), "/r/a.jsonl");
    EXPECT_EQ(rollout_path_for_history_mode(true, std::string("  ")), std::nullopt);
    EXPECT_EQ(rollout_path_for_history_mode(true, std::nullopt), std::nullopt);
    EXPECT_EQ(rollout_path_for_history_mode(false, std::string("/r/a.jsonl")), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::existing_sessions
