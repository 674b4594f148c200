// Steering the running Codex turn with an outbox message, through the real
// client against the scripted fake app-server, leased from a scripted registry.
#include "agents/codex/turns/send/outbox_send.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/send/preparation.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_replay_peers.hpp"

namespace tovalo::agents::codex::turns::send::outbox_send {
namespace {

using namespace app_server::testing_support;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using lifecycle::active_turns::ActiveCodexAppServerTurn;

struct LeaseCount {
    std::atomic<int> held{0};
    std::atomic<int> taken{0};
};

class CountedLease final : public app_server::registry::CodexAppServerLease {
public:
    explicit CountedLease(std::shared_ptr<LeaseCount> count) : count_(std::move(count)) {
        ++count_->held;
        ++count_->taken;
    }
    ~CountedLease() override { --count_->held; }

private:
    std::shared_ptr<LeaseCount> count_;
};

// Hands out the test's client for any runtime, or the scripted failure.
class ClientRegistry final : public app_server::registry::CodexAppServerRegistry {
public:
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime) override {
        leased_profiles.push_back(runtime.storage_profile_id);
        if (failure) co_return Err(*failure);
        app_server::registry::LeasedCodexAppServer leased;
        leased.client = client;
        leased.lease = std::make_unique<CountedLease>(count);
        co_return leased;
    }
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<LeaseCount> count = std::make_shared<LeaseCount>();
    std::optional<AppError> failure;
    std::vector<std::string> leased_profiles;
};

// Text items only; the requested threads map as scripted.
class ScriptedPreparation final : public CodexSendPreparation {
public:
    Result<json> build_app_server_input_items(const std::string& prompt_text,
                                              const std::optional<std::vector<std::string>>& image_paths,
                                              const std::optional<std::vector<json>>&) override {
        json items = json::array({{{"type", "text"}, {"text", prompt_text}}});
        for (const auto& path : image_paths.value_or(std::vector<std::string>{})) {
            items.push_back({{"type", "localImage"}, {"path", path}});
        }
        return items;
    }
    platform::async::Task<SendMappingResolution> resolve_send_mapping(std::shared_ptr<platform::shell::AppHandle>,
                                                                      std::shared_ptr<db_utils::SettingsRepository>,
                                                                      std::string, std::string thread_id) override {
        resolved.push_back(thread_id);
        co_return mapping;
    }
    SendMappingResolution mapping = std::optional<SendMapping>(SendMapping{"thread-1"});
    std::vector<std::string> resolved;
};

json steer_rule(std::string op, json actions) {
    return {{"method", "turn/steer"}, {"params", {{"clientUserMessageId", std::move(op)}}}, {"actions", std::move(actions)}};
}

class CodexSteerTest : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto db = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(db));
        auto pool = platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        ASSERT_TRUE(pool);
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(*pool_,
                                                                            db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        app_->manage<CodexSendPreparation>(preparation_);
        previous_turns_ = lifecycle::active_turns::install_active_codex_turn_registry(turns_);

        scenario(json::array({
            steer_rule("op-ok", {{{"reply", {{"turnId", "turn-1"}}}}}),
            steer_rule("op-ledger", {{{"reply", {{"turnId", "turn-1"}}}}}),
            steer_rule("op-refused", {{{"error", {{"code", -32600}, {"message", "turn is not steerable"}}}}}),
            steer_rule("op-broken", {{{"error", {{"code", -32000}, {"message", "boom"}}}}}),
            steer_rule("op-no-turn", {{{"reply", json::object()}}}),
            steer_rule("op-blank-turn", {{{"reply", {{"turnId", "   "}}}}}),
            steer_rule("op-other-turn", {{{"reply", {{"turnId", "turn-9"}}}}}),
        }));
        registry_->client = start_client();
        ASSERT_TRUE(registry_->client);
        turn_.run_id = "run-1";
        turn_.thread_id = "thread-1";
        turn_.turn_id = "turn-1";
        turn_.runtime = layout_.runtime;
        turns_->set("session-1", turn_);
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        lifecycle::active_turns::install_active_codex_turn_registry(previous_turns_);
        registry_->client.reset();
        FakeClientTest::TearDown();
    }

    chat::send::ChatSendRequest request(std::string op, std::optional<std::string> thread_id = std::nullopt) {
        chat::send::ChatSendRequest r;
        r.session_id = "session-1";
        r.prompt_text = "Hello";
        r.operation_id = std::move(op);
        r.run_id = "run-1";
        r.thread_id = std::move(thread_id);
        r.app = app_;
        r.settings = settings_;
        r.flag = true;
        return r;
    }
    ChatSendOutcome steer(chat::send::ChatSendRequest r) {
        auto outcome = on_caller(execute_codex_app_server_chat_steer_for_outbox(std::move(r)));
        EXPECT_EQ(registry_->count->held.load(), 0) << "a lease is still held";
        return outcome;
    }
    std::optional<chat::contracts::ChatOperationLedgerEntry> ledger(const std::string& op) {
        auto loaded = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, "session-1", op);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    int count_sent_steers() {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == "turn/steer") ++n;
        }
        return n;
    }
    std::vector<std::string> remembered() {
        auto held = turn_.accepted_steer_operations->lock();
        return held ? **held : std::vector<std::string>{};
    }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>();
    std::shared_ptr<ScriptedPreparation> preparation_ = std::make_shared<ScriptedPreparation>();
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> turns_ = std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<lifecycle::active_turns::ActiveCodexTurnRegistry> previous_turns_;
    ActiveCodexAppServerTurn turn_;
};

