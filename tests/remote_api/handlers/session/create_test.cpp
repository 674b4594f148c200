// "session.create" on the program's own session lifecycle, with the Codex
// app-server and the Claude host played by their scripted fakes, in a real
// Git repository.
#include "commands/project/sessions/session_lifecycle_fixture.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "remote_api/handlers/session/dispatch.hpp"

namespace tovalo::remote_api::handlers::session {
namespace {

using commands::project::sessions::testing_support::SessionLifecycleTest;
using json = nlohmann::json;

// Sends "session.create" through the remote call path and reads the outcome from the answer, the
// recorded events and the sessions table. The settings are written straight into the database.
class RemoteSessionCreateTest : public SessionLifecycleTest {
protected:
    void SetUp() override {
        SessionLifecycleTest::SetUp();
        // The shell is used below, so a base SetUp that stopped at a fatal failure must end this
        // one too.
        if (HasFatalFailure()) return;
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->session = &dispatch;
        shell_->manage(dispatchers);
    }
    // Fills in a valid Codex request and lets the given keys replace or extend it. A refusal comes
    // back as an object with code and message, a success as the session itself, so callers look
    // for "id" or "code" to tell them apart.
    json create(json more = json::object()) {
        json params = {{"agent", "codex"}, {"projectDirectory", R}, {"projectRootDirectory", R}};
        for (auto& [key, value] : more.items()) params[key] = value;
        auto response = remote_api::testing::call_remote(shell_, user_, "session.create", std::move(params), calls_);
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json()).at("session");
    }
    void store(std::string_view key, std::string_view value) {
        world_.exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ($1, $2, 0)",
                    {std::string(key), std::string(value)});
    }

    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

// Three sources in rising precedence: the default full-auto, the mode of the latest Codex session,
// the stored setting. Each step adds the next source while the earlier ones stay in place.
TEST_F(RemoteSessionCreateTest, TheAccessModeFollowsTheAgentsRule) {
    // No setting and no earlier session with a mode; keys the record does not know are ignored.
    auto created = create({{"someFutureKey", 1}});
    ASSERT_TRUE(created.contains("id")) << created.dump();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "full-auto");
    EXPECT_EQ(events("session-created").size(), 1u);
    // The latest Codex session by update time.
    world_.exec("UPDATE sessions SET chat_access_mode = 'full-access', updated_at = 99999999999999");
    created = create();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "full-access") << created.dump();
    store("chat.chosen_access_mode.codex", "read-only");
    created = create();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "read-only") << created.dump();
    // The underscore makes the value unreadable. The creation is refused, with no fallback to the
    // full-access of the earlier session, and the count taken before shows that no session was
    // stored.
    store("chat.chosen_access_mode.codex", "read_only");
    const auto before = sessions_stored();
    const auto refused = create();
    EXPECT_EQ(refused.at("code"), -32005) << refused.dump();
    EXPECT_NE(refused.at("message").get<std::string>().find("Invalid access mode 'read_only'"), std::string::npos)
        << refused.dump();
    EXPECT_EQ(sessions_stored(), before);

    // Called directly because the helper would supply the root directory that must be missing
    // here.
    auto response = remote_api::testing::call_remote(shell_, user_, "session.create",
                                                     {{"agent", "codex"}, {"projectDirectory", R}}, calls_);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32602);
    EXPECT_EQ(response.error->message, "Invalid session.create params: missing field `projectRootDirectory`");
}

} // namespace
} // namespace tovalo::remote_api::handlers::session
