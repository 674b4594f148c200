// The preview of an existing Codex thread: "thread/read" and the newest window
// through the real client against the scripted fake app-server, leased through
// the program's registry for the active profile.
#include "agents/codex/history/session_access/existing_sessions/preview.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/timeline/protocol/pagination.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"

#include <atomic>
#include <mutex>

namespace tovalo::agents::codex::history::session_access::existing_sessions {
namespace {

using namespace app_server::testing_support;
using auth::owned_runtime::AppOwnedCodexRuntime;
using platform::async::Task;
using ::tovalo::chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
namespace restart = timeline::protocol::restart_reconciliation;

// The program's registry, whose start hands out the test's client.
class PreviewRegistry final : public app_server::registry::client_lifecycle::AppCodexAppServerRegistry {
public:
    // Replaces only the start of the process: the runtime and the flag are ignored and the
    // prepared client is handed out. Leasing and reuse stay with the base registry, which is what
    // the tests observe.
    Task<Result<std::shared_ptr<app_server::CodexAppServerClient>>> spawn_app_server(AppOwnedCodexRuntime,
                                                                                     bool) override {
        ++spawns;
        co_return client;
    }
    // Has to be set before the first lease, since a start hands out whatever is here, even null.
    std::shared_ptr<app_server::CodexAppServerClient> client;
    // Atomic because the count may be raised on a runtime thread while the test thread reads it.
    std::atomic<int> spawns{0};
};

class PreviewAuth final : public auth::CodexAuthService {
public:
    explicit PreviewAuth(AppOwnedCodexRuntime runtime) : runtime_(std::move(runtime)) {}
    Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(AppPtr) override {
        co_return std::optional<std::string>(runtime_.storage_profile_id);
    }
    // Notes the session id of every request before answering, so a test can tell that a preview
    // asks without one, which means the active profile.
    Task<Result<AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
        AppPtr, std::optional<std::string> session_id) override {
        // The body never awaits, so the lock is not held across a suspension.
        std::lock_guard lock(mutex);
        asked.push_back(std::move(session_id));
        co_return runtime_;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> asked;

private:
    AppOwnedCodexRuntime runtime_;
};

// The rule names only the thread id, although the real request also carries includeTurns; the fake
// still matches it. Each rule plays a single action, either a reply or an error.
json thread_read_rule(const std::string& id, json reply) {
    return {{"method", "thread/read"}, {"params", {{"threadId", id}}}, {"actions", json::array({std::move(reply)})}};
}

// Builds one stored history entry whose values all follow from the ordinal: 2 gives the item id
// "a2", a creation time of 2000 ms and the update ordinal 2.
json preview_reply(std::uint64_t ordinal) {
    return {{"turnId", "__thread_history__"},
            {"createdAtMs", static_cast<std::int64_t>(ordinal) * 1000},
            {"updatedAtOrdinal", ordinal},
            {"item", {{"type", "agentMessage"}, {"id", "a" + std::to_string(ordinal)}, {"text", "reply"}}}};
}

class CodexExistingSessionPreview : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        // One thread for each path through the preview: no history mode, paginated, an unknown
        // mode, an error reply, and a paginated thread that gets no stored items below.
        scenario(json::array({
            thread_read_rule("t-legacy",
                             {{"reply", {{"thread", {{"id", "t-legacy"}, {"cwd", "/p"}, {"path", " /r/t.jsonl "}}}}}}),
            thread_read_rule("t-paged", {{"reply", {{"thread", {{"id", "t-paged"}, {"historyMode", "paginated"},
                                                                 {"path", "/r/p.jsonl"}}}}}}),
            thread_read_rule("t-odd", {{"reply", {{"thread", {{"id", "t-odd"}, {"historyMode", "sideways"}}}}}}),
            thread_read_rule("t-gone", {{"error", {{"code", -32600}, {"message", "thread not found"}}}}),
            thread_read_rule("t-empty", {{"reply", {{"thread", {{"id", "t-empty"}, {"historyMode", "paginated"}}}}}}),
        }));
        // scenario() has already written the rules to this file, so the item stores are merged
        // into it rather than written afresh. This has to happen before the client starts.
        const auto file = layout_.runtime.storage_home / "fake-scenario.json";
        json all = json::parse(std::ifstream(file));
        all["thread_items"] = {{"t-legacy", {{"envelopes", json::array({preview_reply(1)})}}},
                               {"t-paged", {{"envelopes", json::array({preview_reply(1), preview_reply(2)})}}}};
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // scenario is on disk before start_client() below.
        std::ofstream(file, std::ios::trunc) << all.dump();