TEST_F(CodexSteerTest, AnAcceptedSteerIsSentExactlyRememberedAndRecorded) {
    auto r = request("op-ok", "  thread-1 ");
    r.image_paths = std::vector<std::string>{"/p/shot.png"};
    auto outcome = steer(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(preparation_->resolved, std::vector<std::string>{"thread-1"});
    EXPECT_EQ(registry_->leased_profiles, std::vector<std::string>{layout_.runtime.storage_profile_id});

    auto sent = received_until([](const json& m) { return m.value("method", "") == "turn/steer"; });
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["params"], (json{{"threadId", "thread-1"},
                                           {"expectedTurnId", "turn-1"},
                                           {"clientUserMessageId", "op-ok"},
                                           {"input", json::array({{{"type", "text"}, {"text", "Hello"}},
                                                                  {{"type", "localImage"}, {"path", "/p/shot.png"}}})}}));

    EXPECT_EQ(outcome->status, chat::contracts::ChatSendStatus::Sending);
    EXPECT_EQ(outcome->operation_id, "op-ok");
    EXPECT_EQ(outcome->run_id, "run-1");
    EXPECT_EQ(outcome->thread_id, "thread-1");
    EXPECT_EQ(outcome->turn_id, "turn-1");
    ASSERT_TRUE(outcome->accepted_at);
    EXPECT_FALSE(outcome->completed_at);
    EXPECT_EQ(remembered(), std::vector<std::string>{"op-ok"});
    const auto entry = ledger("op-ok");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "sending");
    ASSERT_TRUE(entry->result);
    EXPECT_EQ(entry->result->accepted_at, outcome->accepted_at);
    EXPECT_EQ(entry->result->turn_id, "turn-1");

    // A second acceptance of the same operation is remembered once.
    ASSERT_TRUE(steer(request("op-ok")));
    EXPECT_EQ(remembered(), std::vector<std::string>{"op-ok"});
}

TEST_F(CodexSteerTest, EachAnswerOfTheAppServerHasItsKind) {
    struct Case {
        const char* op;
        ChatSendError expected;
    };
    const Case cases[] = {
        {"op-refused", ChatSendError::deferred(std::string(kSteerNotAcceptedYet))},
        {"op-no-turn", ChatSendError::uncertain("External service error: turn/steer returned no turn id")},
        {"op-blank-turn", ChatSendError::uncertain("External service error: turn/steer returned no turn id")},
        {"op-other-turn", ChatSendError::uncertain(std::string(kSteerAcceptedForOtherTurn))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto outcome = steer(request(c.op));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        // Neither remembered nor recorded.
        EXPECT_TRUE(remembered().empty());
        EXPECT_FALSE(ledger(c.op));
    }
    auto broken = steer(request("op-broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ChatSendError::Kind::Uncertain);
    EXPECT_TRUE(broken.error().message.starts_with("External service error: codex app-server turn/steer failed: "))
        << broken.error().message;
}

TEST_F(CodexSteerTest, RefusalsBeforeTheRequestReachNoAppServer) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<chat::send::ChatSendRequest()> make;
        ChatSendError expected;
    };
    const std::vector<Case> cases = {
        {"no running turn", [this] { turns_->set("session-1", std::nullopt); }, [this] { return request("op-ok"); },
         ChatSendError::deferred(std::string(kNoActiveTurnToSteer))},
        {"another run", [] {},
         [this] {
             auto r = request("op-ok");
             r.run_id = "run-2";
             return r;
         },
         ChatSendError::deferred(std::string(kSteerTurnChanged))},
        {"the lease fails", [this] { registry_->failure = AppError::validation_error("Codex is unavailable"); },
         [this] { return request("op-ok"); }, ChatSendError::unadmitted("Validation error: Codex is unavailable")},
        {"the requested thread is gone", [this] { preparation_->mapping = std::optional<SendMapping>{}; },
         [this] { return request("op-ok", "thread-1"); }, ChatSendError::unadmitted(std::string(kSteerThreadUnavailable))},
        {"the thread cannot be resolved", [this] { preparation_->mapping = std::unexpected(std::string("links unreadable")); },
         [this] { return request("op-ok", "thread-1"); }, ChatSendError::unadmitted("links unreadable")},
        {"the requested thread is another one",
         [this] { preparation_->mapping = std::optional<SendMapping>(SendMapping{"thread-2"}); },
         [this] { return request("op-ok", "thread-2"); }, ChatSendError::unadmitted(std::string(kSteerThreadNotActive))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto outcome = steer(c.make());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        turns_->set("session-1", turn_);
        registry_->failure.reset();
        preparation_->mapping = std::optional<SendMapping>(SendMapping{"thread-1"});
    }
    EXPECT_EQ(count_sent_steers(), 0);
    // A blank requested thread is no thread: nothing is resolved.
    preparation_->resolved.clear();
    ASSERT_TRUE(steer(request("op-ok", "   ")));
    EXPECT_TRUE(preparation_->resolved.empty());
}

TEST_F(CodexSteerTest, AFailedLedgerWriteOnlyWarns) {
    auto written = pool_->execute(
        "INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, result_json, updated_at) "
        "VALUES ('session-1', 'op-ledger', 'sending', 'not json', 1)");
    ASSERT_TRUE(written);
    auto outcome = steer(request("op-ledger"));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->turn_id, "turn-1");
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("WARN app::agents::codex::turns::send::outbox_send: Failed to persist accepted steered Codex "
                       "app-server operation for session 'session-1': "),
              std::string::npos)
        << log;
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::outbox_send
