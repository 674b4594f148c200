// Remote access end to end, as the program wires it: the relay client's
// connection loop against the fake product server and its relay, a phone's
// request answered by the program's "system" namespace, and the page
// switching remote access off through the program's dispatcher.
#include "app/program.hpp"
#include "auth/auth_session.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/log/log.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "services/device_link_client/client.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::eventually;

// The token manager is given this value and the relay demands it at the upgrade, so both must use
// the same constant.
constexpr const char* kToken = "header.payload.signature";

// Puts together the shell, database, token, session and device id of a signed-in desktop, with a
// fake relay on the other side. SetUp stops short of connecting: the test registers the client
// factory and starts the loop itself. What is registered on shell_ is shared by the dispatcher,
// the client and the loop.
class DeviceLinkEndToEndTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        (void)platform::log::capture_drain();
        // The id is cached for the process, so one left by an earlier test could be carried over
        // into this test's fresh data.
        auth::device_id_manager::forget_cached_id_for_tests();
        shell_ = tovalo::testing::FakeShell::create(dir_.path());
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        // The program's own dispatcher stands behind the fake shell, so call() takes the path of a
        // command from the page.
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        ASSERT_TRUE(shell_->manage(pool_));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        ASSERT_TRUE(shell_->manage(settings_));
        // Remote access is on from the start, so that switching it off later is a real change.
        ASSERT_TRUE(settings_->update_device_settings(runtime::DeviceSettings{true}));
        ASSERT_TRUE(shell_->manage(std::make_shared<NamespaceDispatchers>(program_namespace_dispatchers())));
        tokens_ = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>(),
                                             platform::async::RwLock::create());
        ASSERT_TRUE(tovalo::testing::run(platform::async::Runtime::global(), tokens_->set(std::string(kToken))));
        ASSERT_TRUE(shell_->manage<auth::TokenManager>(tokens_));
        auth::auth_session::PersistedAuthSession session;
        session.user = runtime::FrontendUser{"user-7", "u@example.com", std::nullopt, "user", std::nullopt};
        ASSERT_TRUE(auth::auth_session::write_persisted_session(*shell_, session));
        // The id has to exist before the relay can be told to demand it, along with the token, in
        // the upgrade headers.
        auto device = auth::device_id_manager::get_or_create(*shell_);
        ASSERT_TRUE(device);
        server_.relay().require_upgrade_headers(kToken, *device);
        server_.relay().serve_registrations();
    }
    void TearDown() override {
        // The client is shut down while the relay still runs. client_ is null if the test stopped
        // before making it.
        if (client_) tovalo::testing::run(platform::async::Runtime::global(), client_->shutdown());
        server_.relay().stop();
        (void)platform::log::capture_take();
    }

    platform::shell::IpcAnswer call(std::string command, std::string args) {
        // With no answer within 10 s the test is marked as failed but goes on with an empty
        // IpcAnswer, so callers need no check of their own.
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{std::move(args)}, {}, 10s);
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<auth::TokenManager> tokens_;
    tovalo::testing::FakeProductServer server_;
    std::shared_ptr<services::device_link_client::DeviceLinkClient> client_;
};

TEST_F(DeviceLinkEndToEndTest, APhonePingIsAnsweredAndSwitchingRemoteAccessOffRevokesAndCloses) {
    // The program's factory: relay requests go to the remote API's entry.
    ASSERT_TRUE(shell_->manage<services::device_link_client::DeviceLinkClientFactory>(
        std::make_shared<services::device_link_client::RelayDeviceLinkClientFactory>(
            &remote_api::desktop_command_handler::dispatch_remote_command)));
    // Comes after the factory is registered, which reaches this call through the shell. The client
    // is then registered too, so that other parts of the program can find this same one.
    client_ = services::device_link_client::new_device_link_client(shell_, server_.origin());
    ASSERT_TRUE(shell_->manage<services::device_link_client::DeviceLinkClient>(client_));
    auto loop = tovalo::testing::start(platform::async::Runtime::global(),
                                       services::device_link_client::start_device_link_client(server_.origin(), shell_, 0));
    // The loop connects in the background, and a request sent before that would have no connection
    // to travel on.
    ASSERT_TRUE(eventually([&] { return client_->is_connected(); }));

    tovalo::testing::RelayRpcRequest ping;
    ping.id = "p1";
    ping.method = "system.ping";
    server_.relay().send_rpc_request(ping);
    ASSERT_TRUE(server_.relay().wait_for_rpc_responses(1));
    // Exactly one answer, and it is the ping's.
    ASSERT_FALSE(server_.relay().wait_for_rpc_responses(2, 300ms));
    const auto response = server_.relay().rpc_responses().at(0);
    EXPECT_EQ(response["id"], "p1");
    EXPECT_TRUE(response["error"].is_null()) << response.dump();
    EXPECT_EQ(response["result"]["service"], "desktop-relay");
    EXPECT_EQ(response["isFinal"], true);

    const auto answer = call("update_device_settings", json{{"settings", {{"allowRemoteAccess", false}}}}.dump());
    EXPECT_TRUE(answer.ok) << answer.json;
    // Once a Close is the last frame, the texts sent before it have arrived, so the search below
    // needs no further wait.
    ASSERT_TRUE(server_.relay().wait_for([](const std::vector<tovalo::testing::RelayFrame>& frames) {
        return !frames.empty() && frames.back().kind == tovalo::testing::RelayFrame::Kind::Close;
    }));
    bool revoked = false;
    for (const auto& text : server_.relay().texts()) {
        const auto frame = json::parse(text);
        // The type is tested first because other frames may have no such payload, and operator[]
        // on a const json must not be given a key that is missing.
        if (frame["type"] == "event" && frame["payload"]["eventType"] == "device-visibility-updated" &&
            frame["payload"]["payload"] == json{{"visible", false}}) {
            revoked = true;
        }
    }
    EXPECT_TRUE(revoked);
    // Switching off must end the loop by itself: the test's own shutdown() does not come until
    // TearDown.
    ASSERT_TRUE(loop.wait(10s));
    EXPECT_TRUE(loop.take().has_value());
    EXPECT_FALSE(client_->is_connected());
}

} // namespace
} // namespace tovalo::remote_api::handlers
