// "codex_repair_linked_rollout_command" as the page calls it: through the
// program's dispatcher, over a real database and the scripted fake
// app-server of the active profile.
#include "agents/codex/commands/linked_rollout.hpp"

#include "agents/codex/history/session_access/session_access_fixture.hpp"
#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::commands {
namespace {

using namespace history::testing_support;
namespace fs = std::filesystem;

// Sits a fake shell on the session fixture, so a call runs from the shell through the installed
// handler and dispatcher to the command, and its answer returns as JSON text with an ok flag.
class LinkedRolloutCommandTest : public CodexSessionAccessTest {
protected:
    void SetUp() override {
        CodexSessionAccessTest::SetUp();
        shell_ = tovalo::testing::FakeShell::create(dir_.path() / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        wire(shell_);
        // canonical() throws when the path does not exist, so the file has to be made first. It
        // also settles the one spelling that the script, the request and the stored row are all
        // compared by.
        moved_ = fs::canonical(CodexLinkWorld::file(dir_.path() / "moved/t.jsonl")).string();
        // The script is keyed by moved_, so this must follow the line that fills it.
        serve(kProfileA, json::array(), {{"threads", {{"t", json::object()}}}, {"sources", {{moved_, {{"cwd", "/p"}}}}}});
        // The row starts with a path other than moved_, so finding moved_ there later proves that
        // the repair wrote it.
        world_.link("s1", "s1", kProfileA, "t", (dir_.path() / "gone.jsonl").string(), "available");
    }
    platform::shell::IpcAnswer call(const json& args) {
        auto answer =
            shell_->call("main", "codex_repair_linked_rollout_command", platform::shell::IpcJsonBody{args.dump()});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::string moved_;
};

TEST_F(LinkedRolloutCommandTest, ThePageGetsTheRepairedLinkOrTheRepairsError) {
    auto repaired = call({{"appSessionId", "s1"}, {"rolloutPath", moved_}});
    ASSERT_TRUE(repaired.ok) << repaired.json;
    // The doubled braces are fmt escapes for single ones. The whole text is compared, so key order
    // and spacing count too.
    EXPECT_EQ(repaired.json, fmt::format(R"({{"profileId":"{}","nativeSessionId":"t"}})", kProfileA));
    EXPECT_EQ(world_.row("s1")->rollout_path, moved_);

    auto blank = call({{"appSessionId", "s1"}, {"rolloutPath", "  "}});
    // A blank path passes argument decoding and is turned down with a structured error, unlike the
    // absent key further down.
    ASSERT_FALSE(blank.ok);
    const json error = json::parse(blank.json);
    EXPECT_EQ(error.value("code", ""), "VALIDATION_ERROR") << blank.json;
    EXPECT_EQ(error.value("message", ""),
              "Validation error: A Codex JSONL source is required to repair this linked conversation");

    auto missing = call({{"appSessionId", "s1"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("invalid args `rolloutPath` for command `codex_repair_linked_rollout_command`"),
              std::string::npos)
        << missing.json;
}

} // namespace
} // namespace tovalo::agents::codex::commands
