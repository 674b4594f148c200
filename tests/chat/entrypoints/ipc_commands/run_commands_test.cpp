// The page's run commands through the program's dispatcher: the active-run
// list, and the abort with its bare-string refusals.
#include "chat/entrypoints/ipc_commands/run_commands.hpp"

#include "agents/dispatch/cancel/cancel_run.hpp"
#include "app/program.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/watch.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::dispatch::cancel::CancelRunOutcome;
using platform::shell::IpcJsonBody;

// Takes the place of the real cancellation. It notes the ids it is given and answers with whatever
// outcome the test has set, so a test can tell a refusal made by the command from an answer that
// came from the canceller.
class ScriptedDispatcher final : public agents::dispatch::cancel::RunCanceller {
public:
    platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle>, std::string session,
                                                       std::string run) override {
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(session, run);
        }
        co_return outcome;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
    // Holds true for a stopped run, false for one that was not stopped, or an error text through
    // std::unexpected.
    CancelRunOutcome outcome = true;
};

// Runs live in a registry reached through free functions, not through the shell, so a new shell
// for each test does not by itself clear them.
class RunCommands : public ::testing::Test {
protected:
    void SetUp() override {
        shell = tovalo::testing::FakeShell::create(dir.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        // Registered under the interface type, not as ScriptedDispatcher, so that a lookup of
        // RunCanceller finds it.
        shell->manage<agents::dispatch::cancel::RunCanceller>(dispatcher);
    }
    void TearDown() override {
        // Ends the runs still listed, because the listing test expects an empty list when it
        // starts.
        for (const auto& run : runs::registry::list_active_chat_runs()) {
            runs::registry::finish_chat_run(run.app_session_id, run.run_id);
        }
    }

    // Pairs the ok flag with the parsed body, so one comparison covers both. A missing answer
    // fails the test and yields false with a null body.
    std::pair<bool, Json> call(std::string command, const Json& args) {
        auto answer = shell->call("main", std::move(command), IpcJsonBody{args.dump()}, {});
        EXPECT_TRUE(answer);
        if (!answer) return {false, Json()};
        return {answer->ok, Json::parse(answer->json)};
    }

    // Declared before shell, so the fixture lets go of the shell before the directory is
    // destroyed.
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
    // A fresh id for each test keeps its runs apart from those of other tests in the shared
    // registry.
    const std::string session = "s-" + utils::ids::new_v4_uuid();
};

TEST_F(RunCommands, ListsTheActiveRuns) {
    EXPECT_EQ(call("chat_list_active_runs_command", Json::object()), std::pair(true, Json::array()));
    auto guard = runs::registry::begin_chat_run_guard(session);
    ASSERT_TRUE(guard);
    const auto [ok, listed] = call("chat_list_active_runs_command", Json::object());
    ASSERT_TRUE(ok);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["appSessionId"], session);
    EXPECT_EQ(listed[0]["runId"], guard->run_id());
    EXPECT_TRUE(listed[0]["startedAt"].is_number_integer());
    // Nothing has touched the run since it began, so both times are equal.
    EXPECT_EQ(listed[0]["updatedAt"], listed[0]["startedAt"]);
}

