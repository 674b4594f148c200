/*
 * Runs reinitialize_api_clients on the device link fixture and checks the client slot, the log and
 * the link factory. The call itself is waited for, but the link restart it sets off is detached,
 * so its effects are polled for with eventually.
 */
#include "app_setup/api_clients/api_clients.hpp"

#include "../device_link/device_link_fixture.hpp"

namespace tovalo::app_setup::api_clients {
namespace {

using platform::async::Runtime;

class ReinitializeApiClientsTest : public testing::DeviceLinkTest {};

TEST_F(ReinitializeApiClientsTest, ReplacesTheClientAndRestartsTheLinkOnlyWhenSignedIn) {
    set("device_allow_remote_access", "true");
    ASSERT_TRUE(testing::run(Runtime::global(), reinitialize_api_clients(app_, "https://eu.api.tovalo.app")));
    auto first = slot_->get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->base_url(), "https://eu.api.tovalo.app");
    EXPECT_EQ(first->token_manager(), tokens_);
    EXPECT_TRUE(first->http_client());
    EXPECT_EQ(logs(), "INFO app::app_setup::api_clients: Reinitializing API clients with server URL: "
                      "https://eu.api.tovalo.app\n"
                      "INFO app::app_setup::api_clients: Server proxy client initialized with server URL and client "
                      "binding\n"
                      "INFO app::app_setup::api_clients: Server proxy client reinitialized and registered in app state.\n");

    sign_in();
    ASSERT_TRUE(testing::run(Runtime::global(), reinitialize_api_clients(app_, "https://us.api.tovalo.app")));
    // Holding first keeps the old client alive, so the new one cannot reuse its address and pass
    // for it.
    EXPECT_NE(slot_->get(), first);
    // The restart is detached; it follows the new client's server.
    ASSERT_TRUE(testing::eventually([&] { return factory_->starts.load() == 1; }));
    // One entry also proves that the signed-out call started no link, although remote access was
    // already allowed then.
    EXPECT_EQ(factory_->started_urls, std::vector<std::string>{"https://us.api.tovalo.app"});
}

TEST_F(ReinitializeApiClientsTest, AFailedRestartIsLoggedAsAWarning) {
    sign_in();
    // Without this table the restart ends in a DatabaseError. The reinitialization must still
    // succeed.
    exec("DROP TABLE app_settings");
    ASSERT_TRUE(testing::run(Runtime::global(), reinitialize_api_clients(app_, "https://eu.api.tovalo.app")));
    ASSERT_TRUE(testing::eventually([&] {
        return logs().find("WARN app::app_setup::device_link::connection: Failed to reinitialize DeviceLinkClient after "
                           "server change: DatabaseError(") != std::string::npos;
    }));
}

} // namespace
} // namespace tovalo::app_setup::api_clients
