#include "commands/settings/server_url_commands.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "app_setup/server_url/server_url.hpp"
#include "auth/auth_session.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "runtime/app_state.hpp"
#include "runtime/auth0_state_store.hpp"
#include "services/device_link_client/client.hpp"
#include "settings_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/scoped_env.hpp"

#include <fstream>
#include <thread>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;
using tovalo::testing::FakeSecretStore;

constexpr std::string_view kEu = "https://eu.api.tovalo.app";
constexpr std::string_view kUs = "https://us.api.tovalo.app";
constexpr std::string_view kToken = "header.payload.signature";

class CountingShutdownLink final : public services::device_link_client::DeviceLinkClient {
public:
    void set_server_url(std::string) override {}
    std::string server_url() const override { return std::string(kEu); }
    bool is_connected() const override { return false; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override { co_return 1; }
    platform::async::Task<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
    Result<void> admit_event_with_transport_recovery(std::string_view, const nlohmann::json&, bool) override {
        return {};
    }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }
    std::atomic<int> shutdowns{0};
};

class ServerUrlCommandsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        state = runtime::AppState::create(nullptr);
        shell->manage<runtime::AppState>(state);
        shell->manage<auth::TokenManager>(tokens);
        shell->manage<api_clients::ServerProxyClientSlot>(slot);
        shell->manage<services::device_link_client::DeviceLinkClient>(link);
    }

    void sign_in_to(std::string_view server) {
        state->set_server_url(std::string(server));
        ASSERT_TRUE(tovalo::testing::run(platform::async::Runtime::global(), tokens->set(std::string(kToken))));
        std::filesystem::create_directories(shell->directories().local_data);
        std::ofstream(auth_file()) << "{}";
        std::ofstream(link_file()) << "{}";
        state->auth0_state_store()->store_attempt("poll-1", "verifier", "csrf", std::string(server));
    }
    std::optional<std::string> token() {
        return tovalo::testing::run(platform::async::Runtime::global(), tokens->get());
    }
    std::filesystem::path auth_file() const { return shell->directories().local_data / auth::auth_session::kSessionFileName; }
    std::filesystem::path link_file() const {
        return shell->directories().local_data / tovalo::auth::device_link::session_persistence::kSessionFileName;
    }
    platform::shell::IpcAnswer select(std::string_view url) { return call("set_selected_server_url_command", json{{"url", url}}.dump()); }
    std::size_t refreshed_events() const {
        std::size_t n = 0;
        for (const auto& e : shell->emitted()) n += e.event == "auth-token-refreshed";
        return n;
    }
    std::string proxy_server() const {
        auto client = slot->get();
        return client ? client->base_url() : std::string("none");
    }
    // The next `n` writes of the selection fail as a busy database does.
    void lock_next_writes(int n) {
        exec("CREATE TABLE IF NOT EXISTS locked_writes (n INTEGER)");
        exec("DELETE FROM locked_writes");
        exec(fmt::format("INSERT INTO locked_writes VALUES ({})", n));
        exec("CREATE TRIGGER IF NOT EXISTS busy_selection BEFORE INSERT ON app_settings "
             "WHEN NEW.key = 'selected_server_url' AND (SELECT n FROM locked_writes) > 0 "
             "BEGIN UPDATE locked_writes SET n = n - 1; SELECT RAISE(FAIL, 'database is locked'); END");
    }

    std::shared_ptr<runtime::AppState> state;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<auth::TokenManager> tokens = auth::TokenManager::create(secrets);
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot = std::make_shared<api_clients::ServerProxyClientSlot>();
    std::shared_ptr<CountingShutdownLink> link = std::make_shared<CountingShutdownLink>();
};

TEST_F(ServerUrlCommandsTest, TheSameServerKeepsTheSignIn) {
    sign_in_to(kEu);
    store(app_setup::server_url::kSelectedServerUrlKey, kUs);
    auto answer = select(" https://EU.api.tovalo.app/ ");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(token(), kToken);
    EXPECT_TRUE(std::filesystem::exists(auth_file()));
    EXPECT_TRUE(std::filesystem::exists(link_file()));
    EXPECT_EQ(state->auth0_state_store()->size(), 1u);
    EXPECT_EQ(link->shutdowns, 0);
    EXPECT_EQ(proxy_server(), kEu);
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kEu);
    EXPECT_EQ(refreshed_events(), 1u);
}

TEST_F(ServerUrlCommandsTest, AnotherServerSignsOut) {
    sign_in_to(kEu);
    auto answer = select(kUs);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(secrets->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    EXPECT_FALSE(std::filesystem::exists(link_file()));
    EXPECT_EQ(state->auth0_state_store()->size(), 0u);
    EXPECT_EQ(link->shutdowns, 1);
    EXPECT_EQ(state->get_server_url(), kUs);
    EXPECT_EQ(proxy_server(), kUs);
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kUs);
    EXPECT_EQ(refreshed_events(), 1u);
}

TEST_F(ServerUrlCommandsTest, RefusalsChangeNothing) {
    sign_in_to(kEu);
    store(app_setup::server_url::kSelectedServerUrlKey, kEu);

    auto refused = select("http://us.api.tovalo.app");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json)["code"], "CONFIG_ERROR");
    EXPECT_EQ(json::parse(refused.json)["message"], "Configuration error: Production server URL must use https");

    // The stored sign-in cannot be cleared: server, clients and setting stay.
    secrets->fail(FakeSecretStore::Op::Remove, "keyring is locked");
    auto failed = select(kUs);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(state->get_server_url(), kEu);
    EXPECT_EQ(proxy_server(), "none");
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kEu);
    EXPECT_EQ(refreshed_events(), 0u);
    // The lock was released on the way out: the next change goes through.
    secrets->fail(FakeSecretStore::Op::Remove, std::nullopt);
    EXPECT_TRUE(select(kUs).ok);
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kUs);
}