TEST_F(RunCommands, AbortTrimsTheIdsAndAnswersTheOutcome) {
    struct Case {
        const char* name;
        Json args;
        CancelRunOutcome outcome;
        std::pair<bool, Json> expected;
        // Whether the canceller should have been reached at all.
        bool dispatched;
    };
    // The blank cases script the outcome true and still expect a refusal, which shows that the
    // command refuses them itself. Tabs and line ends count as blank too. A canceller's error
    // comes back as a bare string, and "not stopped" is a successful answer with the value false.
    const std::vector<Case> cases = {
        {"blank session", {{"appSessionId", "  "}, {"runId", "run-1"}}, true,
         {false, "appSessionId and runId must be non-blank"}, false},
        {"blank run", {{"appSessionId", session}, {"runId", "\t"}}, true,
         {false, "appSessionId and runId must be non-blank"}, false},
        {"stopped", {{"appSessionId", " " + session + " "}, {"runId", " run-1\n"}}, true, {true, true}, true},
        {"a failure is its text", {{"appSessionId", session}, {"runId", "run-2"}},
         std::unexpected(std::string("Interrupt timed out")), {false, "Interrupt timed out"}, true},
        {"not stopped", {{"appSessionId", session}, {"runId", "run-3"}}, false, {true, false}, true},
    };
    for (const auto& c : cases) {
        {
            // Cleared for each case, so the size checked below is 0 or 1 and not a running total.
            std::lock_guard lock(dispatcher->mutex);
            dispatcher->calls.clear();
            dispatcher->outcome = c.outcome;
        }
        EXPECT_EQ(call("chat_abort_run_command", c.args), c.expected) << c.name;
        // Taken only after the call has returned. cancel_run locks the same mutex, so holding it
        // during the call would block the cancellation.
        std::lock_guard lock(dispatcher->mutex);
        EXPECT_EQ(dispatcher->calls.size(), c.dispatched ? 1u : 0u) << c.name;
        if (c.dispatched && !dispatcher->calls.empty()) {
            // In the "stopped" case the session was sent with a space on each side, so equality
            // here shows the trimming.
            EXPECT_EQ(dispatcher->calls[0].first, session) << c.name;
        }
    }
    // Undecodable arguments never reach the cancellation.
    EXPECT_FALSE(call("chat_abort_run_command", {{"appSessionId", session}}).first);
}

TEST_F(RunCommands, AnUnsettledCancellationAsksToRetry) {
    platform::async::Runtime::set_global_clock_for_tests(nullptr);
    // The cancellation settles only once the test lets it, after the first
    // answer came: however late load makes the requester's bound fire, the
    // settlement cannot overtake it.
    struct Slow final : agents::dispatch::cancel::RunCanceller {
        // The channel starts at false, meaning not yet allowed to settle. The optionals let both
        // ends be filled in the constructor's body.
        Slow() {
            auto [sender, receiver] = platform::async::watch_channel<bool>(false);
            settle = std::move(sender);
            allowed.emplace(std::move(receiver));
        }
        platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle>, std::string,
                                                           std::string) override {
            // Each request waits on its own clone. The value is read before waiting, so a request
            // made after the test has sent true passes straight through. If changed() reports
            // false the loop ends instead of waiting again.
            auto receiver = allowed->clone();
            while (!receiver.borrow_and_update()) {
                if (!co_await receiver.changed()) break;
            }
            answered = true;
            co_return true;
        }
        std::optional<platform::async::WatchSender<bool>> settle;
        std::optional<platform::async::WatchReceiver<bool>> allowed;
        std::atomic<bool> answered{false};
    };
    // A separate shell, because the fixture's shell already has a canceller registered under the
    // same type.
    auto other = tovalo::testing::FakeShell::create(dir.path());
    other->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    other->install_handlers(std::move(handlers));
    auto slow = std::make_shared<Slow>();
    other->manage<agents::dispatch::cancel::RunCanceller>(slow);
    auto answer = other->call("main", "chat_abort_run_command",
                              IpcJsonBody{Json{{"appSessionId", session}, {"runId", " run-slow "}}.dump()}, {});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(Json::parse(answer->json), "Cancellation for run 'run-slow' is still settling. Retry to check its result.");
    // Still false, so the refusal came from the requester's bound and not from the cancellation.
    // The id in the message has lost the spaces it was sent with.
    EXPECT_FALSE(slow->answered.load());
    // The settlement goes on; it answers later requests once it has settled.
    slow->settle->send(true);
    // Sending only permits the settlement; the waiting task resumes in its own time, so the flag
    // is polled.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return slow->answered.load(); }));
    // Names the same session and run, now without spaces, and gets the real outcome where the
    // first request got the retry text.
    auto later = other->call("main", "chat_abort_run_command",
                             IpcJsonBody{Json{{"appSessionId", session}, {"runId", "run-slow"}}.dump()}, {});
    ASSERT_TRUE(later);
    EXPECT_EQ(Json::parse(later->json), true);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