        const auto db = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(db));
        auto pool = platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        // An ASSERT, because the pool is dereferenced right after.
        ASSERT_TRUE(pool) << pool.error().to_string();
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            **pool, db_utils::migration_system::kConsolidatedSchema));
        app->manage<platform::sql::Pool>(*pool);
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(*pool));
        registry->set_runtime_for_tests(*rt_);
        // The client must be in place before a preview leases, as the overridden start only passes
        // it on.
        registry->client = start_client();
        ASSERT_TRUE(registry->client);
        // Managed under the base type; the test keeps its own typed pointer to read the spawn
        // count.
        app->manage<app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<auth::CodexAuthService>(auth);
    }

    // Every test goes through this helper, so each outcome, success or failure, is also checked
    // for leftovers: repairs still running, permits not returned and a lease still held.
    Result<ChatLoadResult> preview(std::optional<std::string> project, std::string id, std::uint64_t page_size = 20) {
        auto answer = on_caller(preview_existing_codex_app_server_session(app, std::move(project), std::move(id), page_size));
        // The window's restart repair runs on its own; once it has ended nothing may be left held.
        EXPECT_TRUE(tovalo::testing::eventually(
            [] {
                return restart::restart_reconciliation_sizes_for_tests().repairing == 0 &&
                       restart::restart_overlay_repair_permits()->available() == restart::kRestartOverlayRepairPermitCount;
            },
            10000ms));
        // Checked only after the wait above, so that a repair still running is not taken for a
        // leaked lease.
        EXPECT_FALSE(registry->has_active_server_leases_for_profile(profile())) << "the lease is still held";
        return answer;
    }
    std::string profile() const { return layout_.runtime.execution_profile_id; }
    std::vector<json> requests(const std::string& method) { return received_params(method); }
    static std::string error_text(const Result<ChatLoadResult>& r) { return r ? "(window)" : r.error().to_string(); }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<PreviewRegistry> registry = std::make_shared<PreviewRegistry>();
    // Takes its own copy of the runtime while the fixture is constructed, so changing layout_
    // later would not reach it. The base class members are already built at this point.
    std::shared_ptr<PreviewAuth> auth = std::make_shared<PreviewAuth>(layout_.runtime);
};

TEST_F(CodexExistingSessionPreview, ABlankIdIsRefusedBeforeAnythingIsLeased) {
    for (const char* id : {"", "  \t\n"}) {
        EXPECT_EQ(error_text(preview(std::nullopt, id)), "Validation error: Codex session id is required");
    }
    // The refusal comes before a runtime is even resolved, so a blank id costs neither a profile
    // lookup nor a start.
    EXPECT_TRUE(auth->asked.empty());
    EXPECT_EQ(registry->spawns.load(), 0);
}