TEST_F(ServerUrlCommandsTest, ABusyDatabaseIsRetriedTwiceAfterPauses) {
    struct Case {
        int locked_writes;
        std::string_view url;
        bool stored; // else the command answers the write's error
    };
    const std::vector<Case> cases = {{2, kUs, true}, {3, kEu, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locked_writes);
        (void)platform::log::capture_drain();
        const auto before = state->get_server_url();
        const auto events_before = refreshed_events();
        lock_next_writes(c.locked_writes);
        const auto started = std::chrono::steady_clock::now();
        auto answer = select(c.url);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 2 * kServerUrlPersistPause);
        EXPECT_EQ(count("SELECT n FROM locked_writes"), std::max(0, c.locked_writes - kServerUrlPersistAttempts));
        // The sign-in of another server is gone either way, and the page hears of it.
        EXPECT_EQ(token(), std::nullopt);
        EXPECT_EQ(refreshed_events(), events_before + 1);
        if (c.stored) {
            ASSERT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(answer.json, "null");
            EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), c.url);
            EXPECT_EQ(state->get_server_url(), c.url);
            EXPECT_EQ(logs().find("Failed to persist selected server URL"), std::string::npos) << logs();
        } else {
            ASSERT_FALSE(answer.ok);
            EXPECT_NE(json::parse(answer.json)["message"].get<std::string>().find("database is locked"), std::string::npos)
                << answer.json;
            // The server in use and the stored one stay as they were.
            EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), before);
            EXPECT_EQ(state->get_server_url(), before);
            EXPECT_EQ(proxy_server(), before);
            EXPECT_NE(logs().find("WARN app::commands::settings::server_url: Failed to persist selected server URL: "),
                      std::string::npos)
                << logs();
        }
    }
}

TEST_F(ServerUrlCommandsTest, OtherWriteFailuresAreNotRetriedAndAnswered) {
    sign_in_to(kEu);
    store(app_setup::server_url::kSelectedServerUrlKey, kEu);
    // Each refusal is counted: FAIL keeps the count the statement made first.
    exec("CREATE TABLE refusals (n INTEGER)");
    exec("INSERT INTO refusals VALUES (0)");
    exec("CREATE TRIGGER refuse_selection BEFORE INSERT ON app_settings WHEN NEW.key = 'selected_server_url' "
         "BEGIN UPDATE refusals SET n = n + 1; SELECT RAISE(FAIL, 'refused by the test'); END");
    auto answer = select(kUs);
    EXPECT_EQ(count("SELECT n FROM refusals"), 1) << "a failure other than a locked database is not tried again";
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(json::parse(answer.json)["message"].get<std::string>().find("refused by the test"), std::string::npos)
        << answer.json;
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kEu);
    EXPECT_EQ(state->get_server_url(), kEu);
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(refreshed_events(), 1u);
    EXPECT_NE(logs().find("Failed to persist selected server URL: "), std::string::npos);
}

TEST_F(ServerUrlCommandsTest, TheChangeWaitsForTheSignInMutationLock) {
    auto& rt = platform::async::Runtime::global();
    auto guard = tovalo::testing::run(rt, auth::auth_session::mutation_lock().lock());
    EXPECT_FALSE(shell->call("main", "set_selected_server_url_command", platform::shell::IpcJsonBody{json{{"url", kUs}}.dump()},
                             {}, std::chrono::milliseconds(300)));
    EXPECT_EQ(state->get_server_url(), std::nullopt);
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), std::nullopt);
    guard.reset();
    EXPECT_TRUE(tovalo::testing::eventually([&] { return refreshed_events() == 1; }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kUs);
}

TEST_F(ServerUrlCommandsTest, TheGetterAnswersFromTheSetting) {
    auto get = [&] { return call("get_selected_server_url_command").json; };
    state->set_server_url(std::string(kUs));
    EXPECT_EQ(get(), "null");
    store(app_setup::server_url::kUserLegalRegionKey, "EuRoPe");
    EXPECT_EQ(get(), json(kEu).dump());
    EXPECT_EQ(stored(app_setup::server_url::kSelectedServerUrlKey), kEu);
    store(app_setup::server_url::kSelectedServerUrlKey, "https://elsewhere.example");
    EXPECT_EQ(get(), json(kEu).dump());
}

TEST(ServerUrlGetterWithoutDatabaseTest, AnswersTheServerInMemory) {
    tovalo::testing::TempDir dir;
    auto shell = tovalo::testing::FakeShell::create(dir.path());
    shell->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    shell->install_handlers(std::move(handlers));
    auto state = runtime::AppState::create(nullptr);
    shell->manage<runtime::AppState>(state);
    EXPECT_EQ(shell->call("main", "get_selected_server_url_command")->json, "null");
    state->set_server_url(std::string(kUs));
    EXPECT_EQ(shell->call("main", "get_selected_server_url_command")->json, json(kUs).dump());
}

} // namespace
} // namespace tovalo::commands::settings
