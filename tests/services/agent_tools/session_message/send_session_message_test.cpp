// The send_session_message tool body with scripted Claude and Codex routings:
// routing failures in their order, the unset application handle, and a
// receipt and a failure as tool results.
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "services/agent_tools/session_message/send_session_message.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::services::agent_tools {
namespace {

using Json = nlohmann::json;
using route::AppToolRoute;

// A Claude call carries its routing; nothing is looked up.
class ScriptedClaudeRouting final : public route::AppToolRouting {
public:
    // The three answers are fixed when the object is built; the const methods hand out copies, so
    // one routing can serve several calls, as the repeated send below relies on.
    ScriptedClaudeRouting(AppToolRoute route, std::string call, std::optional<std::string> thread)
        : route_(std::move(route)), call_(std::move(call)), thread_(std::move(thread)) {}
    platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const override { co_return route_; }
    std::expected<std::string, std::string> call_id() const override { return call_; }
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override {
        // A missing thread is still a success: an empty optional inside a good expected, not an
        // error.
        co_return thread_;
    }

private:
    AppToolRoute route_;
    std::string call_;
    std::optional<std::string> thread_;
};

// A Codex call whose parts fail as scripted.
class ScriptedCodexRouting final : public route::AppToolRouting {
public:
    // Each field left unset lets its step succeed; a set one is returned as that step's error
    // text. The steps do not look at each other, so a test can script several failures at once and
    // see which one the tool reports.
    std::optional<std::string> resolve_failure;
    std::optional<std::string> call_failure;
    std::optional<std::string> thread_failure;

    platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const override {
        if (resolve_failure) co_return std::unexpected(*resolve_failure);
        // The route is fixed, since the tests that use this class expect some routing failure and
        // compare none of these values.
        co_return AppToolRoute{"s-codex", "run-1", "/p"};
    }
    std::expected<std::string, std::string> call_id() const override {
        if (call_failure) return std::unexpected(*call_failure);
        return "call-codex";
    }
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override {
        if (thread_failure) co_return std::unexpected(*thread_failure);
        co_return std::optional<std::string>{};
    }
};

// Builds the whole reply expected for a failed tool call: the request id is echoed, the text sits
// in a single content item, and success is false. Json::array states outright that contentItems is
// an array even with one entry, instead of leaving that to the nested braces.
Json failed_result(const Json& id, const std::string& text) {
    return {{"id", id},
            {"result", {{"contentItems", Json::array({{{"type", "inputText"}, {"text", text}}})}, {"success", false}}}};
}

// Gives each test a database, an application handle carrying the repositories, and a stored sender
// session. The handle is built but not remembered here: a test that needs it calls
// remember_app_handle itself, which leaves the unset case open to be tested.
class SendSessionMessageToolTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The remembered handle is shared by the whole process and a second one is refused, so one
        // left by an earlier test would make remember_app_handle fail here.
        reset_app_handle_for_tests();
        // Both repositories work on the test's own pool, so rows inserted by a test are what the
        // tool finds through the handle.
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The sender exists before each test; recipients are left to the tests, which need both a
        // missing and a stored one.
        insert_session_row(sender);
    }
    // Clears the shared handle again, so that the next test does not find this one's application
    // and its repositories.
    void TearDown() override { reset_app_handle_for_tests(); }

    // Runs the tool coroutine to its end and keeps two levels of failure apart: an error in the
    // Result is an internal one, while a refused send is a good Result whose JSON says success
    // false. The request id is fixed, so replies can be compared with failed_result("req-1", ...).
    Result<Json> call(const route::AppToolRouting& routing, Json arguments) {
        return tovalo::testing::run(*rt, send_session_message(Json("req-1"), routing, std::move(arguments)));
    }

    // These initializers run in the order of declaration and after the base class is built, so
    // dir_ can already be used for the handle.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // The random part gives the sender a new id in each test, which is why the SQL below binds it
    // as a parameter.
    std::string sender = "s-" + utils::ids::new_v4_uuid();
};