TEST_F(CodexExistingSessionPreview, TheTrimmedThreadIsReadCheckedAndItsNewestWindowBuilt) {
    // Both arguments carry padding: the project " /p " has to match the thread's cwd "/p", and the
    // id has to reach the fake as "t-legacy" for its rule to match. The page size 7 is looked for
    // again in the request below.
    auto legacy = preview(std::string(" /p "), "  t-legacy \n", 7);
    ASSERT_TRUE(legacy) << error_text(legacy);
    EXPECT_EQ(legacy->native_session_id, "t-legacy");
    EXPECT_EQ(legacy->loaded_entries, 1u);
    EXPECT_EQ(legacy->timeline.size(), 1u);
    // A thread read from its file is named by the file.
    EXPECT_EQ(legacy->boundary_token, timeline::protocol::pagination::history_source_token(profile(), "/r/t.jsonl"));
    // Two entries are stored and up to 100 are asked for, so both are loaded and nothing older
    // remains.
    auto paged = preview(std::nullopt, "t-paged", 100);
    ASSERT_TRUE(paged) << error_text(paged);
    EXPECT_EQ(paged->loaded_entries, 2u);
    EXPECT_FALSE(paged->has_older_entries);
    // The reply did include the path "/r/p.jsonl", but a paginated thread is not named by its
    // file, so the expected token is built without a path.
    EXPECT_EQ(paged->boundary_token, timeline::protocol::pagination::history_source_token(profile(), std::nullopt));
    EXPECT_FALSE(paged->active_run);

    // The active profile's app-server, started once and leased per preview.
    EXPECT_EQ(auth->asked, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    // Two previews and one start: the second lease reuses the app-server of the first.
    EXPECT_EQ(registry->spawns.load(), 1);
    EXPECT_EQ(requests("thread/read"), (std::vector<json>{{{"threadId", "t-legacy"}, {"includeTurns", false}},
                                                          {{"threadId", "t-paged"}, {"includeTurns", false}}}));
    // A legacy thread is read by its trimmed exact path, a paginated one by its id.
    const auto listed = requests("thread/items/list");
    // Stops here on a wrong count, because the elements are indexed next.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["threadId"], "t-legacy");
    EXPECT_EQ(listed[0]["path"], "/r/t.jsonl");
    EXPECT_EQ(listed[0]["limit"], 7);
    EXPECT_EQ(listed[1]["threadId"], "t-paged");
    EXPECT_FALSE(listed[1].contains("path"));
    EXPECT_EQ(listed[1]["limit"], 100);
    // The preview leaves no history boundary registered for the thread once it is over.
    EXPECT_FALSE(restart::restart_history_source_boundary_registered_for_tests("t-legacy"));
}

TEST_F(CodexExistingSessionPreview, EveryFailureIsAnsweredAsItIsAndReleasesTheLeaseAndTheLock) {
    // The thread is read successfully here; it is the project check on the reply that refuses it.
    EXPECT_EQ(error_text(preview(std::string("/elsewhere"), "t-legacy")),
              "Validation error: Codex session 't-legacy' belongs to a different project");

    EXPECT_EQ(error_text(preview(std::nullopt, "t-odd")),
              "Compatibility error: Codex thread 't-odd' uses unsupported history mode 'sideways'");
    // Neither the wrong project nor the unknown mode got as far as asking for items, so both
    // checks come before the window is loaded.
    EXPECT_TRUE(requests("thread/items/list").empty());

    auto gone = preview(std::nullopt, "t-gone");
    ASSERT_FALSE(gone);
    // Only the app-server's own message is looked for, so the wording around it may change.
    EXPECT_NE(gone.error().to_string().find("thread not found"), std::string::npos) << gone.error().to_string();

    // A thread the app-server holds no history for fails in the window.
    auto empty = preview(std::nullopt, "t-empty");
    ASSERT_FALSE(empty);
    // The single request belongs to "t-empty"; "t-gone" already failed at its thread read.
    EXPECT_EQ(requests("thread/items/list").size(), 1u);
    // The boundary must be gone after a failure inside the window too, not just after a success.
    EXPECT_FALSE(restart::restart_history_source_boundary_registered_for_tests("t-empty"));
}

TEST(CodexRolloutPathForHistoryMode, OnlyAFileModeWithANonBlankPathPassesItTrimmed) {
    using chat::loading::rollout_path_for_history_mode;
    // The flag says whether the history is read from the file. With it set, " /r/a.jsonl\n"
    // becomes "/r/a.jsonl", and a blank path counts as none.
    EXPECT_EQ(rollout_path_for_history_mode(true, std::string(" /r/a.jsonl\n")), "/r/a.jsonl");
    EXPECT_EQ(rollout_path_for_history_mode(true, std::string("  ")), std::nullopt);
    EXPECT_EQ(rollout_path_for_history_mode(true, std::nullopt), std::nullopt);
    // A usable path is still dropped when the flag is off, which is why the paginated request
    // above carries no path.
    EXPECT_EQ(rollout_path_for_history_mode(false, std::string("/r/a.jsonl")), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::history::session_access::existing_sessions
