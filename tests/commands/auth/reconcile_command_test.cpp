// "reconcile_auth_session" as the page calls it: the stored session judged by
// one user fetch against the fake product server, and what a refresh,
// sign-out or server change during that fetch makes of the verdict.
#include "commands/auth/account_fixture.hpp"
#include "commands/auth/session.hpp"

#include <fstream>
#include <sstream>

namespace tovalo::commands::auth::account_testing {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::kRefreshPath;
using tovalo::testing::kUserInfoPath;

class ReconcileCommandTest : public AccountCommandTest {
protected:
    json reconcile() {
        auto answer = call("reconcile_auth_session");
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? json_of(answer) : json();
    }
    std::string snapshot_text() {
        auto answer = call("get_auth_session_snapshot");
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.json;
    }
    fs::path session_file() const { return shell_->directories().local_data / "auth_session.json"; }
    std::string session_file_text() const {
        std::ifstream in(session_file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ReconcileCommandTest, WithoutATokenItIsMissingAndNothingIsAsked) {
    auto answer = call("reconcile_auth_session");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"status":"missing","session":null,"error":null})");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReconcileCommandTest, AConfirmedUserIsWrittenToTheSession) {
    const std::string token = fresh_token();
    sign_in(token, "old@example.test");
    clock_->advance(5s);
    const auto before = json::parse(snapshot_text());
    auto answer = call("reconcile_auth_session");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Keys in their declared order.
    EXPECT_EQ(answer.json.rfind(R"({"status":"authenticated","session":{"hasToken":true,"user":)", 0), 0u) << answer.json;
    EXPECT_TRUE(answer.json.ends_with(R"(,"error":null})")) << answer.json;
    const auto value = json_of(answer);
    EXPECT_EQ(value["session"]["user"]["email"], "ada@example.test");
    EXPECT_EQ(value["session"]["serverUrl"], server_.origin());
    EXPECT_GE(value["session"]["lastValidatedAt"].get<std::int64_t>(), before["lastValidatedAt"].get<std::int64_t>());
    EXPECT_EQ(json::parse(snapshot_text()), value["session"]);
    EXPECT_NE(session_file_text().find("ada@example.test"), std::string::npos);
    EXPECT_EQ(token_now(), token);
}

TEST_F(ReconcileCommandTest, AServerThatCannotBeAskedLeavesTheSessionAsItWas) {
    const std::string token = fresh_token();
    sign_in(token, "old@example.test");
    const std::string before = snapshot_text();
    const std::string file_before = session_file_text();
    server_.script(kUserInfoPath, {Step::dropped()});
    const auto value = reconcile();
    EXPECT_EQ(value["status"], "offline");
    EXPECT_EQ(value["session"], json::parse(before));
    ASSERT_TRUE(value["error"].is_string());
    EXPECT_TRUE(value["error"].get<std::string>().starts_with("HTTP client error: ")) << value["error"];
    EXPECT_EQ(token_now(), token);
    EXPECT_EQ(session_file_text(), file_before);
    EXPECT_EQ(server_.requests(kRefreshPath).size(), 0u);
}

TEST_F(ReconcileCommandTest, ARefusedSessionIsSignedOut) {
    struct Case {
        std::string name;
        std::optional<AppError> refusal; // none: the server answers 401 before and after the refresh
        std::string error;
    };
    const std::vector<Case> cases{
        {"AUTH_ERROR", std::nullopt, "Authentication error: Authentication required. Token may need refresh."},
        {"ACCESS_DENIED_ERROR", AppError::access_denied("not yours"), "Access denied: not yours"},
        {"UNAUTHORIZED", AppError::unauthorized("nobody"), "Unauthorized: nobody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = fresh_token();
        sign_in(token);
        // The refresh hands the same token back: the session is the one the fetch judged.
        server_.script(kRefreshPath, {Step(200, tovalo::testing::auth_data_json(token))});
        if (!c.refusal) server_.script(kUserInfoPath, {Step(401, "no"), Step(401, "no")});
        auto refusing = std::make_shared<RefusingServerProxyClient>(server_.origin(), http_, shell_, tokens_);
        refusing->refusal = c.refusal;
        slot_->set(refusing);
        const auto value = reconcile();
        slot_->set(client_);
        EXPECT_EQ(value, (json{{"status", "signed_out"}, {"session", nullptr}, {"error", c.error}}));
        EXPECT_EQ(snapshot_text(), "null");
        EXPECT_EQ(token_now(), std::nullopt);
        EXPECT_FALSE(fs::exists(session_file()));
    }
}

TEST_F(ReconcileCommandTest, WhatChangedDuringTheFetchDecides) {
    struct Case {
        std::string name;
        std::function<void()> arrange;        // before the call
        std::function<void()> while_held;     // with the user fetch held (none: not held)
        std::string status;
    };
    const std::string renewed = fresh_token("u1-renewed");
    const auto sign_out = [&] { ASSERT_TRUE(on_runtime(tovalo::auth::auth_session::clear_session(shell_, tokens_))); };
    const auto under_lock = [&](std::function<void()> change) {
        auto guard = on_runtime(tovalo::auth::auth_session::mutation_lock().lock());
        change();
    };
    const std::vector<Case> cases{
        {"the fetch refreshed the token",
         [&] {
             server_.script(kUserInfoPath, {Step(401, "expired"), Step(200, tovalo::testing::user_json())});
             server_.script(kRefreshPath, {Step(200, tovalo::testing::auth_data_json(renewed))});
         },
         nullptr, "authenticated"},
        {"the refresh during the fetch signed out",
         [&] {
             server_.script(kUserInfoPath, {Step(401, "expired")});
             server_.script(kRefreshPath, {Step(401, "gone")});
         },
         nullptr, "missing"},
        {"a sign-out during the fetch", [] {}, [&] { under_lock(sign_out); }, "missing"},
        {"another server during the fetch", [] {},
         [&] {
             under_lock([&] {
                 state_->set_server_url("https://elsewhere.test");
                 ASSERT_TRUE(on_runtime(tovalo::auth::auth_session::clear_session(shell_, tokens_)));
             });
         },
         "missing"},
        {"a new sign-in during the fetch", [] {},
         [&] {
             under_lock([&] {
                 auto user = runtime::read_frontend_user_text(tovalo::testing::user_json("u2", "grace@example.test"));
                 ASSERT_TRUE(user);
                 ASSERT_TRUE(on_runtime(
                     tovalo::auth::auth_session::persist_session(shell_, tokens_, renewed, *user, server_.origin())));
             });
         },
         "authenticated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_->set_server_url(server_.origin());
        sign_in(fresh_token(), "old@example.test");
        c.arrange();
        json value;
        if (c.while_held) {
            server_.script(kUserInfoPath, {Step(200, tovalo::testing::user_json()).held()});
            auto answer = call_async("reconcile_auth_session");
            ASSERT_TRUE(server_.wait_held(10000ms));
            c.while_held();
            server_.release();
            auto result = answer.get();
            ASSERT_TRUE(result.ok) << result.json;
            value = json_of(result);
        } else {
            value = reconcile();
        }
        EXPECT_EQ(value["status"], c.status);
        EXPECT_EQ(value["error"], nullptr);
        if (c.status == "missing") {
            EXPECT_EQ(value["session"], nullptr);
        } else {
            // The session as it is now, not as the fetch saw it.
            EXPECT_EQ(token_now(), renewed);
            EXPECT_EQ(value["session"], json::parse(snapshot_text()));
            EXPECT_NE(value["session"]["user"]["email"], "old@example.test");
        }
    }
}

} // namespace
} // namespace tovalo::commands::auth::account_testing