TEST_F(SendSessionMessageToolTest, RoutingFailuresComeBackInOrder) {
    // With the handle set, a failure in this test can only come from the routing or the arguments.
    ASSERT_TRUE(remember_app_handle(app));
    struct Case {
        std::optional<std::string> resolve, call, thread;
        std::string text;
    };
    // Each case also scripts the failures that would come later, which proves the order: the first
    // sets all three and must report the resolve text, the second drops that one and must report
    // the call id, and the third has only the thread left.
    const std::vector<Case> cases = {
        {"resolve failed", "no call id", "no thread", "resolve failed"},
        {std::nullopt, "The tool call did not name its call id.", "no thread", "The tool call did not name its call id."},
        {std::nullopt, std::nullopt, "Codex thread 't' is not linked to a Tovalo session yet. Try the call again.",
         "Codex thread 't' is not linked to a Tovalo session yet. Try the call again."},
    };
    for (const auto& c : cases) {
        // A new routing for each case, so that no failure carries over from the one before.
        ScriptedCodexRouting routing;
        routing.resolve_failure = c.resolve;
        routing.call_failure = c.call;
        routing.thread_failure = c.thread;
        // No session "s-x" was stored, yet the expected text is the routing's, so the routing is
        // judged before the recipient.
        const auto answer = call(routing, Json{{"recipientSessionId", "s-x"}, {"message", "m"}});
        ASSERT_TRUE(answer) << answer.error().to_string();
        EXPECT_EQ(*answer, failed_result("req-1", c.text));
    }
    // The Codex routing of a call that names no thread.
    const auto unnamed = call(route::CodexAppToolRouting(Json::object()), Json::object());
    ASSERT_TRUE(unnamed);
    // The arguments are empty as well, but the missing thread is what gets reported.
    EXPECT_EQ(*unnamed, failed_result("req-1", std::string(route::kNoCodexThread)));
}

TEST_F(SendSessionMessageToolTest, AnUnsetHandleIsAnInternalError) {
    // SetUp cleared the handle and nothing has set it since. The routing itself succeeds, so the
    // call gets as far as needing the handle.
    const auto answer = call(ScriptedClaudeRouting({sender, "run-1", "/p"}, "call-1", std::nullopt),
                             Json{{"recipientSessionId", "s-x"}, {"message", "m"}});
    // The error is in the Result itself and not in a tool reply.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "INTERNAL_ERROR");
    EXPECT_EQ(answer.error().to_string(), "Internal error: Tovalo app tools are not initialized yet.");
    // A routing failure still answers as a tool result first.
    ScriptedCodexRouting failing;
    // The text equals that of the internal error above, so only the kind of answer tells them
    // apart: with the handle still unset, this call yields a value.
    failing.resolve_failure = "Internal error: Tovalo app tools are not initialized yet.";
    EXPECT_TRUE(call(failing, Json::object()));
}

TEST_F(SendSessionMessageToolTest, TheSendsOutcomeBecomesTheToolResult) {
    ASSERT_TRUE(remember_app_handle(app));
    // A second handle is refused and the first stays in place, as the next check confirms.
    EXPECT_FALSE(remember_app_handle(std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path())));
    EXPECT_EQ(app_handle(), app);

    const ScriptedClaudeRouting routing({sender, "run-1", "/p"}, "call-1", std::nullopt);
    // An unknown recipient is a tool failure whose text is itself JSON. It is compared as a
    // string, so the order of its keys counts: next, reason, status.
    const auto unknown = call(routing, Json{{"recipientSessionId", "s-nobody"}, {"message", "m"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, failed_result("req-1", R"({"next":"Use the maintain_sessions tool with listSessions to find )"
                                               R"(the session id.","reason":"No Tovalo session has the id 's-nobody'.",)"
                                               R"("status":"failed"})"));

    // A repeated call answers from the stored row, without a run or a submission.
    insert_session_row("s-peer");
    // The row carries the same sender and call id as the routing above, and the recipient of the
    // next call, so that call is recognised as a repeat.
    exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
         "chain_id, hop, created_at) VALUES ('session-message-1', 's-peer', $1, 'call-1', 'c', 1, 1)",
         {sender});
    const auto repeated = call(routing, Json{{"recipientSessionId", "s-peer"}, {"message", "m"}});
    ASSERT_TRUE(repeated);
    // A repeat counts as a success with the status "already-sent", so the caller learns that the
    // message is queued and need not be sent again.
    EXPECT_EQ(*repeated,
              (Json{{"id", "req-1"},
                    {"result",
                     {{"contentItems",
                       Json::array({{{"type", "inputText"},
                                     {"text", R"({"next":"This tool call already queued the message. Do not send it )"
                                              R"(again.","recipient":{"agent":"codex","sessionId":"s-peer","title":"n"},)"
                                              R"("status":"already-sent"})"}}})},
                      {"success", true}}}}));
}

TEST(AgentToolResponses, SuccessAndError) {
    // The id comes back with its JSON type kept: the number 7 here, a string in the error case
    // below.
    EXPECT_EQ(tool_success_response(7, "done"),
              (Json{{"id", 7}, {"result", {{"contentItems", Json::array({{{"type", "inputText"}, {"text", "done"}}})},
                                           {"success", true}}}}));
    EXPECT_EQ(tool_error_response(Json("x"), "no"), failed_result("x", "no"));
}

} // namespace
} // namespace tovalo::services::agent_tools
