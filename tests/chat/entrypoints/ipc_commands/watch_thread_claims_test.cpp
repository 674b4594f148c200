// "chat_watch_thread_command" through the program's dispatcher with the
// program's own claims: the watched-thread registry and the window claim
// map, against the scripted fake app-server.
#include "agents/codex/turns/watched_threads/fake_watch_fixture.hpp"
#include "agents/codex/turns/watched_threads/window_claims.hpp"
#include "agents/dispatch/runs.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using ClaimsJson = nlohmann::json;

class CodexChildThreads final : public agents::dispatch::runs::SessionChildThreads {
public:
    platform::async::Task<Result<bool>> session_has_child_threads(std::string) override { co_return true; }
};

class WatchThreadClaims : public tovalo::testing::watched::WatchedFakeTest {
protected:
    std::shared_ptr<platform::shell::AppHandle> make_app() override {
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        shell->manage<agents::dispatch::runs::SessionChildThreads>(std::make_shared<CodexChildThreads>());
        return shell;
    }
    // A null thread sends both ids null.
    std::pair<bool, ClaimsJson> watch(const std::string& window, const std::string& watch_id,
                                      const ClaimsJson& thread) {
        ClaimsJson args{{"watchId", watch_id},
                        {"appSessionId", thread.is_null() ? ClaimsJson() : ClaimsJson(session)},
                        {"threadId", thread}};
        auto answer = shell->call(window, "chat_watch_thread_command", platform::shell::IpcJsonBody{args.dump()}, {},
                                  std::chrono::seconds(20));
        EXPECT_TRUE(answer) << "no answer";
        if (!answer) return {false, ClaimsJson()};
        return {answer->ok, ClaimsJson::parse(answer->json)};
    }
    std::optional<std::size_t> claims(const std::string& thread) { return threads->claims_of(session, thread); }

    std::shared_ptr<tovalo::testing::FakeShell> shell;
    const std::pair<bool, ClaimsJson> done{true, nullptr};
};

TEST_F(WatchThreadClaims, WindowsShareOneFollowedThreadUntilBothAreGone) {
    watched_scenario(ClaimsJson::array(), family());
    ASSERT_EQ(watch("main", "w", "child"), done);
    ASSERT_EQ(watch("session-1", "w", "child"), done);
    EXPECT_EQ(claims("child"), 2u);

    // Re-pointed to the same thread, the entry is never released meanwhile.
    ASSERT_EQ(watch("main", "w", "child"), done);
    EXPECT_EQ(claims("child"), 2u);
    // To another thread: the new claim is taken before the old one goes.
    ASSERT_EQ(watch("main", "w", "root"), done);
    EXPECT_EQ(claims("root"), 1u);
    EXPECT_EQ(claims("child"), 1u);

    // A refused watch keeps the window's claim.
    auto refused = watch("main", "w", "other-child");
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second.value("message", ""),
              "Validation error: Codex thread 'other-child' does not belong to session 's-watched'");
    EXPECT_EQ(claims("root"), 1u);

    // Both ids null release the claim.
    ASSERT_EQ(watch("main", "w", nullptr), done);
    EXPECT_EQ(claims("root"), std::nullopt);

    ASSERT_EQ(watch("main", "w2", "child"), done);
    EXPECT_EQ(claims("child"), 2u);
    shell->fire_window_destroyed("session-1");
    EXPECT_EQ(claims("child"), 1u);
    shell->fire_window_destroyed("main");
    EXPECT_EQ(claims("child"), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
