// The signed-in desktop against the fake product server: AppState on its
// origin, the server proxy client in its slot, the stored token and session,
// and the global runtime on a manual clock, so that the user-info and
// sign-out limits pass when the test moves it.
#pragma once

#include "api_clients/server_proxy_slot.hpp"
#include "auth/auth_session.hpp"
#include "auth/constants.hpp"
#include "auth/device_id_manager.hpp"
#include "commands/auth/auth_command_fixture.hpp"
#include "fakes/fake_product_server/fake_product_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/app_state.hpp"
#include "runtime/user_records.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>

#include <future>

namespace tovalo::commands::auth::account_testing {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::FakeProductServer;
using Step = FakeProductServer::Step;

// The product server client, refusing every token read with `refusal` when
// it is set (before the call); otherwise the real client.
class RefusingServerProxyClient final : public api_clients::ServerProxyClient {
public:
    using ServerProxyClient::ServerProxyClient;

    platform::async::Task<Result<std::string>> get_auth_token(
        std::shared_ptr<platform::shell::AppHandle> app) const override {
        if (refusal) co_return Err(*refusal);
        co_return co_await ServerProxyClient::get_auth_token(std::move(app));
    }

    std::optional<AppError> refusal;
};

class AccountCommandTest : public AuthCommandTest {
protected:
    void SetUp() override {
        AuthCommandTest::SetUp();
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        tovalo::auth::device_id_manager::forget_cached_id_for_tests();
        auto http = platform::net::HttpClient::create(platform::net::HttpClient::Options{60s, 120s});
        ASSERT_TRUE(http);
        http_ = *http;
        state_ = runtime::AppState::create(http_);
        if (select_server_) state_->set_server_url(server_.origin());
        shell_->manage(state_);
        shell_->manage(slot_);
        client_ = client_for(server_.origin());
        slot_->set(client_);
    }
    void TearDown() override {
        server_.release();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        AuthCommandTest::TearDown();
    }

    std::shared_ptr<api_clients::ServerProxyClient> client_for(std::string base) {
        return std::make_shared<api_clients::ServerProxyClient>(std::move(base), http_, shell_, tokens_);
    }
    // A token that needs no refresh on the manual clock.
    std::string fresh_token(std::string_view subject = "u1") const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch());
        return tovalo::testing::mint_jwt(now.count() + 3600, subject);
    }
    // Signs in as the sign-in flow leaves it: token stored, session file written.
    void sign_in(const std::string& token, std::string_view email = "ada@example.test") {
        auto user = runtime::read_frontend_user_text(tovalo::testing::user_json("u1", email));
        ASSERT_TRUE(user);
        auto persisted = on_runtime(tovalo::auth::auth_session::persist_session(shell_, tokens_, token, *user,
                                                                               state_->get_server_url()));
        ASSERT_TRUE(persisted) << persisted.error().to_string();
    }
    template <class T>
    T on_runtime(platform::async::Task<T> task) {
        return tovalo::testing::run(*rt_, std::move(task));
    }
    std::optional<std::string> token_now() { return on_runtime(tokens_->get()); }

    // The call runs on its own thread, so that the test can move the clock.
    std::future<platform::shell::IpcAnswer> call_async(std::string command) {
        return std::async(std::launch::async, [this, command = std::move(command)] { return call(command); });
    }
    // The answer of a call whose request the fake holds, once `limit` passes on the clock.
    platform::shell::IpcAnswer answer_after_limit(std::string command, const std::string& held_path,
                                                  std::chrono::seconds limit) {
        server_.script(held_path, {Step(200, held_path == tovalo::testing::kUserInfoPath ? tovalo::testing::user_json()
                                                                                         : std::string("{}"))
                                       .held()});
        auto& global = platform::async::Runtime::global();
        const std::size_t asleep_before = global.manual_sleepers();
        auto answer = call_async(std::move(command));
        EXPECT_TRUE(server_.wait_held(10000ms));
        // The limit is asleep on the clock, unless the transfer's own limit
        // ended the wait first (a stalled test thread): either way the call ends.
        EXPECT_TRUE(tovalo::testing::eventually([&] {
            return global.manual_sleepers() > asleep_before || answer.wait_for(0ms) == std::future_status::ready;
        }));
        clock_->advance(limit);
        auto result = answer.get();
        server_.release();
        return result;
    }
    static std::string code_of(const platform::shell::IpcAnswer& answer) {
        return answer.ok ? "(ok)" : json_of(answer).value("code", answer.json);
    }
    static std::string message_of(const platform::shell::IpcAnswer& answer) {
        return answer.ok ? answer.json : json_of(answer).value("message", answer.json);
    }
    std::size_t requests_to(const char* path) const { return server_.requests(path).size(); }

    // Cleared by a test's constructor to start without a selected server.
    bool select_server_ = true;
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
    FakeProductServer server_;
    std::shared_ptr<platform::net::HttpClient> http_;
    std::shared_ptr<runtime::AppState> state_;
    std::shared_ptr<api_clients::ServerProxyClient> client_;
    std::shared_ptr<api_clients::ServerProxyClientSlot> slot_ = std::make_shared<api_clients::ServerProxyClientSlot>();
    tovalo::auth::constants::ScopedAuth0SettingsForTests settings_{
        {"tenant.auth.test", "ClientIdOfThirtyTwoCharacters123", "https://api.test/", ""}};
};

} // namespace tovalo::commands::auth::account_testing
